// The work of one block, as plain data: the steps every block runs, in one order, what each
// step waits for, and which worker runs which. Made once per render from the plan and the
// number of threads; the runner (block_runner.h) only follows it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/render_plan.h"

enum class StepKind {
    kSampleMajor,  // a record's note handling, its sample-major and early units and its memo's units
    kNoise,        // the noise a group's block-run units take, drawn ahead
    kBlockPart,    // a run of a record's block-run units
    kGlobal,       // the global chain, then the block's frames
};

// A noise unit and the record it belongs to, whose header says whether it draws.
struct NoiseDraw {
    int record;
    int unit;  // index into Engine::units
};

struct Step {
    StepKind kind;
    int record;     // whose units it runs; kNoise: the first record of its group
    int unitBegin;  // the units it runs, [unitBegin, unitEnd) of Engine::units; kGlobal: the
    int unitEnd;    //   whole chain; kNoise: none. The chain's early units (ChainRange) run in
                    //   its kSampleMajor step, also where a block part's range holds them.
    std::vector<NoiseDraw> draws;  // kNoise: in the order the chains draw
    // Steps whose same block it reads (headers, stack rows, feeds, noise, outputs): all of
    // them earlier in the order.
    std::vector<int> inputs;
    // Steps that read what it writes into a set of block data: they must be done with the
    // block that last used the set before this step writes it again.
    std::vector<int> readers;
    // Its writer units whose feeds carry their last sample over to the next block.
    std::vector<int> feedWriters;
};

struct Schedule {
    std::vector<Step> steps;                // in the order every block runs them
    std::vector<int> stepOfUnit;            // by index into Engine::units
    std::vector<std::vector<int>> workers;  // per worker: its steps, in the common order
    // Sets of block data in use: two when a record's block-run units are cut into parts (the
    // parts then work on neighbouring blocks at once), else one, which keeps the data in the
    // caches.
    int bufferSets = 1;
    // Blocks the instruments may run ahead of the global chain, each with its own area of
    // OutputBlocks.
    uint32_t mixRingBlocks = 0;
};

// The schedule of a plan that runs blocks (not plan.lockstep), for at most `threads` workers.
Schedule makeSchedule(const Engine& engine, const RenderPlan& plan, unsigned threads);
