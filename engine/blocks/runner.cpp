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

// A step's blocks, on a cache line of its own: the next one a worker has taken to run, and
// the blocks finished. The worker that takes a block raises `taken`, the one that finishes it
// raises `blocksDone`; a block is taken only once the one before it is done, so a step runs
// its blocks one after another, whichever workers run them.
struct alignas(64) StepCounter {
    std::atomic<uint32_t> blocksDone{0};
    std::atomic<uint32_t> taken{0};
};

// What a worker is doing, for the others that look for work: one that is looking for work
// itself runs its own steps as soon as they can go on, so the others leave those to it; the
// steps of one that runs a step, or sleeps, are any idle worker's to run.
enum class WorkerState : uint32_t { kRunning, kLooking, kAsleep };

struct alignas(64) WorkerFlag {
    std::atomic<WorkerState> state{WorkerState::kAsleep};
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

// The longest a worker spins for another step before it sleeps. While it spins it also looks
// for other steps to run (dispatch at run time), so most waits end in work, not in a sleep:
// with every core, 10 µs took 0.90 of the user time of 100 µs and 0.98 of its wall time (11
// paired runs of the export), with about 4,700 voluntary switches a run instead of 1,900.
constexpr std::chrono::nanoseconds kLongestSpin = std::chrono::microseconds(10);

// While it spins, a worker looks for another step it could run this often (looks at the count
// it waits for in between).
constexpr int kLooksPerSearch = 16;

struct Runner {
    PipelineMaker& maker;
    const RunnerOptions& options;
    uint32_t blocks;
    unsigned threads = 1;
    Pipeline pipeline = {};
    std::unique_ptr<StepCounter[]> counters = nullptr;
    // Whether an idle worker runs the steps of others that can go on (RenderOptions::
    // dynamicDispatch); the schedule's workers are then each step's first choice, not its
    // only one.
    bool dynamic = false;
    std::unique_ptr<WorkerFlag[]> flags = nullptr;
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

    void setState(int worker, WorkerState state) { flags[worker].state.store(state, std::memory_order_relaxed); }

    // A wait for another step (its inputs, the readers of a buffer set, its own block before
    // that another worker runs) is spun out for up to kLongestSpin before it sleeps: with
    // every core, most of these waits are shorter than that (a producer a little slower than
    // its consumer), and a sleep and a wake-up cost a system call each and, in a virtual
    // machine, an interrupt between cores. Not with more threads than cores, where a spinning
    // thread would keep the one it waits for off its core. While it spins, the worker runs any
    // other step that can go on, and then stops waiting (kRanAnother): what it waited for is
    // looked at afresh.
    static constexpr uint32_t kRanAnother = UINT32_MAX;

    uint32_t waitForStep(const std::atomic<uint32_t>& counter, uint32_t target, int worker, uint32_t end) {
        if (counter.load(std::memory_order_acquire) >= target) return 0;
        if (spinning) {
            setState(worker, WorkerState::kLooking);
            Clock::time_point until = Clock::now() + kLongestSpin;
            do {
                for (int look = 0; look < kLooksPerSearch; ++look) {
                    if (counter.load(std::memory_order_acquire) >= target) return 0;
                    cpuPause();
                }
                if (runAnyOther(worker, end, -1)) return kRanAnother;
            } while (Clock::now() < until);
        }
        setState(worker, WorkerState::kAsleep);
        return waitForCount(counter, target) ? 1 : 0;
    }

    // Whether the block's area of the mix ring is free: the step that owns the mix is done
    // with the block that used it before.
    bool mixSlotFree(const Step& step, uint32_t block) const {
        uint32_t ring = schedule().mixRingBlocks;
        return !step.waitsForMixRing || block < ring ||
               counters[schedule().mixOwner].blocksDone.load(std::memory_order_acquire) >= block - ring + 1;
    }

    // A step that finds its area of the mix ring in use sleeps until a batch of blocks is
    // free (Schedule::mixWakeBlocks): the steps that write the mix run ahead of its owner, so
    // this wait is long, and is never spun.
    uint32_t waitForMixSlot(uint32_t block, int worker) {
        const std::atomic<uint32_t>& owner = counters[schedule().mixOwner].blocksDone;
        uint32_t needed = block - schedule().mixRingBlocks + 1;
        // A multiple of the batch: the steps that sleep for room then wait for the same
        // count, and the mix's owner wakes them all at once.
        uint32_t batch = schedule().mixWakeBlocks;
        if (owner.load(std::memory_order_acquire) >= needed) return 0;
        setState(worker, WorkerState::kAsleep);
        return waitFor(owner, (needed + batch - 1) / batch * batch);
    }

    // Whether the step could run the block now, without waiting for anything: its block
    // before is done, its area of the mix ring is free, the steps it reads have done this
    // block, and the steps that read what it writes are done with the block that last used
    // this set of block data.
    bool canRun(int index, uint32_t block) const {
        const Step& step = schedule().steps[index];
        if (counters[index].blocksDone.load(std::memory_order_acquire) != block) return false;
        if (!mixSlotFree(step, block)) return false;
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

    // A step's place in the strict order over its next block: its turn (the block and its
    // stage), then its place in the common order.
    uint64_t placeOf(int index, uint32_t block) const {
        uint32_t turn = block + static_cast<uint32_t>(schedule().steps[index].stage);
        return (uint64_t{turn} << 32) | static_cast<uint32_t>(index);
    }

    // Takes the step's next block and runs it, where it can go on now; whether it did.
    bool tryRun(int index, uint32_t end, int worker) {
        uint32_t block = counters[index].taken.load(std::memory_order_acquire);
        if (block >= end || !canRun(index, block)) return false;
        if (!counters[index].taken.compare_exchange_strong(block, block + 1, std::memory_order_acq_rel)) return false;
        setState(worker, WorkerState::kRunning);
        runStep(index, block, worker);
        return true;
    }

    // Of the worker's own steps but `except`, or (dynamic dispatch) of the others' whose
    // worker is not looking for work itself, the one earliest in the strict order that can go
    // on: runs it, and says whether it did.
    bool runEarliest(int worker, uint32_t end, int except, bool others) {
        const std::vector<int>& own = schedule().workers[worker];
        uint64_t best = UINT64_MAX;
        int chosen = -1;
        auto consider = [&](int index) {
            uint32_t block = counters[index].taken.load(std::memory_order_acquire);
            if (index == except || block >= end) return;
            uint64_t place = placeOf(index, block);
            if (place < best && canRun(index, block)) {
                best = place;
                chosen = index;
            }
        };
        if (!others) {
            for (int index : own) consider(index);
        } else {
            for (size_t w = 0; w < schedule().workers.size(); ++w) {
                if (static_cast<int>(w) == worker || flags[w].state.load(std::memory_order_relaxed) == WorkerState::kLooking) {
                    continue;
                }
                for (int index : schedule().workers[w]) consider(index);
            }
        }
        if (chosen < 0 || !tryRun(chosen, end, worker)) return false;
        if (others && options.profile) options.profile->workerTaken[worker] += 1;
        return true;
    }

    // Any step but `except` that can go on: the worker's own first, then, with dynamic
    // dispatch, another's.
    bool runAnyOther(int worker, uint32_t end, int except) {
        return runEarliest(worker, end, except, false) || (dynamic && runEarliest(worker, end, -1, true));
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
        uint32_t sets = static_cast<uint32_t>(schedule().bufferSets);
        BlockTurn turn{block,
                       block * kBlockFrames,
                       std::min(kBlockFrames, options.frames - block * kBlockFrames),
                       static_cast<int>(block % sets),
                       static_cast<int>((block + sets - 1) % sets),
                       unitTimerOf(step)};
        Clock::time_point start = timed ? Clock::now() : Clock::time_point{};
        pipeline.jobs[index]->runTurn(turn);
        if (timed) {
            Clock::time_point end = Clock::now();
            if (measuring && step.costEntry >= 0) measured[step.costEntry].seconds += seconds(end - start);
            if (profile) {
                profile->workerBusy[worker] += seconds(end - start);
                RenderProfile::StepTime& line = profile->steps[profileEntry[index]];
                line.seconds += seconds(end - start);
                line.windowSeconds[block / RenderProfile::kProfileWindowBlocks] += seconds(end - start);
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

    // The worker's own step earliest in the strict order whose blocks before `end` are not
    // all taken; -1 for none.
    int strictStep(int worker, uint32_t end) const {
        int strict = -1;
        uint64_t best = UINT64_MAX;
        for (int index : schedule().workers[worker]) {
            uint32_t block = counters[index].taken.load(std::memory_order_acquire);
            if (block < end && placeOf(index, block) < best) {
                best = placeOf(index, block);
                strict = index;
            }
        }
        return strict;
    }

    // Waits for what holds the step up from its next block, one thing at a time, and gives
    // the times it slept (or kRanAnother, where it ran another step meanwhile). The time goes
    // to the profile under what it waited for.
    uint32_t waitForStrict(int index, int worker, uint32_t end) {
        const Step& step = schedule().steps[index];
        uint32_t block = counters[index].taken.load(std::memory_order_acquire);
        // Another worker may have taken its last block since: then there is nothing to wait
        // for (its inputs do not reach the block after the last).
        if (block >= end) return 0;
        RenderProfile* profile = options.profile;
        Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
        RenderProfile::Wait what = RenderProfile::kInputs;
        uint32_t sleeps = 0;
        if (counters[index].blocksDone.load(std::memory_order_acquire) < block) {
            what = RenderProfile::kElsewhere;  // its block before, run by another worker
            sleeps = waitForStep(counters[index].blocksDone, block, worker, end);
        } else if (!mixSlotFree(step, block)) {
            what = RenderProfile::kMixRing;
            sleeps = waitForMixSlot(block, worker);
        } else {
            sleeps = waitForBlockers(index, block, worker, end, what);
        }
        if (profile) {
            double waited = seconds(Clock::now() - start);
            profile->workerWaiting[worker] += waited;
            profile->workerWaitingFor[worker][what] += waited;
            if (sleeps != kRanAnother) profile->workerSleeps[worker] += sleeps;
        }
        return sleeps;
    }

    // The first of the step's inputs not done with the block, or else the first reader of
    // the set it writes not done with the block that used it last.
    uint32_t waitForBlockers(int index, uint32_t block, int worker, uint32_t end, RenderProfile::Wait& what) {
        const Step& step = schedule().steps[index];
        for (int input : step.inputs) {
            const std::atomic<uint32_t>& done = counters[input].blocksDone;
            if (done.load(std::memory_order_acquire) < block + 1) return waitForStep(done, block + 1, worker, end);
        }
        uint32_t sets = static_cast<uint32_t>(schedule().bufferSets);
        what = RenderProfile::kReaders;
        if (block < sets) return 0;
        for (int reader : step.readers) {
            const std::atomic<uint32_t>& done = counters[reader].blocksDone;
            if (done.load(std::memory_order_acquire) < block - sets + 1) {
                return waitForStep(done, block - sets + 1, worker, end);
            }
        }
        return 0;
    }

    // Blocks [begin, end) of the worker's steps, each step's blocks in order. The strict order
    // is turn by turn, in the n-th turn each step over block n - stage, in the common order:
    // every wait there is for work earlier in it, so that the workers never wait in a circle.
    // A worker follows it while the next of its steps in it can go on; when that one cannot,
    // it runs the first of its other steps that can (their work is due anyway, and waiting
    // for it would only hold up whoever reads it), then, with dynamic dispatch, the first of
    // any other worker's that can, and only when none can, it waits for its next one in the
    // strict order. So the step earliest in the strict order of all always goes on: no worker
    // waits in a circle either. Each block of a step is taken by one worker, whichever gets
    // to it first.
    void runBlocksOf(int worker, uint32_t begin, uint32_t end) {
        (void)begin;  // the counters stand at it
        if (static_cast<size_t>(worker) >= schedule().workers.size()) return;
        for (;;) {
            int strict = strictStep(worker, end);
            if (strict < 0) {
                // Its own steps are all taken: it helps where it can, then is done.
                if (dynamic && runEarliest(worker, end, -1, true)) continue;
                return;
            }
            if (tryRun(strict, end, worker) || runAnyOther(worker, end, strict)) continue;
            waitForStrict(strict, worker, end);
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
            counters[s].taken.store(block, std::memory_order_relaxed);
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
        profile->workerTaken.assign(threads, 0);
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
                    uint32_t windows = blocks / RenderProfile::kProfileWindowBlocks + 1;
                    profile->steps.push_back({step.label, step.record, step.unitBegin, step.unitEnd, 0, 0.0,
                                              std::vector<double>(windows, 0.0)});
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
    runner.flags = std::make_unique<WorkerFlag[]>(runner.threads);
    runner.dynamic = options.dynamicDispatch && runner.threads > 1;
    runner.spinning = runner.threads > 1 && runner.threads <= defaultThreadCount();
    runner.measuring = runner.threads > 1;
    runner.measured = std::make_unique<MeasuredTime[]>(maker.costEntries());
    if (runner.measuring) runner.timer.measured = runner.measured.get();
    runner.prepareProfile();
    publishCount(helpers.scheduled, Helpers::kScheduled);
    runner.runWorker(0);
}  // every helper is done
