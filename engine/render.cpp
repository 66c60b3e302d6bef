#include "engine/render.h"

#include <algorithm>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "engine/chain.h"
#include "engine/render_plan.h"
#include "units/units.h"

namespace {

// Blocks the instrument groups may run ahead of the global chain.
constexpr uint32_t kMixRingBlocks = 8;

// A chain's stack and header for every sample of the block being run.
struct ChainBlock {
    std::vector<StackRow> stack = std::vector<StackRow>(kBlockFrames);
    std::vector<VoiceHeader> header = std::vector<VoiceHeader>(kBlockFrames);
};

struct Task {
    const std::vector<int>* group = nullptr;       // null: the global chain
    const std::vector<int>* blockOrder = nullptr;  // the group's block parts, writers first
    std::vector<std::pair<PreparedUnit*, int>> noiseUnits;  // with their records, in drawing order
    std::vector<PreparedUnit*> writers;            // units whose feeds carry over blocks
    alignas(64) std::atomic<uint32_t> blocksDone{0};
};

void waitFor(const std::atomic<uint32_t>& counter, uint32_t target) {
    for (uint32_t seen = counter.load(std::memory_order_acquire); seen < target;
         seen = counter.load(std::memory_order_acquire)) {
        counter.wait(seen, std::memory_order_acquire);
    }
}

void publish(std::atomic<uint32_t>& counter, uint32_t value) {
    counter.store(value, std::memory_order_release);
    counter.notify_all();
}

struct Render {
    Engine& engine;
    float* output;
    std::atomic<uint32_t>* framesDone;
    uint32_t blockFrames;
    uint32_t blocks;
    std::vector<Task> tasks;  // the groups, then the global chain last
    ChainBlock chainBlocks[kVoiceCount];
    // Every record's OutputBlock at every sample of the last few blocks: a block's area holds
    // record 0's for every frame, then record 1's, and so on.
    std::vector<OutputBlock> mix;

    Task& global() { return tasks.back(); }

    OutputBlock* mixArea(uint32_t block) {
        return &mix[(block % kMixRingBlocks) * blockFrames * kVoiceCount];
    }

    UnitRun unitRun(int record, PreparedUnit& unit, OutputBlock* area, uint32_t first, uint32_t end) {
        ChainBlock& chain = chainBlocks[record];
        return UnitRun{engine.record(record), unit, chain.stack.data(), chain.header.data(),
                       area + record * blockFrames, area, blockFrames, engine, first, end};
    }

    // The units that run one sample at a time, with the note handling, over frames
    // [first, first + frames): each sample's header is kept for the block's other units.
    void runSampleMajor(int record, uint32_t first, uint32_t frames, OutputBlock* area) {
        VoiceRecord& voice = engine.record(record);
        const ChainRange& chain = engine.chains[record];
        VoiceHeader* header = chainBlocks[record].header.data();
        uint32_t tick = first / kSamplesPerTick;
        uint32_t sampleInTick = first % kSamplesPerTick;
        for (uint32_t j = 0; j < frames; ++j) {
            bool noteOn = sampleInTick == 0 && fetchNote(engine, record, tick);
            header[j] = {voice.note.i(), voice.releaseCount.i(), noteOn};
            for (int i = chain.begin; i < chain.begin + chain.sampleMajorUnits; ++i) {
                runUnit(unitRun(record, engine.units[i], area, j, j + 1));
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

    // The noise the group's noise units take in this block, in the order the chains would
    // draw it sample by sample: only sounding voices draw.
    void drawNoise(Task& task, uint32_t frames) {
        for (uint32_t j = 0; j < frames; ++j) {
            for (auto [unit, record] : task.noiseUnits) {
                if (chainBlocks[record].header[j].note != 0) unit->noise[j] = nextNoise(engine.noiseState);
            }
        }
    }

    void runGroup(Task& task, uint32_t first, uint32_t frames, OutputBlock* area) {
        // A reader one sample behind its writer needs the previous block's last value.
        for (PreparedUnit* writer : task.writers) {
            writer->feedValues[0] = writer->feedValues[blockFrames];
            if (writer->feedWritten) writer->feedWritten[0] = writer->feedWritten[blockFrames];
        }
        for (int record : *task.group) runSampleMajor(record, first, frames, area);
        drawNoise(task, frames);
        for (int record : *task.blockOrder) runBlockPart(record, frames, area);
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

    void runTask(Task& task, uint32_t block) {
        uint32_t first = block * blockFrames;
        uint32_t frames = std::min(blockFrames, kTotalFrames - first);
        if (task.group) {
            // The ring slot is free once the global chain is done with its previous block.
            if (block >= kMixRingBlocks) waitFor(global().blocksDone, block - kMixRingBlocks + 1);
            runGroup(task, first, frames, mixArea(block));
        } else {
            for (Task& other : tasks) {
                if (other.group) waitFor(other.blocksDone, block + 1);
            }
            runGlobal(first, frames, mixArea(block));
            if (framesDone) publish(*framesDone, first + frames);
        }
        publish(task.blocksDone, block + 1);
    }

    // A worker runs its tasks block after block; the global chain, if it has it, comes last.
    void runWorker(const std::vector<Task*>& mine) {
        for (uint32_t block = 0; block < blocks; ++block) {
            for (Task* task : mine) runTask(*task, block);
        }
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

// Longest first onto the least loaded worker; the global chain joins the least loaded last.
std::vector<std::vector<Task*>> assignTasks(Render& render, unsigned threads) {
    std::vector<Task*> groups;
    for (Task& task : render.tasks) {
        if (task.group) groups.push_back(&task);
    }
    auto cost = [&](const Task* task) {
        int sum = 0;
        for (int record : *task->group) sum += chainCost(render.engine, record);
        return sum;
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const Task* a, const Task* b) { return cost(a) > cost(b); });
    unsigned workers = std::max(1u, std::min<unsigned>(threads, render.tasks.size()));
    std::vector<std::vector<Task*>> assignment(workers);
    std::vector<int> load(workers, 0);
    auto lightest = [&] {
        return static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    };
    for (Task* task : groups) {
        size_t w = lightest();
        assignment[w].push_back(task);
        load[w] += cost(task);
    }
    assignment[lightest()].push_back(&render.global());
    return assignment;
}

// What each group's task needs to know of its units.
void describeGroup(Engine& engine, Task& task) {
    for (int record : *task.group) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            PreparedUnit& unit = engine.units[i];
            if (unit.noise) task.noiseUnits.emplace_back(&unit, record);
            if (unit.feedValues) task.writers.push_back(&unit);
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

    Render render{engine, output, options.framesDone, blockFrames,
                  (kTotalFrames + blockFrames - 1) / blockFrames,
                  std::vector<Task>(plan.groups.size() + 1), {},
                  std::vector<OutputBlock>(kMixRingBlocks * blockFrames * kVoiceCount)};
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        render.tasks[g].group = &plan.groups[g];
        render.tasks[g].blockOrder = &plan.blockOrder[g];
        describeGroup(engine, render.tasks[g]);
    }

    auto assignment = assignTasks(render, threads);
    std::vector<std::thread> helpers;
    for (size_t w = 1; w < assignment.size(); ++w) {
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
