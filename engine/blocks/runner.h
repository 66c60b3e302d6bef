// Runs the steps of a block render: the worker threads, the waits between the steps, their
// stages, and the barrier at which a new schedule takes over. Each step is a job that the
// runner runs over one block after another, knowing of it only what the schedule says (what
// it waits for, and how far behind the others it runs); what a step computes is its job's
// (engine/blocks/steps/steps.h). It is the engine's only code that starts threads or waits on
// another thread; the run modes start the render's own thread (app/render_thread.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/render_options.h"
#include "engine/blocks/render_profile.h"
#include "engine/blocks/schedule.h"

// Time that a part of the work took, on a cache line of its own: the parts of different
// workers lie side by side.
struct alignas(64) MeasuredTime {
    double seconds = 0;
};

// Where a step puts the time each of its units took, when times are wanted: what the next
// schedule is made from (by cost entry, which is the unit's index), and the profile's.
struct UnitTimer {
    MeasuredTime* measured;  // null when not measuring
    double* profiled;        // null without a profile

    void add(int unit, double seconds) const {
        if (measured) measured[unit].seconds += seconds;
        if (profiled) profiled[unit] += seconds;
    }
};

// One turn of a step: the block it runs, and which set of block data that block uses.
struct BlockTurn {
    uint32_t block;
    uint32_t first;  // its first frame
    uint32_t count;  // its frames
    int set;
    int previousSet;  // the set of the block before
    const UnitTimer* timer;  // null when no times are wanted
};

// A step as the runner sees it: something to run over a block.
class StepJob {
public:
    virtual ~StepJob() = default;
    virtual void runTurn(const BlockTurn& turn) = 0;
};

// A schedule, and the job of each of its steps.
struct Pipeline {
    Schedule schedule;
    std::vector<std::unique_ptr<StepJob>> jobs;
};

// What the runner follows: the first pipeline, for the threads the system granted, and
// later ones made from what the steps took so far. Either may throw std::bad_alloc: the
// first before any worker runs (the render then fails), a later one only to be refused (the
// render goes on with the pipeline it has).
class PipelineMaker {
public:
    virtual ~PipelineMaker() = default;
    virtual Pipeline first(unsigned threads) = 0;
    // From the seconds measured, by cost entry (Step::costEntry and the units' indexes).
    virtual Pipeline next(unsigned threads, const std::vector<double>& costs) = 0;
    // The most steps any of its pipelines has, and the number of cost entries.
    virtual size_t maxSteps() const = 0;
    virtual size_t costEntries() const = 0;
};

struct RunnerOptions {
    uint32_t frames;
    unsigned threads;  // asked for; at least 1
    ThreadStarter startThread;  // null: std::thread
    RenderProfile* profile;  // null: none
    bool dynamicDispatch;    // RenderOptions::dynamicDispatch
    size_t profiledUnits;    // the length of the profile's unitSeconds
};

// Runs every block of the pipelines' steps over frames [0, options.frames), on as many of
// the threads asked for as the system grants, and returns when all are done.
void runPipelines(PipelineMaker& maker, const RunnerOptions& options);
