#include "engine/render.h"

#include <algorithm>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "engine/chain.h"
#include "engine/progress.h"
#include "engine/render_plan.h"
#include "units/units.h"

namespace {

// Blocks the instruments may run ahead of the global chain: enough to even out the chains,
// whose work changes as their voices start and stop, at 6 MB for the ring.
constexpr uint32_t kMixRingBlocks = 32;

// A chain's stack and header for every sample of the block being run.
struct ChainBlock {
    std::vector<double> stack = std::vector<double>(kSignalStackDepth * kBlockFrames);
    std::vector<VoiceHeader> header = std::vector<VoiceHeader>(kBlockFrames);
};

// One piece of a block's work. Every block runs the same steps in the same order (the
// order of Render::steps): each record's units that go sample by sample, then the noise its
// group draws ahead, then each record's units that go over the block, then the global chain.
enum class StepKind { kSampleMajor, kNoise, kBlockPart, kGlobal };

struct Step {
    StepKind kind;
    int record = -1;  // the record whose units it runs
    int group = -1;   // kNoise: the group whose noise it draws
    // What must be done first: the same block of these steps, and the previous block of
    // these (a writer may not refill a feed that its reader still reads).
    std::vector<const Step*> sameBlock;
    std::vector<const Step*> previousBlock;
    alignas(64) std::atomic<uint32_t> blocksDone{0};
};

struct Render {
    Engine& engine;
    float* output;
    std::atomic<uint32_t>* framesDone;
    uint32_t blockFrames;
    uint32_t blocks;
    // Blocks in the mix ring. In lockstep there is one: each sample's Accumulate then sees
    // every record's OutputBlock as it stands, this sample's or the one before.
    uint32_t ringBlocks;
    const RenderPlan& plan;
    std::vector<Step> steps;  // in the order every block runs them
    ChainBlock chainBlocks[kVoiceCount];
    // Per group: its noise units with their records, in the order the chains draw.
    std::vector<std::vector<std::pair<PreparedUnit*, int>>> noiseUnits;
    // Per record: the units whose feeds carry over from block to block.
    std::vector<PreparedUnit*> writers[kVoiceCount];
    // Per record: the runs of its sample-by-sample units in the current block.
    std::vector<UnitRun> sampleRuns[kVoiceCount];
    // Every record's OutputBlock at every sample of the last few blocks: a block's area holds
    // record 0's for every frame, then record 1's, and so on.
    std::vector<OutputBlock> mix;

    Step& global() { return steps.back(); }

    OutputBlock* mixArea(uint32_t block) {
        return &mix[(block % ringBlocks) * blockFrames * kVoiceCount];
    }

    UnitRun unitRun(int record, PreparedUnit& unit, OutputBlock* area, uint32_t first, uint32_t end) {
        ChainBlock& chain = chainBlocks[record];
        return UnitRun{engine.record(record), unit, {chain.stack.data(), kBlockFrames}, chain.header.data(),
                       area + record * blockFrames, area, blockFrames, engine, first, end};
    }

    // The units that run one sample at a time, with the note handling, over frames
    // [first, first + frames): each sample's header is kept for the block's other units.
    void runSampleMajor(int record, uint32_t first, uint32_t frames, OutputBlock* area) {
        VoiceRecord& voice = engine.record(record);
        const ChainRange& chain = engine.chains[record];
        VoiceHeader* header = chainBlocks[record].header.data();
        // The runs are set up once per block; each sample only moves them on.
        std::vector<UnitRun>& runs = sampleRuns[record];
        runs.clear();
        for (int i = chain.begin; i < chain.begin + chain.sampleMajorUnits; ++i) {
            runs.push_back(unitRun(record, engine.units[i], area, 0, 1));
        }
        uint32_t tick = first / kSamplesPerTick;
        uint32_t sampleInTick = first % kSamplesPerTick;
        for (uint32_t j = 0; j < frames; ++j) {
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

    void runBlockPart(int record, uint32_t frames, OutputBlock* area) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin + chain.sampleMajorUnits; i < chain.end; ++i) {
            runUnit(unitRun(record, engine.units[i], area, 0, frames));
        }
    }

    // The noise a group's noise units take in this block, in the order the chains would
    // draw it sample by sample: only sounding voices draw.
    void drawNoise(int group, uint32_t frames) {
        for (uint32_t j = 0; j < frames; ++j) {
            for (auto [unit, record] : noiseUnits[group]) {
                if (chainBlocks[record].header[j].note != 0) unit->noise[j] = nextNoise(engine.noiseState);
            }
        }
    }

    void runSampleMajorStep(int record, uint32_t first, uint32_t frames, OutputBlock* area) {
        // A reader one sample behind its writer needs the previous block's last value.
        for (PreparedUnit* writer : writers[record]) {
            writer->feedValues[0] = writer->feedValues[blockFrames];
            if (writer->feedWritten) writer->feedWritten[0] = writer->feedWritten[blockFrames];
        }
        runSampleMajor(record, first, frames, area);
    }

    void runGlobal(uint32_t first, uint32_t frames, OutputBlock* area) {
        VoiceRecord& global = engine.record(kGlobalVoice);
        const ChainRange& chain = engine.chains[kGlobalVoice];
        global.note.setI(kGlobalVoice);
        std::fill_n(chainBlocks[kGlobalVoice].header.data(), frames, VoiceHeader{kGlobalVoice, 0, false});
        for (uint32_t j = 0; j < frames; ++j) {
            for (int i = chain.begin; i < chain.begin + chain.sampleMajorUnits; ++i) {
                runUnit(unitRun(kGlobalVoice, engine.units[i], area, j, j + 1));
            }
        }
        runBlockPart(kGlobalVoice, frames, area);
        const OutputBlock* mixed = area + kGlobalVoice * blockFrames;
        for (uint32_t j = 0; j < frames; ++j) {
            output[2 * (first + j)] = clampSample(mixed[j].mainLeft.f());
            output[2 * (first + j) + 1] = clampSample(mixed[j].mainRight.f());
        }
    }

    void runStep(Step& step, uint32_t block) {
        uint32_t first = block * blockFrames;
        uint32_t frames = std::min(blockFrames, kTotalFrames - first);
        // The mix ring's slot is free once the global chain is done with its previous block.
        if (step.kind != StepKind::kGlobal && block >= ringBlocks) {
            waitForCount(global().blocksDone, block - ringBlocks + 1);
        }
        for (const Step* before : step.sameBlock) waitForCount(before->blocksDone, block + 1);
        for (const Step* before : step.previousBlock) waitForCount(before->blocksDone, block);
        OutputBlock* area = mixArea(block);
        switch (step.kind) {
            case StepKind::kSampleMajor: runSampleMajorStep(step.record, first, frames, area); break;
            case StepKind::kNoise: drawNoise(step.group, frames); break;
            case StepKind::kBlockPart: runBlockPart(step.record, frames, area); break;
            case StepKind::kGlobal:
                runGlobal(first, frames, area);
                if (framesDone) publishCount(*framesDone, first + frames);
                break;
        }
        publishCount(step.blocksDone, block + 1);
    }

    // A worker runs its steps block after block, each block's in the common order.
    void runWorker(const std::vector<Step*>& mine) {
        for (uint32_t block = 0; block < blocks; ++block) {
            for (Step* step : mine) runStep(*step, block);
        }
    }

    Step* find(StepKind kind, int index) {
        for (Step& step : steps) {
            if (step.kind == kind && (kind == StepKind::kNoise ? step.group : step.record) == index) return &step;
        }
        return nullptr;
    }

    // The steps of every block and what each waits for.
    void buildSteps() {
        size_t count = 2 * kInstrumentCount + plan.groups.size() + 1;
        steps = std::vector<Step>(count);
        size_t next = 0;
        for (int record = 0; record < kInstrumentCount; ++record) {
            steps[next].kind = StepKind::kSampleMajor;
            steps[next++].record = record;
        }
        for (size_t group = 0; group < plan.groups.size(); ++group) {
            steps[next].kind = StepKind::kNoise;
            steps[next++].group = static_cast<int>(group);
        }
        for (const auto& order : plan.blockOrder) {
            for (int record : order) {
                steps[next].kind = StepKind::kBlockPart;
                steps[next++].record = record;
            }
        }
        steps[next].kind = StepKind::kGlobal;
        steps[next].record = kGlobalVoice;

        for (size_t group = 0; group < plan.groups.size(); ++group) {
            Step* noise = find(StepKind::kNoise, static_cast<int>(group));
            for (int record : plan.groups[group]) {
                noise->sameBlock.push_back(find(StepKind::kSampleMajor, record));
                if (hasNoise(record)) find(StepKind::kBlockPart, record)->sameBlock.push_back(noise);
                global().sameBlock.push_back(find(StepKind::kBlockPart, record));
            }
        }
        for (auto [writer, reader] : plan.feedsBetweenRecords) {
            find(StepKind::kBlockPart, reader)->sameBlock.push_back(find(StepKind::kBlockPart, writer));
            find(StepKind::kSampleMajor, writer)->previousBlock.push_back(find(StepKind::kBlockPart, reader));
        }
    }

    bool hasNoise(int record) const {
        return std::any_of(noiseUnits.begin(), noiseUnits.end(), [&](const auto& units) {
            return std::any_of(units.begin(), units.end(), [&](const auto& unit) { return unit.second == record; });
        });
    }
};

// A rough cost per chain, to spread the groups evenly over the threads.
int chainCost(const Engine& engine, int record) {
    int cost = 0;
    const ChainRange& chain = engine.chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        const PreparedUnit& unit = engine.units[i];
        cost += unit.opcode == kOscillator ? 4 : unit.opcode == kDelay ? 2 * unit.lineCount : 1;
    }
    return cost;
}

// Each record's steps onto one worker (its stacks and feeds stay on one core), longest
// chains first onto the least loaded; a group's noise goes with its first record, the global
// chain with the least loaded worker.
std::vector<std::vector<Step*>> assignSteps(Render& render, unsigned threads) {
    std::vector<int> records(kInstrumentCount);
    for (int record = 0; record < kInstrumentCount; ++record) records[record] = record;
    std::stable_sort(records.begin(), records.end(), [&](int a, int b) {
        return chainCost(render.engine, a) > chainCost(render.engine, b);
    });
    unsigned workers = std::max(1u, std::min<unsigned>(threads, kInstrumentCount + 1));
    std::vector<int> load(workers, 0);
    std::vector<int> workerOf(kVoiceCount, 0);
    auto lightest = [&] { return static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin()); };
    for (int record : records) {
        workerOf[record] = lightest();
        load[workerOf[record]] += chainCost(render.engine, record);
    }
    workerOf[kGlobalVoice] = lightest();

    std::vector<std::vector<Step*>> assignment(workers);
    for (Step& step : render.steps) {
        int owner = step.kind == StepKind::kNoise ? render.plan.groups[step.group][0] : step.record;
        assignment[workerOf[owner]].push_back(&step);
    }
    return assignment;
}

// The noise units of each group and each record's carried feeds.
void describeUnits(Render& render) {
    Engine& engine = render.engine;
    render.noiseUnits.resize(render.plan.groups.size());
    for (size_t group = 0; group < render.plan.groups.size(); ++group) {
        for (int record : render.plan.groups[group]) {
            const ChainRange& chain = engine.chains[record];
            for (int i = chain.begin; i < chain.end; ++i) {
                PreparedUnit& unit = engine.units[i];
                if (unit.noise) render.noiseUnits[group].emplace_back(&unit, record);
                if (unit.feedValues) render.writers[record].push_back(&unit);
            }
        }
    }
}

}  // namespace

void renderSong(Engine& engine, float* output, const RenderOptions& options) {
    RenderPlan plan = planRender(engine);
    prepareBlocks(engine, plan);
    // In lockstep the global chain must follow every single sample of the instruments.
    uint32_t blockFrames = plan.lockstep ? 1 : kBlockFrames;
    unsigned threads = plan.lockstep ? 1 : options.threads ? options.threads : defaultThreadCount();

    uint32_t ringBlocks = plan.lockstep ? 1 : kMixRingBlocks;
    Render render{engine, output, options.framesDone, blockFrames,
                  (kTotalFrames + blockFrames - 1) / blockFrames, ringBlocks, plan, {}, {}, {}, {}, {},
                  std::vector<OutputBlock>(ringBlocks * blockFrames * kVoiceCount)};
    describeUnits(render);
    render.buildSteps();

    auto assignment = assignSteps(render, threads);
    std::vector<std::thread> helpers;
    for (size_t w = 1; w < assignment.size(); ++w) {
        if (assignment[w].empty()) continue;
        helpers.emplace_back([&render, &assignment, w] { render.runWorker(assignment[w]); });
    }
    render.runWorker(assignment[0]);
    for (std::thread& helper : helpers) helper.join();
}

unsigned defaultThreadCount() {
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        hardware = std::min<unsigned>(hardware, std::max(1, CPU_COUNT(&allowed)));
    }
#endif
    return hardware;
}

bool fetchNote(Engine& engine, int instrument, uint32_t tick) {
    const SongData& song = engine.song;
    uint8_t pattern = song.patternList[kPatternsPerTrack * instrument + tick / kTicksPerPattern];
    uint8_t code = song.patternTable[kTicksPerPattern * pattern + tick % kTicksPerPattern];
    constexpr uint8_t kHold = 1;
    if (code == kHold) return false;
    VoiceRecord& voice = engine.record(instrument);
    voice.releaseCount.bits += 1;  // wraps around as a 32-bit integer
    if (static_cast<int8_t>(code) < 1) return false;  // 0 and 128 to 255 release
    // Units that run over blocks clear their own slots when they reach this sample.
    const ChainRange& chain = engine.chains[instrument];
    voice.clearForNoteOn(chain.sampleMajorUnits, chain.end - chain.begin);
    voice.note.setI(code);
    return true;
}

void silenceIfFinished(VoiceRecord& voice) {
    // The voice falls silent when the first unit of its chain (an Envelope) has finished.
    if ((voice.slots[0].fields[0].bits & 0xFF) == kStageFinished) voice.note.setI(0);
}

void runInstrument(Engine& engine, int instrument) {
    runChain(engine, instrument);
    silenceIfFinished(engine.record(instrument));
}

float clampSample(float value) {
    if (!(value < 1.0f)) return 1.0f;  // also a NaN
    if (value <= -1.0f) return -1.0f;
    return value;
}
