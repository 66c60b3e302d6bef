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
// group draws ahead, then each record's units that go over the block (in one or two parts),
// then the global chain.
enum class StepKind { kSampleMajor, kNoise, kBlockPart, kGlobal };

struct Step {
    StepKind kind;
    int record = -1;     // the record whose units it runs
    int group = -1;      // kNoise: the group whose noise it draws
    int unitBegin = 0;   // kBlockPart: the units it runs, [unitBegin, unitEnd) of Engine::units
    int unitEnd = 0;
    std::vector<PreparedUnit*> writers;  // its units whose feeds carry over from block to block
    // What must be done first: the same block of these steps (what they write, it reads),
    // and, of the steps that read what it writes, the last block that used the same set of
    // block data.
    std::vector<const Step*> sameBlock;
    std::vector<const Step*> readers;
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
    // Sets of block data in use: two when a chain's block part is cut in two (its parts then
    // work on neighbouring blocks at once), else one, which keeps the data in the caches.
    int bufferSets = 1;
    std::vector<Step> steps;  // in the order every block runs them
    ChainBlock chainBlocks[kVoiceCount][kBufferSets];
    // Per group: its noise units with their records, in the order the chains draw.
    std::vector<std::vector<std::pair<PreparedUnit*, int>>> noiseUnits;
    // Per record: the runs of its sample-by-sample units in the current block.
    std::vector<UnitRun> sampleRuns[kVoiceCount];
    // Every record's OutputBlock at every sample of the last few blocks: a block's area holds
    // record 0's for every frame, then record 1's, and so on.
    std::vector<OutputBlock> mix;

    Step& global() { return steps.back(); }

    OutputBlock* mixArea(uint32_t block) {
        return &mix[(block % ringBlocks) * blockFrames * kVoiceCount];
    }

    UnitRun unitRun(int record, PreparedUnit& unit, OutputBlock* area, uint32_t first, uint32_t end, int set) {
        ChainBlock& chain = chainBlocks[record][set];
        return UnitRun{engine.record(record), unit, {chain.stack.data(), kBlockFrames}, chain.header.data(),
                       area + record * blockFrames, area, blockFrames, engine, first, end, set};
    }

    // The units that run one sample at a time, with the note handling, over frames
    // [first, first + frames): each sample's header is kept for the block's other units.
    void runSampleMajor(int record, uint32_t first, uint32_t frames, OutputBlock* area, int set) {
        VoiceRecord& voice = engine.record(record);
        const ChainRange& chain = engine.chains[record];
        VoiceHeader* header = chainBlocks[record][set].header.data();
        PreparedUnit& lead = engine.units[chain.begin];
        if (chain.sampleMajorUnits == 1 && lead.opcode == kEnvelope) {
            // Only the first Envelope: it runs from one tick start to the next in one go.
            for (uint32_t j = 0; j < frames;) {
                uint32_t sampleInTick = (first + j) % kSamplesPerTick;
                bool noteOn = sampleInTick == 0 && fetchNote(engine, record, (first + j) / kSamplesPerTick);
                uint32_t stretch = std::min(frames - j, kSamplesPerTick - sampleInTick);
                runLeadEnvelope(unitRun(record, lead, area, j, j + stretch, set), header, noteOn);
                j += stretch;
            }
            return;
        }
        // The runs are set up once per block; each sample only moves them on.
        std::vector<UnitRun>& runs = sampleRuns[record];
        runs.clear();
        for (int i = chain.begin; i < chain.begin + chain.sampleMajorUnits; ++i) {
            runs.push_back(unitRun(record, engine.units[i], area, 0, 1, set));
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

    void runUnits(int record, int begin, int end, uint32_t frames, OutputBlock* area, int set) {
        for (int i = begin; i < end; ++i) runUnit(unitRun(record, engine.units[i], area, 0, frames, set));
    }

    // The noise a group's noise units take in this block, in the order the chains would
    // draw it sample by sample: only sounding voices draw.
    void drawNoise(int group, uint32_t frames, int set) {
        for (uint32_t j = 0; j < frames; ++j) {
            for (auto [unit, record] : noiseUnits[group]) {
                if (chainBlocks[record][set].header[j].note != 0) unit->noise[set][j] = nextNoise(engine.noiseState);
            }
        }
    }

    void runGlobal(uint32_t first, uint32_t frames, OutputBlock* area, int set) {
        VoiceRecord& global = engine.record(kGlobalVoice);
        const ChainRange& chain = engine.chains[kGlobalVoice];
        global.note.setI(kGlobalVoice);
        std::fill_n(chainBlocks[kGlobalVoice][set].header.data(), frames, VoiceHeader{kGlobalVoice, 0, false});
        for (uint32_t j = 0; j < frames; ++j) {
            for (int i = chain.begin; i < chain.begin + chain.sampleMajorUnits; ++i) {
                runUnit(unitRun(kGlobalVoice, engine.units[i], area, j, j + 1, set));
            }
        }
        runUnits(kGlobalVoice, chain.begin + chain.sampleMajorUnits, chain.end, frames, area, set);
        const OutputBlock* mixed = area + kGlobalVoice * blockFrames;
        for (uint32_t j = 0; j < frames; ++j) {
            output[2 * (first + j)] = clampSample(mixed[j].mainLeft.f());
            output[2 * (first + j) + 1] = clampSample(mixed[j].mainRight.f());
        }
    }

    void runStep(Step& step, uint32_t block) {
        uint32_t first = block * blockFrames;
        uint32_t frames = std::min(blockFrames, kTotalFrames - first);
        int set = static_cast<int>(block % bufferSets);
        int previousSet = static_cast<int>((block + bufferSets - 1) % bufferSets);
        // The mix ring's slot is free once the global chain is done with its previous block.
        if (step.kind != StepKind::kGlobal && block >= ringBlocks) {
            waitForCount(global().blocksDone, block - ringBlocks + 1);
        }
        for (const Step* before : step.sameBlock) waitForCount(before->blocksDone, block + 1);
        if (block >= static_cast<uint32_t>(bufferSets)) {
            for (const Step* reader : step.readers) waitForCount(reader->blocksDone, block - bufferSets + 1);
        }
        // A reader one sample behind its writer needs the previous block's last value.
        for (PreparedUnit* writer : step.writers) {
            writer->feedValues[set][0] = writer->feedValues[previousSet][blockFrames];
            if (writer->feedWritten[0]) writer->feedWritten[set][0] = writer->feedWritten[previousSet][blockFrames];
        }
        OutputBlock* area = mixArea(block);
        switch (step.kind) {
            case StepKind::kSampleMajor: runSampleMajor(step.record, first, frames, area, set); break;
            case StepKind::kNoise: drawNoise(step.group, frames, set); break;
            case StepKind::kBlockPart: runUnits(step.record, step.unitBegin, step.unitEnd, frames, area, set); break;
            case StepKind::kGlobal:
                runGlobal(first, frames, area, set);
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

    // The step that runs a unit.
    Step* stepOfUnit(int index) {
        for (Step& step : steps) {
            const ChainRange& chain = engine.chains[step.record < 0 ? 0 : step.record];
            bool inStep = step.kind == StepKind::kBlockPart ? index >= step.unitBegin && index < step.unitEnd
                        : step.kind == StepKind::kSampleMajor ? index >= chain.begin && index < chain.begin + chain.sampleMajorUnits
                        : step.kind == StepKind::kGlobal && index >= chain.begin && index < chain.end;
            if (inStep) return &step;
        }
        return nullptr;
    }

    // A producer's output is read by the consumer in the same block.
    static void link(Step* producer, Step* consumer) {
        if (!producer || !consumer || producer == consumer) return;
        consumer->sameBlock.push_back(producer);
        if (consumer->kind != StepKind::kGlobal) producer->readers.push_back(consumer);
    }

    // The steps of every block and what each waits for. segments[r] splits record r's
    // block part at the given unit indexes.
    void buildSteps(const std::vector<std::vector<int>>& segments) {
        size_t count = kInstrumentCount + plan.groups.size() + 1;
        for (int record = 0; record < kInstrumentCount; ++record) count += segments[record].size() - 1;
        steps = std::vector<Step>(count);
        bool cut = std::any_of(segments.begin(), segments.end(), [](const std::vector<int>& c) { return c.size() > 2; });
        bufferSets = cut ? kBufferSets : 1;
        size_t next = 0;
        std::vector<Step*> sampleMajor(kInstrumentCount);
        std::vector<std::vector<Step*>> parts(kInstrumentCount);
        for (int record = 0; record < kInstrumentCount; ++record) {
            steps[next].kind = StepKind::kSampleMajor;
            steps[next].record = record;
            sampleMajor[record] = &steps[next++];
        }
        std::vector<Step*> noise(plan.groups.size());
        for (size_t group = 0; group < plan.groups.size(); ++group) {
            steps[next].kind = StepKind::kNoise;
            steps[next].group = static_cast<int>(group);
            noise[group] = &steps[next++];
        }
        for (const auto& order : plan.blockOrder) {
            for (int record : order) {
                const std::vector<int>& cuts = segments[record];
                for (size_t k = 0; k + 1 < cuts.size(); ++k) {
                    steps[next].kind = StepKind::kBlockPart;
                    steps[next].record = record;
                    steps[next].unitBegin = cuts[k];
                    steps[next].unitEnd = cuts[k + 1];
                    parts[record].push_back(&steps[next++]);
                }
            }
        }
        steps[next].kind = StepKind::kGlobal;
        steps[next].record = kGlobalVoice;

        for (size_t group = 0; group < plan.groups.size(); ++group) {
            for (int record : plan.groups[group]) {
                link(sampleMajor[record], noise[group]);  // the headers
                for (size_t k = 0; k < parts[record].size(); ++k) {
                    link(sampleMajor[record], parts[record][k]);  // headers and stack
                    for (size_t later = k + 1; later < parts[record].size(); ++later) {
                        link(parts[record][k], parts[record][later]);  // stack
                    }
                    link(parts[record][k], &global());
                }
                link(sampleMajor[record], &global());
            }
            for (auto [unit, record] : noiseUnits[group]) {
                link(noise[group], stepOfUnit(static_cast<int>(unit - engine.units.data())));
            }
        }
        for (auto [writer, reader] : plan.unitFeeds) {
            Step* from = stepOfUnit(writer);
            link(from, stepOfUnit(reader));
            if (from) from->writers.push_back(&engine.units[writer]);
        }
    }
};

// A rough cost per unit, to spread the work evenly over the threads.
int unitCost(const PreparedUnit& unit) {
    return unit.opcode == kOscillator ? 4 : unit.opcode == kDelay ? 2 * unit.lineCount : 1;
}

int rangeCost(const Engine& engine, int begin, int end) {
    int cost = 0;
    for (int i = begin; i < end; ++i) cost += unitCost(engine.units[i]);
    return cost;
}

// Where each record's block part is cut: [begin, end) in one part, or, when there are more
// threads than records, the costliest parts cut in two halves of about equal cost.
std::vector<std::vector<int>> cutBlockParts(const Engine& engine, unsigned threads) {
    std::vector<std::vector<int>> cuts(kInstrumentCount);
    std::vector<int> byCost;
    for (int record = 0; record < kInstrumentCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        cuts[record] = {chain.begin + chain.sampleMajorUnits, chain.end};
        byCost.push_back(record);
    }
    auto partCost = [&](int record) { return rangeCost(engine, cuts[record][0], cuts[record][1]); };
    std::stable_sort(byCost.begin(), byCost.end(), [&](int a, int b) { return partCost(a) > partCost(b); });
    int spare = static_cast<int>(threads) - (kInstrumentCount + 1);
    for (int record : byCost) {
        if (spare-- <= 0) break;
        int begin = cuts[record][0];
        int end = cuts[record][1];
        int half = rangeCost(engine, begin, end) / 2;
        int cut = begin;
        for (int cost = 0; cut < end && cost + unitCost(engine.units[cut]) <= half; ++cut) cost += unitCost(engine.units[cut]);
        if (cut > begin && cut < end) cuts[record] = {begin, cut, end};
    }
    return cuts;
}

// Each record's sample-by-sample step, its group's noise and its first block part onto one
// worker; further block parts and the global chain as owners of their own; the costliest
// first onto the least loaded worker.
std::vector<std::vector<Step*>> assignSteps(Render& render, unsigned threads) {
    const Engine& engine = render.engine;
    std::vector<std::pair<int, std::vector<Step*>>> owners;  // cost, steps
    std::vector<int> ownerOfRecord(kVoiceCount, -1);
    for (Step& step : render.steps) {
        int record = step.kind == StepKind::kNoise ? render.plan.groups[step.group][0] : step.record;
        bool ownPart = step.kind == StepKind::kBlockPart && step.unitBegin != engine.chains[record].begin + engine.chains[record].sampleMajorUnits;
        const ChainRange& chain = engine.chains[record];
        if (ownPart) {
            owners.push_back({rangeCost(engine, step.unitBegin, step.unitEnd), {&step}});
            continue;
        }
        if (step.kind == StepKind::kGlobal) {
            owners.push_back({rangeCost(engine, chain.begin, chain.end), {&step}});
            continue;
        }
        if (ownerOfRecord[record] < 0) {
            ownerOfRecord[record] = static_cast<int>(owners.size());
            owners.push_back({0, {}});
        }
        auto& owner = owners[ownerOfRecord[record]];
        owner.second.push_back(&step);
        if (step.kind == StepKind::kSampleMajor) owner.first += rangeCost(engine, chain.begin, chain.begin + chain.sampleMajorUnits);
        if (step.kind == StepKind::kBlockPart) owner.first += rangeCost(engine, step.unitBegin, step.unitEnd);
    }
    std::vector<size_t> order(owners.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The global chain last, onto the least loaded worker: it waits for everyone anyway.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        bool aGlobal = owners[a].second[0]->kind == StepKind::kGlobal;
        bool bGlobal = owners[b].second[0]->kind == StepKind::kGlobal;
        return aGlobal != bGlobal ? bGlobal : owners[a].first > owners[b].first;
    });
    unsigned workers = std::max(1u, std::min<unsigned>(threads, owners.size()));
    std::vector<int> load(workers, 0);
    std::vector<int> workerOf(owners.size(), 0);
    for (size_t o : order) {
        workerOf[o] = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
        load[workerOf[o]] += owners[o].first;
    }
    // Each worker takes its steps in the common order.
    std::vector<std::vector<Step*>> assignment(workers);
    for (Step& step : render.steps) {
        for (size_t o = 0; o < owners.size(); ++o) {
            auto& mine = owners[o].second;
            if (std::find(mine.begin(), mine.end(), &step) != mine.end()) assignment[workerOf[o]].push_back(&step);
        }
    }
    return assignment;
}

// The noise units of each group.
void describeUnits(Render& render) {
    Engine& engine = render.engine;
    render.noiseUnits.resize(render.plan.groups.size());
    for (size_t group = 0; group < render.plan.groups.size(); ++group) {
        for (int record : render.plan.groups[group]) {
            const ChainRange& chain = engine.chains[record];
            for (int i = chain.begin; i < chain.end; ++i) {
                PreparedUnit& unit = engine.units[i];
                if (unit.noise[0]) render.noiseUnits[group].emplace_back(&unit, record);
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
                  (kTotalFrames + blockFrames - 1) / blockFrames, ringBlocks, plan, 1, {}, {}, {}, {},
                  std::vector<OutputBlock>(ringBlocks * blockFrames * kVoiceCount)};
    describeUnits(render);
    render.buildSteps(cutBlockParts(engine, threads));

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
