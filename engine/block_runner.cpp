#include "engine/block_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/chain.h"
#include "engine/note_memo.h"
#include "engine/schedule.h"
#include "engine/threads.h"
#include "units/units.h"

namespace {

// A chain's stack and header for every sample of the block being run.
struct ChainBlock {
    std::vector<double> stack = std::vector<double>(kSignalStackDepth * kBlockFrames);
    std::vector<VoiceHeader> header = std::vector<VoiceHeader>(kBlockFrames);
};

// Blocks a step has finished, on a cache line of its own: one thread raises it, others wait.
struct alignas(64) StepCounter {
    std::atomic<uint32_t> blocksDone{0};
};

const char* kindName(StepKind kind) {
    switch (kind) {
        case StepKind::kSampleMajor: return "sample by sample";
        case StepKind::kNoise: return "noise";
        case StepKind::kBlockPart: return "block part";
        case StepKind::kGlobal: return "global chain";
    }
    return "";
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct BlockRunner {
    Engine& engine;
    float* output;
    std::atomic<uint32_t>* framesDone;
    RenderProfile* profile;
    uint32_t frames;
    uint32_t blocks;
    Schedule schedule = {};
    std::unique_ptr<StepCounter[]> counters = nullptr;
    ChainBlock chainBlocks[kVoiceCount][kBufferSets] = {};
    // Per record: the runs of its sample-major units in the current block.
    std::vector<UnitRun> sampleRuns[kVoiceCount] = {};
    // Per record: its note memo, where it has one.
    NoteMemoPtr memos[kVoiceCount] = {};
    // Every record's OutputBlock at every sample of the last few blocks: a block's area holds
    // record 0's for every frame, then record 1's, and so on.
    std::vector<OutputBlock> mix = {};

    OutputBlock* mixArea(uint32_t block) {
        return &mix[(block % schedule.mixRingBlocks) * kBlockFrames * kVoiceCount];
    }

    UnitRun unitRun(int record, PreparedUnit& unit, OutputBlock* area, uint32_t first, uint32_t end,
                    int set) {
        ChainBlock& chain = chainBlocks[record][set];
        return UnitRun{engine.record(record),
                       unit,
                       {chain.stack.data(), kBlockFrames},
                       chain.header.data(),
                       area + record * kBlockFrames,
                       {area, kBlockFrames},
                       engine.noiseState,
                       first,
                       end,
                       set};
    }

    // The note handling and the sample-major units, over samples [begin, end) of the block
    // that starts at frame `first`: each sample's header is kept for the block's other units.
    void runSampleMajor(int record, uint32_t first, uint32_t begin, uint32_t end, OutputBlock* area, int set) {
        VoiceRecord& voice = engine.record(record);
        const ChainRange& chain = engine.chains[record];
        VoiceHeader* header = chainBlocks[record][set].header.data();
        PreparedUnit& lead = engine.units[chain.begin];
        int leadUnits = chain.blockBegin() - chain.begin;
        PreparedUnit* second = leadUnits == 2 ? &engine.units[chain.begin + 1] : nullptr;
        bool gainLoop = second && second->opcode == kStore && second->target == &envelopeGainCell(voice.slots[0]);
        if (lead.opcode == kEnvelope && (leadUnits == 1 || gainLoop)) {
            // Only the first Envelope, or it and a Store of its output into its own gain: they
            // run from one tick start to the next in one go.
            for (uint32_t j = begin; j < end;) {
                uint32_t sampleInTick = (first + j) % kSamplesPerTick;
                bool noteOn = sampleInTick == 0 && fetchNote(engine, record, (first + j) / kSamplesPerTick);
                uint32_t stretch = std::min(end - j, kSamplesPerTick - sampleInTick);
                runLeadEnvelope(unitRun(record, lead, area, j, j + stretch, set), header, noteOn,
                                gainLoop ? second : nullptr);
                j += stretch;
            }
            return;
        }
        // The runs are set up once per block; each sample only moves them on.
        std::vector<UnitRun>& runs = sampleRuns[record];
        runs.clear();
        for (int i = chain.begin; i < chain.blockBegin(); ++i) {
            runs.push_back(unitRun(record, engine.units[i], area, 0, 1, set));
        }
        uint32_t tick = (first + begin) / kSamplesPerTick;
        uint32_t sampleInTick = (first + begin) % kSamplesPerTick;
        for (uint32_t j = begin; j < end; ++j) {
            bool noteOn = sampleInTick == 0 && fetchNote(engine, record, tick);
            header[j] = {voice.note.i(), voice.releaseCount.i(), noteOn};
            for (UnitRun& run : runs) {
                run.first = j;
                run.end = j + 1;
                // Most chains run only their first Envelope sample by sample: call it
                // directly, without the dispatch.
                if (run.unit.opcode == kEnvelope) {
                    runEnvelope(run);
                } else {
                    runUnit(run);
                }
            }
            silenceIfFinished(voice);
            if (++sampleInTick == kSamplesPerTick) {
                sampleInTick = 0;
                ++tick;
            }
        }
    }

    // Units [begin, end) of the chain over samples [first, last) of the block.
    void runUnits(int record, int begin, int end, uint32_t first, uint32_t last, OutputBlock* area, int set) {
        for (int i = begin; i < end; ++i) {
            Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
            runUnit(unitRun(record, engine.units[i], area, first, last, set));
            if (profile) profile->unitSeconds[i] += seconds(Clock::now() - start);
        }
    }

    // The note handling and the units that go with it, over frames [first, first + count):
    // piece by piece, replayed by the note memo or rendered (and kept by it).
    void runLead(int record, uint32_t first, uint32_t count, OutputBlock* area, int set) {
        const ChainRange& chain = engine.chains[record];
        NoteMemo* memo = memos[record].get();
        ChainBlock& data = chainBlocks[record][set];
        MemoBlock block{{data.stack.data(), kBlockFrames}, data.header.data(), set};
        for (uint32_t j = 0; j < count;) {
            MemoPiece piece = memo ? nextMemoPiece(*memo, first + j, first + count) : MemoPiece{count, false};
            uint32_t end = j + piece.frames;
            if (piece.replayed) {
                replayMemoPiece(*memo, engine, block, first + j, j, end);
            } else {
                runSampleMajor(record, first, j, end, area, set);
                runMemoUnits(record, j, end, area, set);
                if (memo) keepMemoPiece(*memo, block, j, end);
            }
            j = end;
        }
        // Early units beyond the memo's reach run over every sample, replayed or not.
        if (!chain.earlyInMemo()) runUnits(record, chain.earlyBegin, chain.earlyEnd, 0, count, area, set);
    }

    // The block-run units the note memo covers, over samples [first, last): an early group
    // among them runs first, then the others in chain order.
    void runMemoUnits(int record, uint32_t first, uint32_t last, OutputBlock* area, int set) {
        const ChainRange& chain = engine.chains[record];
        if (!chain.earlyInMemo()) {
            runUnits(record, chain.blockBegin(), chain.leadEnd(), first, last, area, set);
            return;
        }
        runUnits(record, chain.earlyBegin, chain.earlyEnd, first, last, area, set);
        runUnits(record, chain.blockBegin(), chain.earlyBegin, first, last, area, set);
        runUnits(record, chain.earlyEnd, chain.leadEnd(), first, last, area, set);
    }

    // The noise a group's block-run units take in this block, in the order the chains would
    // draw it sample by sample: only sounding voices draw.
    void drawNoise(const Step& step, uint32_t count, int set) {
        for (uint32_t j = 0; j < count; ++j) {
            for (const NoiseDraw& draw : step.draws) {
                if (chainBlocks[draw.record][set].header[j].note != 0) {
                    engine.units[draw.unit].noise[set][j] = nextNoise(engine.noiseState);
                }
            }
        }
    }

    void runGlobal(uint32_t first, uint32_t count, OutputBlock* area, int set) {
        const ChainRange& chain = engine.chains[kGlobalVoice];
        engine.record(kGlobalVoice).note.setI(kGlobalVoice);
        std::fill_n(chainBlocks[kGlobalVoice][set].header.data(), count,
                    VoiceHeader{kGlobalVoice, 0, false});
        for (uint32_t j = 0; j < count; ++j) {
            for (int i = chain.begin; i < chain.blockBegin(); ++i) {
                runUnit(unitRun(kGlobalVoice, engine.units[i], area, j, j + 1, set));
            }
        }
        runUnits(kGlobalVoice, chain.blockBegin(), chain.end, 0, count, area, set);
        const OutputBlock* mixed = area + kGlobalVoice * kBlockFrames;
        for (uint32_t j = 0; j < count; ++j) {
            output[2 * size_t{first + j}] = clampSample(mixed[j].mainLeft.f());
            output[2 * size_t{first + j} + 1] = clampSample(mixed[j].mainRight.f());
        }
    }

    // The three waits before a step runs a block. First: the block's area of the mix ring is
    // free once the global chain is done with the block that used it before.
    void waitForMixSlot(const Step& step, uint32_t block) {
        uint32_t ring = schedule.mixRingBlocks;
        if (step.kind == StepKind::kGlobal || block < ring) return;
        int global = static_cast<int>(schedule.steps.size()) - 1;
        waitForCount(counters[global].blocksDone, block - ring + 1);
    }

    // Second: the steps it reads have done this block.
    void waitForInputs(const Step& step, uint32_t block) {
        for (int input : step.inputs) waitForCount(counters[input].blocksDone, block + 1);
    }

    // Third: the steps that read what it writes are done with the block that last used this
    // set of block data.
    void waitForBufferSet(const Step& step, uint32_t block) {
        uint32_t sets = static_cast<uint32_t>(schedule.bufferSets);
        if (block < sets) return;
        for (int reader : step.readers) waitForCount(counters[reader].blocksDone, block - sets + 1);
    }

    // A reader one sample behind its writer needs the previous block's last value.
    void carryFeeds(const Step& step, int set, int previousSet) {
        for (int index : step.feedWriters) {
            PreparedUnit& writer = engine.units[index];
            writer.feedValues[set][0] = writer.feedValues[previousSet][kBlockFrames];
            if (writer.feedWritten[0]) {
                writer.feedWritten[set][0] = writer.feedWritten[previousSet][kBlockFrames];
            }
        }
    }

    void runStep(int index, uint32_t block, int worker) {
        const Step& step = schedule.steps[index];
        Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
        uint32_t first = block * kBlockFrames;
        uint32_t count = std::min(kBlockFrames, frames - first);
        int set = static_cast<int>(block % schedule.bufferSets);
        int previousSet = static_cast<int>((block + schedule.bufferSets - 1) % schedule.bufferSets);
        waitForMixSlot(step, block);
        waitForInputs(step, block);
        waitForBufferSet(step, block);
        carryFeeds(step, set, previousSet);
        Clock::time_point ready = profile ? Clock::now() : Clock::time_point{};
        OutputBlock* area = mixArea(block);
        switch (step.kind) {
            case StepKind::kSampleMajor: runLead(step.record, first, count, area, set); break;
            case StepKind::kNoise: drawNoise(step, count, set); break;
            case StepKind::kBlockPart: {
                // Without the early units, which ran with the note handling.
                const ChainRange& chain = engine.chains[step.record];
                runUnits(step.record, step.unitBegin, std::min(step.unitEnd, chain.earlyBegin), 0, count, area, set);
                runUnits(step.record, std::max(step.unitBegin, chain.earlyEnd), step.unitEnd, 0, count, area, set);
                break;
            }
            case StepKind::kGlobal:
                runGlobal(first, count, area, set);
                if (framesDone) publishCount(*framesDone, first + count);
                break;
        }
        if (profile) {
            Clock::time_point end = Clock::now();
            profile->workerWaiting[worker] += seconds(ready - start);
            profile->workerBusy[worker] += seconds(end - ready);
            profile->steps[index].seconds += seconds(end - ready);
        }
        publishCount(counters[index].blocksDone, block + 1);
    }

    // What a writer stored in the last sample for a reader one sample behind it waits in its
    // feed for the next block. The plain loop leaves it in the reader's cell, and so does
    // the end of a render.
    void settleLaggingFeeds() {
        if (blocks == 0) return;
        int set = static_cast<int>((blocks - 1) % schedule.bufferSets);
        uint32_t last = frames - (blocks - 1) * kBlockFrames;  // feed entry of the last sample
        for (int record = 0; record < kVoiceCount; ++record) {
            const ChainRange& chain = engine.chains[record];
            for (int i = chain.begin; i < chain.end; ++i) {
                const PreparedUnit& unit = engine.units[i];
                for (const Feed& feed : std::span(unit.feeds, unit.feedCount)) {
                    if (feed.lag == 0 || (feed.written[set] && !feed.written[set][last])) continue;
                    engine.record(record).slots[unit.slotIndex].fields[feed.field].setF(
                        feed.values[set][last]);
                }
            }
        }
    }

    // A worker runs its steps block after block, each block's in the common order.
    void runWorker(int worker) {
        const std::vector<int>& mine = schedule.workers[worker];
        for (uint32_t block = 0; block < blocks; ++block) {
            for (int step : mine) runStep(step, block, worker);
        }
    }

    // Each chain with a memo prefix takes its share of the memo's bytes.
    void makeMemos(size_t bytes) {
        NoteMemoShares shares = shareNoteMemoBytes(engine, frames, bytes);
        for (int record = 0; record < kVoiceCount; ++record) {
            memos[record] = makeNoteMemo(engine, record, frames, shares.bytes[record]);
        }
    }

    void reportMemos() {
        if (!profile) return;
        for (int record = 0; record < kVoiceCount; ++record) {
            profile->memo[record] = memos[record] ? noteMemoCounts(*memos[record]) : NoteMemoCounts{};
        }
    }

    // The profile's tables, sized and labelled before the workers start.
    void prepareProfile() {
        if (!profile) return;
        profile->steps.clear();
        for (const Step& step : schedule.steps) {
            profile->steps.push_back({kindName(step.kind), step.record, step.unitBegin, step.unitEnd, -1, 0.0});
        }
        for (size_t w = 0; w < schedule.workers.size(); ++w) {
            for (int step : schedule.workers[w]) profile->steps[step].worker = static_cast<int>(w);
        }
        profile->unitSeconds.assign(engine.units.size(), 0.0);
        profile->workerBusy.assign(schedule.workers.size(), 0.0);
        profile->workerWaiting.assign(schedule.workers.size(), 0.0);
    }
};

// The helper threads, started before the schedule is made: each waits until it is published,
// then runs its worker's steps, if the schedule gives it any. When the render cannot be set
// up (the system refuses memory for its buffers), the helpers are let go without work.
struct Helpers {
    static constexpr uint32_t kLetGo = 1;
    static constexpr uint32_t kScheduled = 2;
    std::vector<std::thread> threads;
    std::atomic<uint32_t> scheduled{0};

    // Starts up to `count` threads running worker 1, 2, ... of the runner's schedule. Where the
    // system refuses one, the render goes on with the threads it has: the schedule is then
    // made for fewer, and the result is the same for every thread count.
    void start(unsigned count, const ThreadStarter& startThread, BlockRunner& runner) {
        for (unsigned w = 1; w <= count; ++w) {
            auto body = [this, &runner, w] {
                waitForCount(scheduled, kLetGo);
                bool run = scheduled.load(std::memory_order_acquire) == kScheduled;
                if (run && w < runner.schedule.workers.size()) runner.runWorker(static_cast<int>(w));
            };
            try {
                threads.push_back(startThread ? startThread(body) : std::thread(body));
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    // Also when the render could not be set up: the helpers then find no work, and end.
    ~Helpers() {
        if (scheduled.load(std::memory_order_relaxed) != kScheduled) publishCount(scheduled, kLetGo);
        for (std::thread& thread : threads) thread.join();
    }
};

}  // namespace

void runBlocks(Engine& engine, const RenderPlan& plan, float* output,
               const RenderOptions& options) {
    uint32_t frames = std::min(options.frames, kTotalFrames);
    BlockRunner runner{engine, output, options.framesDone, options.profile, frames,
                       (frames + kBlockFrames - 1) / kBlockFrames};
    unsigned threads = std::max(1u, options.threads ? options.threads : defaultThreadCount());
    {
        Helpers helpers;
        helpers.start(threads - 1, options.startThread, runner);
        runner.schedule =
            makeSchedule(engine, plan, static_cast<unsigned>(helpers.threads.size()) + 1);
        runner.counters = std::make_unique<StepCounter[]>(runner.schedule.steps.size());
        runner.mix.resize(size_t{runner.schedule.mixRingBlocks} * kBlockFrames * kVoiceCount);
        // The workers allocate nothing: memory the system refuses must be refused here,
        // before they run, and not to a worker, whose partners would then wait for ever.
        for (int record = 0; record < kVoiceCount; ++record) {
            runner.sampleRuns[record].reserve(engine.chains[record].sampleMajorUnits);
        }
        runner.makeMemos(options.noteMemoBytes);
        runner.prepareProfile();
        publishCount(helpers.scheduled, Helpers::kScheduled);
        runner.runWorker(0);
    }  // every helper is done
    runner.settleLaggingFeeds();
    runner.reportMemos();
}
