#include "engine/blocks/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/threads.h"
#include "song/timing.h"
#include "units/unit_run.h"

namespace {

// Blocks a step has finished, on a cache line of its own: one thread raises it, others wait.
struct alignas(64) StepCounter {
    std::atomic<uint32_t> blocksDone{0};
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

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The longest a worker spins for another step before it sleeps: about half a block's work
// for the busiest steps with every core. 30 µs left twice as many sleeps.
constexpr std::chrono::nanoseconds kLongestSpin = std::chrono::microseconds(100);

struct Runner {
    PipelineMaker& maker;
    const RunnerOptions& options;
    uint32_t blocks;
    unsigned threads = 1;
    Pipeline pipeline = {};
    std::unique_ptr<StepCounter[]> counters = nullptr;
    // Per worker: the next block of each of its steps, sized before the workers start.
    std::vector<std::vector<uint32_t>> nextBlocks = {};
    // Whether waits for other steps may spin: not with more threads than cores.
    bool spinning = false;
    // With more than one thread: what each cost entry's work took since the render began,
    // for the next schedule.
    bool measuring = false;
    std::unique_ptr<MeasuredTime[]> measured = nullptr;
    UnitTimer timer = {};
    // For a step measured as a whole (Step::costEntry): its units' times go to the profile
    // alone, or the next schedule would count them twice.
    UnitTimer profileTimer = {};
    // Threads that have finished their part of the blocks before a new schedule, and
    // schedules made, for the wait between the two.
    std::atomic<uint32_t> arrivals{0};
    std::atomic<uint32_t> replans{0};
    // The profile's line of each step of the schedule.
    std::vector<int> profileEntry = {};

    const Schedule& schedule() const { return pipeline.schedule; }

    // Waits for counter to reach target; 1 when it slept, else 0.
    static uint32_t waitFor(const std::atomic<uint32_t>& counter, uint32_t target) {
        if (counter.load(std::memory_order_acquire) >= target) return 0;
        return waitForCount(counter, target) ? 1 : 0;
    }

    // A wait for another step (its inputs, or the readers of a buffer set) is spun out for
    // up to kLongestSpin before it sleeps: with every core, most of these waits are shorter
    // than that (a producer a little slower than its consumer), and a sleep and a wake-up
    // cost a system call each and, in a virtual machine, an interrupt between cores. Not
    // with more threads than cores, where a spinning thread would keep the one it waits for
    // off its core.
    uint32_t waitForStep(const std::atomic<uint32_t>& counter, uint32_t target) {
        if (counter.load(std::memory_order_acquire) >= target) return 0;
        return waitForCount(counter, target, spinning ? kLongestSpin : std::chrono::nanoseconds{0}) ? 1 : 0;
    }

    // The three waits before a step runs a block, each giving the times it slept. First:
    // the block's area of the mix ring is free once the step that owns the mix is done with
    // the block that used it before. When it is not, the step sleeps until a batch of blocks
    // is free (Schedule::mixWakeBlocks): the steps that write the mix run ahead of its owner,
    // so this wait is long, and is never spun.
    uint32_t waitForMixSlot(const Step& step, uint32_t block) {
        uint32_t ring = schedule().mixRingBlocks;
        if (!step.waitsForMixRing || block < ring) return 0;
        const std::atomic<uint32_t>& owner = counters[schedule().mixOwner].blocksDone;
        uint32_t needed = block - ring + 1;
        if (owner.load(std::memory_order_acquire) >= needed) return 0;
        // A multiple of the batch: the steps that sleep for room then wait for the same
        // count, and the mix's owner wakes them all at once.
        uint32_t batch = schedule().mixWakeBlocks;
        return waitFor(owner, (needed + batch - 1) / batch * batch);
    }

    // Second: the steps it reads have done this block.
    uint32_t waitForInputs(int index, uint32_t block) {
        uint32_t sleeps = 0;
        for (int input : schedule().steps[index].inputs) {
            sleeps += waitForStep(counters[input].blocksDone, block + 1);
        }
        return sleeps;
    }

    // Third: the steps that read what it writes are done with the block that last used this
    // set of block data.
    uint32_t waitForBufferSet(int index, uint32_t block) {
        uint32_t sets = static_cast<uint32_t>(schedule().bufferSets);
        if (block < sets) return 0;
        uint32_t sleeps = 0;
        for (int reader : schedule().steps[index].readers) {
            sleeps += waitForStep(counters[reader].blocksDone, block - sets + 1);
        }
        return sleeps;
    }

    // Where a step's units put their times, if anywhere.
    const UnitTimer* unitTimerOf(const Step& step) const {
        if (step.costEntry >= 0) return options.profile ? &profileTimer : nullptr;
        return options.profile || measuring ? &timer : nullptr;
    }

    void runStep(int index, uint32_t block, int worker) {
        const Step& step = schedule().steps[index];
        RenderProfile* profile = options.profile;
        bool timed = profile || measuring;
        Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
        uint32_t sets = static_cast<uint32_t>(schedule().bufferSets);
        BlockTurn turn{block,
                       block * kBlockFrames,
                       std::min(kBlockFrames, options.frames - block * kBlockFrames),
                       static_cast<int>(block % sets),
                       static_cast<int>((block + sets - 1) % sets),
                       unitTimerOf(step)};
        uint32_t sleeps = waitForMixSlot(step, block);
        Clock::time_point roomy = profile ? Clock::now() : Clock::time_point{};
        sleeps += waitForInputs(index, block);
        Clock::time_point fed = profile ? Clock::now() : Clock::time_point{};
        sleeps += waitForBufferSet(index, block);
        Clock::time_point ready = timed ? Clock::now() : Clock::time_point{};
        pipeline.jobs[index]->runTurn(turn);
        if (timed) {
            Clock::time_point end = Clock::now();
            if (measuring && step.costEntry >= 0) measured[step.costEntry].seconds += seconds(end - ready);
            if (profile) {
                profile->workerSleeps[worker] += sleeps;
                profile->workerWaiting[worker] += seconds(ready - start);
                std::array<double, RenderProfile::kWaits>& waits = profile->workerWaitingFor[worker];
                waits[RenderProfile::kMixRing] += seconds(roomy - start);
                waits[RenderProfile::kInputs] += seconds(fed - roomy);
                waits[RenderProfile::kReaders] += seconds(ready - fed);
                profile->workerBusy[worker] += seconds(end - ready);
                profile->steps[profileEntry[index]].seconds += seconds(end - ready);
            }
        }
        publishCount(counters[index].blocksDone, block + 1);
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

    static uint32_t nextSchedule(uint32_t block) {
        return block < kFirstMeasuredBlocks ? kFirstMeasuredBlocks : kReplanGrowth * block;
    }

    // Whether the step could run the block now, without waiting for anything.
    bool canRun(int index, uint32_t block) const {
        const Step& step = schedule().steps[index];
        uint32_t ring = schedule().mixRingBlocks;
        if (step.waitsForMixRing && block >= ring &&
            counters[schedule().mixOwner].blocksDone.load(std::memory_order_acquire) < block - ring + 1) {
            return false;
        }
        for (int input : step.inputs) {
            if (counters[input].blocksDone.load(std::memory_order_acquire) < block + 1) return false;
        }
        uint32_t sets = static_cast<uint32_t>(schedule().bufferSets);
        if (block < sets) return true;
        for (int reader : step.readers) {
            if (counters[reader].blocksDone.load(std::memory_order_acquire) < block - sets + 1) return false;
        }
        return true;
    }

    // Blocks [begin, end) of the worker's steps, each step's blocks in order. The strict order
    // is turn by turn, in the n-th turn each step over block n - stage, in the common order:
    // every wait there is for work earlier in it, so that the workers never wait in a circle.
    // A worker follows it while the next step in it can go on; when that one cannot, it runs
    // the first of its other steps that can (their work is due anyway, and waiting for it
    // would only hold up whoever reads it), and only when none can, it waits for the next
    // one in the strict order. So the step that all others wait for, the one earliest in the
    // strict order of all, always goes on: no worker waits in a circle either.
    void runBlocksOf(int worker, uint32_t begin, uint32_t end) {
        if (static_cast<size_t>(worker) >= schedule().workers.size()) return;
        const std::vector<int>& mine = schedule().workers[worker];
        uint32_t* next = nextBlocks[worker].data();
        std::fill(next, next + mine.size(), begin);
        // A step's place in the strict order over its next block: its turn, then its place
        // in the worker's list (which is in the common order).
        auto turnOf = [&](size_t k) { return next[k] + static_cast<uint32_t>(schedule().steps[mine[k]].stage); };
        for (;;) {
            size_t strict = mine.size();
            for (size_t k = 0; k < mine.size(); ++k) {
                if (next[k] < end && (strict == mine.size() || turnOf(k) < turnOf(strict))) strict = k;
            }
            if (strict == mine.size()) return;
            size_t chosen = strict;
            if (!canRun(mine[strict], next[strict])) {
                for (size_t k = 0; k < mine.size(); ++k) {
                    bool better = k != strict && next[k] < end && canRun(mine[k], next[k]);
                    if (better && (chosen == strict || turnOf(k) < turnOf(chosen))) chosen = k;
                }
            }
            runStep(mine[chosen], next[chosen], worker);
            ++next[chosen];
        }
    }

    // Every thread has run every block before `block`: the last to get here makes the next
    // pipeline from what was measured, the others wait for it. Should the system refuse the
    // memory for it, the render goes on with the pipeline it has.
    void changeSchedule(int worker, uint32_t block, uint32_t made) {
        RenderProfile* profile = options.profile;
        Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
        if (arrivals.fetch_add(1, std::memory_order_acq_rel) + 1 < threads * made) {
            waitForCount(replans, made);
            if (profile) {
                double waited = seconds(Clock::now() - start);
                profile->workerWaiting[worker] += waited;
                profile->workerWaitingFor[worker][RenderProfile::kNewSchedule] += waited;
                profile->workerSleeps[worker] += 1;
            }
            return;
        }
        try {
            std::vector<double> costs(maker.costEntries());
            for (size_t e = 0; e < costs.size(); ++e) costs[e] = measured[e].seconds;
            Pipeline next = maker.next(threads, costs);
            if (next.schedule.bufferSets == schedule().bufferSets && next.schedule.steps.size() <= maker.maxSteps()) {
                if (profile) profileSchedule(next.schedule);
                pipeline = std::move(next);
            }
        } catch (const std::bad_alloc&) {
        }
        for (size_t s = 0; s < maker.maxSteps(); ++s) {
            counters[s].blocksDone.store(block, std::memory_order_relaxed);
        }
        publishCount(replans, made);
    }

    // The profile's tables, sized and labelled before the workers start.
    void prepareProfile() {
        RenderProfile* profile = options.profile;
        if (!profile) return;
        profile->steps.clear();
        profile->steps.reserve(kProfiledSchedules * maker.maxSteps());
        profileEntry.resize(maker.maxSteps());
        profile->unitSeconds.assign(options.profiledUnits, 0.0);
        profile->workerBusy.assign(threads, 0.0);
        profile->workerWaiting.assign(threads, 0.0);
        profile->workerWaitingFor.assign(threads, {});
        profile->workerSleeps.assign(threads, 0);
        profileSchedule(schedule());
        timer.profiled = profile->unitSeconds.data();
        profileTimer.profiled = profile->unitSeconds.data();
    }

    // A step keeps its line in the profile from schedule to schedule while it runs the same
    // units; the worker shown is the last one that ran it.
    void profileSchedule(const Schedule& next) {
        RenderProfile* profile = options.profile;
        for (size_t w = 0; w < next.workers.size(); ++w) {
            for (int index : next.workers[w]) {
                const Step& step = next.steps[index];
                auto same = [&](const RenderProfile::StepTime& line) {
                    return line.label == step.label && line.record == step.record &&
                           line.unitBegin == step.unitBegin && line.unitEnd == step.unitEnd;
                };
                auto line = std::find_if(profile->steps.begin(), profile->steps.end(), same);
                if (line == profile->steps.end()) {
                    profile->steps.push_back({step.label, step.record, step.unitBegin, step.unitEnd, 0, 0.0});
                    line = profile->steps.end() - 1;
                }
                line->worker = static_cast<int>(w);
                profileEntry[index] = static_cast<int>(line - profile->steps.begin());
            }
        }
    }
};

// The helper threads, started before the pipeline is made: each waits until it is published,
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
    void start(unsigned count, const ThreadStarter& startThread, Runner& runner) {
        // Reserved first: a vector that grows while it takes a running thread would throw
        // with the thread in hand, and a running std::thread destroyed ends the process.
        threads.reserve(count);
        for (unsigned w = 1; w <= count; ++w) {
            auto body = [this, &runner, w] {
                waitForCount(scheduled, kLetGo);
                bool run = scheduled.load(std::memory_order_acquire) == kScheduled;
                if (run) runner.runWorker(static_cast<int>(w));
            };
            // A thread refused, or the memory for its start (the thread's own record, the
            // starter's copy of its body): the render goes on with the threads it has.
            try {
                threads.push_back(startThread ? startThread(body) : std::thread(body));
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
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

void runPipelines(PipelineMaker& maker, const RunnerOptions& options) {
    Runner runner{maker, options, (options.frames + kBlockFrames - 1) / kBlockFrames};
    Helpers helpers;
    helpers.start(options.threads - 1, options.startThread, runner);
    runner.threads = static_cast<unsigned>(helpers.threads.size()) + 1;
    // The workers allocate nothing: memory the system refuses must be refused here, before
    // they run, and not to a worker, whose partners would then wait for ever.
    runner.pipeline = maker.first(runner.threads);
    runner.counters = std::make_unique<StepCounter[]>(maker.maxSteps());
    runner.nextBlocks.assign(runner.threads, std::vector<uint32_t>(maker.maxSteps()));
    runner.spinning = runner.threads > 1 && runner.threads <= defaultThreadCount();
    runner.measuring = runner.threads > 1;
    runner.measured = std::make_unique<MeasuredTime[]>(maker.costEntries());
    if (runner.measuring) runner.timer.measured = runner.measured.get();
    runner.prepareProfile();
    publishCount(helpers.scheduled, Helpers::kScheduled);
    runner.runWorker(0);
}  // every helper is done
