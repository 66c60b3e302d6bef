#include "engine/block_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/chain.h"
#include "engine/note_memo.h"
#include "engine/schedule.h"
#include "engine/threads.h"
#include "units/units.h"

namespace {

// Zeroed memory from calloc, for the block buffers. Memory new to the process comes zeroed
// from the system, and calloc leaves it so: its pages cost nothing until a block first
// touches them. A vector would write every byte of the buffers (the mix ring alone is 6 MB)
// before the first block, on the way to the first frames live mode plays.
struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
};
template <typename Value>
using Zeroed = std::unique_ptr<Value[], FreeMemory>;

template <typename Value>
Zeroed<Value> zeroed(size_t count) {
    void* memory = std::calloc(count, sizeof(Value));
    if (!memory) throw std::bad_alloc();
    return Zeroed<Value>(static_cast<Value*>(memory));
}

// A chain's stack and header for every sample of the block being run.
struct ChainBlock {
    Zeroed<double> stack;  // the rows its units reach, kBlockFrames values each
    Zeroed<VoiceHeader> header = zeroed<VoiceHeader>(kBlockFrames);
};

// The stack rows a chain's units reach: as deep as any unit finds or leaves the stack. Most
// chains reach three of the eight, and every buffer set holds a block of each row.
int stackRows(const Engine& engine, int record) {
    int rows = 1;
    const ChainRange& chain = engine.chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        const PreparedUnit& unit = engine.units[i];
        int after = unit.stackDepth + stackEffect(unit.opcode, unit.raw[0]).change;
        rows = std::max({rows, static_cast<int>(unit.stackDepth), after});
    }
    return std::min(rows, kSignalStackDepth);
}

// Blocks a step has finished, on a cache line of its own: one thread raises it, others wait.
struct alignas(64) StepCounter {
    std::atomic<uint32_t> blocksDone{0};
};

// Time one unit's work took, on a cache line of its own: units of different workers lie
// side by side.
struct alignas(64) MeasuredTime {
    double seconds = 0;
};

// The first schedule follows a guess; after this many blocks (1.5 s of the tune) the render
// makes one from what the steps took so far, and again each time it has rendered
// kReplanGrowth times as many, so that the schedule comes to balance the work of the whole
// tune. Each new schedule costs one drained pipeline, a few blocks' worth of waiting. (Costs
// of the last blocks alone balance worse: the voices' work changes from section to section,
// and a schedule made for one section runs in the next.)
constexpr uint32_t kFirstMeasuredBlocks = 32;
constexpr uint32_t kReplanGrowth = 4;

// Room in the profile for the steps of this many schedules.
constexpr size_t kProfiledSchedules = 4;

const char* kindName(StepKind kind) {
    switch (kind) {
        case StepKind::kSampleMajor: return RenderProfile::kNotesAndMemo;
        case StepKind::kNoise: return RenderProfile::kNoise;
        case StepKind::kBlockPart: return RenderProfile::kBlockPart;
        case StepKind::kGlobal: return RenderProfile::kGlobalChain;
    }
    return "";
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct BlockRunner {
    Engine& engine;
    float* output;
    const RenderOptions& options;  // where finished frames are announced
    RenderProfile* profile;
    uint32_t frames;
    uint32_t blocks;
    const RenderPlan& plan;
    unsigned threads = 1;
    Schedule schedule = {};
    std::unique_ptr<StepCounter[]> counters = nullptr;
    // Per record, one for each of the schedule's buffer sets.
    std::vector<ChainBlock> chainBlocks[kVoiceCount] = {};
    // With more than one thread: what each unit's and each noise step's work took since the
    // render began, for the next schedule.
    bool measuring = false;
    std::unique_ptr<MeasuredTime[]> unitTime = nullptr;
    MeasuredTime noiseTime[kVoiceCount] = {};
    // Threads that have finished their part of the blocks before a new schedule, and
    // schedules made, for the wait between the two.
    std::atomic<uint32_t> arrivals{0};
    std::atomic<uint32_t> replans{0};
    // The profile's line of each step of the schedule.
    std::vector<int> profileEntry = {};
    // Per record: the runs of its sample-major units in the current block.
    std::vector<UnitRun> sampleRuns[kVoiceCount] = {};
    // The noise step's own (every chain that draws is in one group, so there is one such
    // step): per draw the header that says whether it draws and the values it fills, and
    // the generator's multiplier to the powers 0 to the number of draws.
    std::vector<const VoiceHeader*> drawHeaders = {};
    std::vector<double*> drawValues = {};
    std::vector<uint32_t> multiplierPowers = {};
    // Per record: its note memo, where it has one.
    NoteMemoPtr memos[kVoiceCount] = {};
    // Every record's OutputBlock at every sample of the last few blocks: a block's area holds
    // record 0's for every frame, then record 1's, and so on. Zeroed, as the global chain
    // reads a record without an Out as silence.
    Zeroed<OutputBlock> mix = nullptr;

    OutputBlock* mixArea(uint32_t block) {
        return &mix[(block % schedule.mixRingBlocks) * kBlockFrames * kVoiceCount];
    }

    UnitRun unitRun(int record, PreparedUnit& unit, OutputBlock* area, uint32_t first, uint32_t end,
                    int set) {
        ChainBlock& chain = chainBlocks[record][set];
        return UnitRun{engine.record(record),
                       unit,
                       {chain.stack.get(), kBlockFrames},
                       chain.header.get(),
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
        VoiceHeader* header = chainBlocks[record][set].header.get();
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
        bool timed = profile || measuring;
        for (int i = begin; i < end; ++i) {
            Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
            runUnit(unitRun(record, engine.units[i], area, first, last, set));
            if (!timed) continue;
            double took = seconds(Clock::now() - start);
            if (profile) profile->unitSeconds[i] += took;
            if (measuring) unitTime[i].seconds += took;
        }
    }

    // The note handling and the units that go with it, over frames [first, first + count):
    // piece by piece, replayed by the note memo or rendered (and kept by it).
    void runLead(int record, uint32_t first, uint32_t count, OutputBlock* area, int set) {
        const ChainRange& chain = engine.chains[record];
        NoteMemo* memo = memos[record].get();
        ChainBlock& data = chainBlocks[record][set];
        MemoBlock block{{data.stack.get(), kBlockFrames}, data.header.get(), set};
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
    // draw it sample by sample: only sounding voices draw. Each sample's draws come from the
    // state at its start times the multiplier's powers, so the only chain from sample to
    // sample is one multiply by the power of the sample's number of draws. A silent voice's
    // entry gets a value too, which nothing reads.
    void drawNoise(const Step& step, uint32_t count, int set) {
        size_t draws = step.draws.size();
        drawHeaders.resize(draws);
        drawValues.resize(draws);
        multiplierPowers.resize(draws + 1);
        uint32_t power = 1;
        for (size_t d = 0; d < draws; ++d) {
            drawHeaders[d] = chainBlocks[step.draws[d].record][set].header.get();
            drawValues[d] = engine.units[step.draws[d].unit].noise[set];
            multiplierPowers[d] = power;
            power *= kNoiseMultiplier;
        }
        multiplierPowers[draws] = power;
        uint32_t state = static_cast<uint32_t>(engine.noiseState);
        for (uint32_t j = 0; j < count; ++j) {
            size_t drawn = 0;
            for (size_t d = 0; d < draws; ++d) {
                drawValues[d][j] = noiseValue(state * multiplierPowers[drawn + 1]);
                drawn += drawHeaders[d][j].note != 0;
            }
            state *= multiplierPowers[drawn];
        }
        engine.noiseState = static_cast<int32_t>(state);
    }

    // A part of the global chain: the first sets the header up and runs the sample-major
    // units, the last writes the block's frames.
    void runGlobal(const Step& step, uint32_t first, uint32_t count, OutputBlock* area, int set) {
        const ChainRange& chain = engine.chains[kGlobalVoice];
        if (step.unitBegin == chain.begin) {
            engine.record(kGlobalVoice).note.setI(kGlobalVoice);
            std::fill_n(chainBlocks[kGlobalVoice][set].header.get(), count,
                        VoiceHeader{kGlobalVoice, 0, false});
            for (uint32_t j = 0; j < count; ++j) {
                for (int i = chain.begin; i < chain.blockBegin(); ++i) {
                    runUnit(unitRun(kGlobalVoice, engine.units[i], area, j, j + 1, set));
                }
            }
        }
        runUnits(kGlobalVoice, std::max(step.unitBegin, chain.blockBegin()), step.unitEnd, 0, count, area, set);
        if (step.unitEnd != chain.end) return;
        const OutputBlock* mixed = area + kGlobalVoice * kBlockFrames;
        for (uint32_t j = 0; j < count; ++j) {
            output[2 * size_t{first + j}] = clampSample(mixed[j].mainLeft.f());
            output[2 * size_t{first + j} + 1] = clampSample(mixed[j].mainRight.f());
        }
        if (options.instrumentPeaks) storeInstrumentPeaks(first / kBlockFrames, area, count);
        publishFrames(options, first + count);
    }

    // Each instrument's peak over the block, from its OutputBlocks in the block's mix area.
    void storeInstrumentPeaks(uint32_t block, const OutputBlock* area, uint32_t count) {
        float* peaks = options.instrumentPeaks + size_t{block} * kInstrumentCount;
        for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
            const OutputBlock* outputs = area + instrument * kBlockFrames;
            float peak = 0.0f;
            for (uint32_t j = 0; j < count; ++j) peak = std::max(peak, outputPeak(outputs[j]));
            peaks[instrument] = peak;
        }
    }

    // Waits until a counter reaches the target; 1 when it was not there yet, and the thread
    // slept (or at least spun) until another thread raised it.
    static uint32_t waitFor(const std::atomic<uint32_t>& counter, uint32_t target) {
        if (counter.load(std::memory_order_acquire) >= target) return 0;
        waitForCount(counter, target);
        return 1;
    }

    // The three waits before a step runs a block, each giving the times it slept. First: the
    // block's area of the mix ring is free once the global chain is done with the block that
    // used it before. When it is not, the step sleeps until a few more are free
    // (Schedule::mixWakeBlocks).
    uint32_t waitForMixSlot(const Step& step, uint32_t block) {
        uint32_t ring = schedule.mixRingBlocks;
        if (step.kind == StepKind::kGlobal || block < ring) return 0;
        const std::atomic<uint32_t>& global = counters[schedule.steps.size() - 1].blocksDone;
        uint32_t needed = block - ring + 1;
        if (global.load(std::memory_order_acquire) >= needed) return 0;
        return waitFor(global, needed + schedule.mixWakeBlocks - 1);
    }

    // Second: the steps it reads have done this block.
    uint32_t waitForInputs(const Step& step, uint32_t block) {
        uint32_t sleeps = 0;
        for (int input : step.inputs) sleeps += waitFor(counters[input].blocksDone, block + 1);
        return sleeps;
    }

    // Third: the steps that read what it writes are done with the block that last used this
    // set of block data.
    uint32_t waitForBufferSet(const Step& step, uint32_t block) {
        uint32_t sets = static_cast<uint32_t>(schedule.bufferSets);
        if (block < sets) return 0;
        uint32_t sleeps = 0;
        for (int reader : step.readers) sleeps += waitFor(counters[reader].blocksDone, block - sets + 1);
        return sleeps;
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
        bool timed = profile || measuring;
        Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
        uint32_t first = block * kBlockFrames;
        uint32_t count = std::min(kBlockFrames, frames - first);
        int set = static_cast<int>(block % schedule.bufferSets);
        int previousSet = static_cast<int>((block + schedule.bufferSets - 1) % schedule.bufferSets);
        uint32_t sleeps = waitForMixSlot(step, block) + waitForInputs(step, block) +
                          waitForBufferSet(step, block);
        carryFeeds(step, set, previousSet);
        Clock::time_point ready = timed ? Clock::now() : Clock::time_point{};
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
            case StepKind::kGlobal: runGlobal(step, first, count, area, set); break;
        }
        if (timed) {
            Clock::time_point end = Clock::now();
            if (measuring) measure(step, seconds(end - ready));
            if (profile) {
                profile->workerSleeps[worker] += sleeps;
                profile->workerWaiting[worker] += seconds(ready - start);
                profile->workerBusy[worker] += seconds(end - ready);
                profile->steps[profileEntry[index]].seconds += seconds(end - ready);
            }
        }
        publishCount(counters[index].blocksDone, block + 1);
    }

    // A step that runs as a whole counts on its first unit; block parts time their units.
    void measure(const Step& step, double took) {
        switch (step.kind) {
            case StepKind::kSampleMajor: unitTime[step.unitBegin].seconds += took; break;
            case StepKind::kNoise: noiseTime[step.record].seconds += took; break;
            case StepKind::kBlockPart:
            case StepKind::kGlobal: break;
        }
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

    // A worker runs its steps turn after turn, each turn's in the common order, each step
    // on the block its stage puts it at; between schedules, every thread waits for the
    // others.
    void runWorker(int worker) {
        uint32_t made = 0;
        for (uint32_t begin = 0; begin < blocks;) {
            uint32_t end = measuring ? std::min(blocks, nextSchedule(begin)) : blocks;
            runBlocksOf(worker, begin, end);
            if (end < blocks) changeSchedule(worker, end, ++made);
            begin = end;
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

    static uint32_t nextSchedule(uint32_t block) {
        return block < kFirstMeasuredBlocks ? kFirstMeasuredBlocks : kReplanGrowth * block;
    }

    // Blocks [begin, end) of the worker's steps.
    void runBlocksOf(int worker, uint32_t begin, uint32_t end) {
        if (static_cast<size_t>(worker) >= schedule.workers.size()) return;
        const std::vector<int>& mine = schedule.workers[worker];
        uint32_t turns = end + static_cast<uint32_t>(schedule.lastStage);
        for (uint32_t turn = begin; turn < turns; ++turn) {
            for (int index : mine) {
                uint32_t stage = static_cast<uint32_t>(schedule.steps[index].stage);
                if (turn >= begin + stage && turn - stage < end) runStep(index, turn - stage, worker);
            }
        }
    }

    // Every thread has run every block before `block`: the last to get here makes the next
    // schedule from what was measured, the others wait for it. Should the system refuse the
    // memory for it, the render goes on with the schedule it has.
    void changeSchedule(int worker, uint32_t block, uint32_t made) {
        Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
        if (arrivals.fetch_add(1, std::memory_order_acq_rel) + 1 < threads * made) {
            waitForCount(replans, made);
            if (profile) {
                profile->workerWaiting[worker] += seconds(Clock::now() - start);
                profile->workerSleeps[worker] += 1;
            }
            return;
        }
        try {
            Schedule next = makeSchedule(engine, plan, threads, measuredCosts());
            if (next.bufferSets == schedule.bufferSets && next.steps.size() <= maxSteps()) {
                if (profile) profileSchedule(next);
                schedule = std::move(next);
            }
        } catch (const std::bad_alloc&) {
        }
        for (size_t s = 0; s < maxSteps(); ++s) {
            counters[s].blocksDone.store(block, std::memory_order_relaxed);
        }
        publishCount(replans, made);
    }

    // Steps a schedule can have: one per unit, one per record's sample-major step and one per
    // noise step at most.
    size_t maxSteps() const { return engine.units.size() + 2 * kVoiceCount; }

    WorkCosts measuredCosts() {
        WorkCosts costs;
        costs.units.resize(engine.units.size());
        for (size_t i = 0; i < engine.units.size(); ++i) {
            costs.units[i] = unitTime[i].seconds;
        }
        for (int record = 0; record < kVoiceCount; ++record) {
            costs.noise[record] = noiseTime[record].seconds;
        }
        return costs;
    }

    // The profile's tables, sized and labelled before the workers start.
    void prepareProfile() {
        if (!profile) return;
        profile->steps.clear();
        profile->steps.reserve(kProfiledSchedules * maxSteps());
        profileEntry.resize(maxSteps());
        profile->unitSeconds.assign(engine.units.size(), 0.0);
        profile->workerBusy.assign(threads, 0.0);
        profile->workerWaiting.assign(threads, 0.0);
        profile->workerSleeps.assign(threads, 0);
        profileSchedule(schedule);
    }

    // A step keeps its line in the profile from schedule to schedule while it runs the same
    // units; the worker shown is the last one that ran it.
    void profileSchedule(const Schedule& next) {
        for (size_t w = 0; w < next.workers.size(); ++w) {
            for (int index : next.workers[w]) {
                const Step& step = next.steps[index];
                auto same = [&](const RenderProfile::StepTime& line) {
                    return line.kind == kindName(step.kind) && line.record == step.record &&
                           line.unitBegin == step.unitBegin && line.unitEnd == step.unitEnd;
                };
                auto line = std::find_if(profile->steps.begin(), profile->steps.end(), same);
                if (line == profile->steps.end()) {
                    profile->steps.push_back(
                        {kindName(step.kind), step.record, step.unitBegin, step.unitEnd, 0, 0.0});
                    line = profile->steps.end() - 1;
                }
                line->worker = static_cast<int>(w);
                profileEntry[index] = static_cast<int>(line - profile->steps.begin());
            }
        }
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
                if (run) runner.runWorker(static_cast<int>(w));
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
    BlockRunner runner{engine, output, options, options.profile, frames,
                       (frames + kBlockFrames - 1) / kBlockFrames, plan};
    unsigned threads = std::max(1u, options.threads ? options.threads : defaultThreadCount());
    {
        Helpers helpers;
        helpers.start(threads - 1, options.startThread, runner);
        runner.threads = static_cast<unsigned>(helpers.threads.size()) + 1;
        runner.schedule = makeSchedule(engine, plan, runner.threads);
        runner.counters = std::make_unique<StepCounter[]>(runner.maxSteps());
        runner.measuring = runner.threads > 1;
        runner.unitTime = std::make_unique<MeasuredTime[]>(engine.units.size());
        for (int record = 0; record < kVoiceCount; ++record) {
            runner.chainBlocks[record].resize(runner.schedule.bufferSets);
            for (ChainBlock& block : runner.chainBlocks[record]) {
                block.stack = zeroed<double>(size_t{kBlockFrames} * stackRows(engine, record));
            }
        }
        runner.mix = zeroed<OutputBlock>(size_t{runner.schedule.mixRingBlocks} * kBlockFrames * kVoiceCount);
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

void publishFrames(const RenderOptions& options, uint32_t frames) {
    if (options.framesDone) publishCount(*options.framesDone, frames);
    if (options.framesFinished) options.framesFinished(frames);
}
