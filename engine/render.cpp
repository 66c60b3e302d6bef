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

// Frames per block. Small enough that live playback gets its first frames within a few
// milliseconds, large enough that handing blocks between threads costs little.
constexpr uint32_t kBlockFrames = 1024;
// Blocks the instrument groups may run ahead of the global chain.
constexpr uint32_t kMixRingBlocks = 8;

// The instruments' OutputBlocks of every sample of a few blocks, for the global chain.
// A block's area holds record 0's blocks for every frame, then record 1's, and so on.
using MixRing = std::vector<OutputBlock>;

struct Task {
    const std::vector<int>* group;  // null: the global chain
    std::atomic<uint32_t> blocksDone{0};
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

uint32_t blockCount(uint32_t blockFrames) { return (kTotalFrames + blockFrames - 1) / blockFrames; }

// Runs a group's chains over frames [first, end), sample by sample in record order, and
// keeps each sample's OutputBlocks in the block's mix area: record by record, so that
// threads running different groups never write the same cache line.
void runGroupBlock(Engine& engine, const std::vector<int>& group, uint32_t first, uint32_t end,
                   OutputBlock* mix, uint32_t blockFrames) {
    uint32_t tick = first / kSamplesPerTick;
    uint32_t sampleInTick = first % kSamplesPerTick;
    for (uint32_t frame = first; frame < end; ++frame, ++mix) {
        for (int record : group) {
            if (sampleInTick == 0) fetchNote(engine, record, tick);
            runInstrument(engine, record);
        }
        for (int record : group) mix[record * blockFrames] = engine.record(record).output;
        if (++sampleInTick == kSamplesPerTick) {
            sampleInTick = 0;
            ++tick;
        }
    }
}

// Runs the global chain over frames [first, end) and stores the clamped output frames.
void runGlobalBlock(Engine& engine, uint32_t first, uint32_t end, const OutputBlock* mix,
                    uint32_t blockFrames, float* output) {
    VoiceRecord& global = engine.record(kGlobalVoice);
    engine.mixStride = blockFrames;
    for (uint32_t frame = first; frame < end; ++frame, ++mix) {
        engine.mix = mix;
        global.note.setI(kGlobalVoice);
        runChain(engine, kGlobalVoice);
        output[2 * frame] = clampSample(global.output.mainLeft.f());
        output[2 * frame + 1] = clampSample(global.output.mainRight.f());
    }
}

struct Render {
    Engine& engine;
    float* output;
    std::atomic<uint32_t>* framesDone;
    uint32_t blockFrames;
    uint32_t blocks;
    std::vector<Task> tasks;  // the groups, then the global chain last
    MixRing mix;

    Task& global() { return tasks.back(); }

    OutputBlock* mixArea(uint32_t block) {
        return &mix[(block % kMixRingBlocks) * blockFrames * kInstrumentCount];
    }

    void runTask(Task& task, uint32_t block) {
        uint32_t first = block * blockFrames;
        uint32_t end = std::min(first + blockFrames, kTotalFrames);
        if (task.group) {
            // The ring slot is free once the global chain is done with its previous block.
            if (block >= kMixRingBlocks) waitFor(global().blocksDone, block - kMixRingBlocks + 1);
            runGroupBlock(engine, *task.group, first, end, mixArea(block), blockFrames);
        } else {
            for (Task& other : tasks) {
                if (other.group) waitFor(other.blocksDone, block + 1);
            }
            runGlobalBlock(engine, first, end, mixArea(block), blockFrames, output);
            if (framesDone) publish(*framesDone, end);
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

}  // namespace

void renderSong(Engine& engine, float* output, const RenderOptions& options) {
    RenderPlan plan = planRender(engine);
    // In lockstep the global chain must follow every single sample of the instruments.
    uint32_t blockFrames = plan.lockstep ? 1 : kBlockFrames;
    unsigned threads = plan.lockstep ? 1 : options.threads ? options.threads : defaultThreadCount();

    Render render{engine, output, options.framesDone, blockFrames, blockCount(blockFrames),
                  std::vector<Task>(plan.groups.size() + 1),
                  MixRing(kMixRingBlocks * blockFrames * kInstrumentCount)};
    for (size_t g = 0; g < plan.groups.size(); ++g) render.tasks[g].group = &plan.groups[g];
    render.tasks.back().group = nullptr;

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

void fetchNote(Engine& engine, int instrument, uint32_t tick) {
    const SongData& song = engine.song;
    uint8_t pattern = song.patternList[kPatternsPerTrack * instrument + tick / kTicksPerPattern];
    uint8_t code = song.patternTable[kTicksPerPattern * pattern + tick % kTicksPerPattern];
    constexpr uint8_t kHold = 1;
    if (code == kHold) return;
    VoiceRecord& voice = engine.record(instrument);
    voice.releaseCount.bits += 1;  // wraps around as a 32-bit integer
    if (static_cast<int8_t>(code) < 1) return;  // 0 and 128 to 255 release
    voice.clearForNoteOn();
    voice.note.setI(code);
}

void runInstrument(Engine& engine, int instrument) {
    runChain(engine, instrument);
    // The voice falls silent when the first unit of its chain (an Envelope) has finished.
    VoiceRecord& voice = engine.record(instrument);
    if ((voice.slots[0].fields[0].bits & 0xFF) == kStageFinished) voice.note.setI(0);
}

float clampSample(float value) {
    if (!(value < 1.0f)) return 1.0f;  // also a NaN
    if (value <= -1.0f) return -1.0f;
    return value;
}
