// The work of one block, as plain data: the steps every block runs, in one order, what each
// step waits for, which worker runs which, and how far behind the others each one runs.
// Made from the plan, the number of threads and what each unit's work costs; the runner
// (runner.h) only follows it, and measures the costs it is made from.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/blocks/fast_paths.h"
#include "engine/blocks/render_plan.h"
#include "engine/engine.h"

enum class StepKind {
    kSampleMajor,  // a record's note handling, its sample-major and early units and its memo's units
    kNoise,        // the noise a group's block-run units take, drawn ahead
    kBlockPart,    // a run of a record's block-run units
    kGlobal,       // a part of the global chain; the last one writes the block's frames
    kDelayHalf,    // one Delay of the global chain's stereo pair, beside the other
    kMixSum,       // an instrument's OutputBlocks added to the mix summed on the way
};

// The global chain's steps.
inline bool ofGlobalChain(StepKind kind) { return kind == StepKind::kGlobal || kind == StepKind::kDelayHalf; }
// The steps that read the instruments' work through the mix ring alone, and write none of it.
inline bool readsThroughTheMixRing(StepKind kind) { return ofGlobalChain(kind) || kind == StepKind::kMixSum; }

// What the profile calls the kinds of step (Step::label).
constexpr const char* kNotesStepLabel = "notes and memo";  // note handling, memo
constexpr const char* kNoiseStepLabel = "noise";
constexpr const char* kBlockPartLabel = "block part";
constexpr const char* kGlobalStepLabel = "global chain";
constexpr const char* kDelayHalfLabel = "global Delay";
constexpr const char* kMixSumLabel = "mix sum";

// A noise unit and the record it belongs to, whose header says whether it draws.
struct NoiseDraw {
    int record;
    int unit;  // index into Engine::units
};

struct Step {
    StepKind kind;
    const char* label;  // its kind's, for the profile
    int record;     // whose units it runs; kNoise: the first record of its group; kMixSum: whose
                    //   OutputBlocks it adds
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
    // Whether it writes into the mix ring's area of its block, and so waits for the step that
    // owns the mix (Schedule::mixOwner) to be done with the block that used the area before.
    bool waitsForMixRing = false;
    // Where the runner counts the time the whole step takes, as a cost the next schedule is
    // made from (an index into the costs: WorkCosts' units, then its noise); -1 where the
    // step times its units one by one.
    int costEntry = -1;
    // A block part that also runs the part of another instrument (a step of the same worker
    // earlier in the order, which then runs nothing, and whose inputs and readers this one
    // takes), so that the units of the plan's chain pairs that lie in the two run in one loop
    // each: those pairs, in chain order, its own unit first in each, and the other part's
    // record and units. No pairs: none.
    std::vector<UnitPair> pairs;
    int partnerRecord = -1;
    int partnerBegin = 0;
    int partnerEnd = 0;
    bool runByLaterStep = false;  // the other part of such a pair
    // Blocks it runs behind the first steps: in its n-th turn a worker runs this step over
    // block n - stage. A step one worker hands to another runs a stage later, so that its
    // input is usually done by the time it starts, and the workers form a pipeline instead
    // of waiting for one another within each block.
    int stage = 0;
};

// What the units' work costs, in any one measure (the runner's: seconds over the blocks it
// timed). A step that runs as a whole (a record's sample-major units, the global chain)
// counts on its first unit.
struct WorkCosts {
    std::vector<double> units;     // by index into Engine::units
    double noise[kVoiceCount] = {};  // a group's noise step, by the group's first record
    double mixSum[kVoiceCount] = {};  // an instrument's mix sum step
};

// The cost entries of a render, in the runner's measure: one per unit, then one per record's
// noise, then one per record's mix sum.
inline int costEntries(const Engine& engine) { return static_cast<int>(engine.units.size()) + 2 * kVoiceCount; }
inline int noiseCostEntry(const Engine& engine, int record) { return static_cast<int>(engine.units.size()) + record; }
inline int mixSumCostEntry(const Engine& engine, int record) {
    return static_cast<int>(engine.units.size()) + kVoiceCount + record;
}
WorkCosts workCostsOf(const Engine& engine, const std::vector<double>& entries);

struct Schedule {
    std::vector<Step> steps;                // in the order every block runs them
    // The step that owns the mix: the last to read a block's area of the mix ring (it writes
    // the block's frames), so that the area is free for a later block once it is done.
    int mixOwner = -1;
    std::vector<int> stepOfUnit;            // by index into Engine::units
    std::vector<std::vector<int>> workers;  // per worker: its steps, in the common order
    // Sets of block data, used by block % bufferSets: enough that the parts of a chain work
    // on blocks as far apart as their stages, with one to spare. One with a single worker,
    // which keeps the data in the caches.
    int bufferSets = 1;
    int lastStage = 0;  // the highest stage of any step
    // Blocks the instruments may run ahead of the global chain, each with its own area of
    // OutputBlocks.
    uint32_t mixRingBlocks = 0;
    // A step that finds the ring full sleeps until the global chain has freed this many
    // blocks of it, not just one, and then runs that many without sleeping in between. At
    // most mixRingBlocks - lastStage: more would wait for the worker's own later stages.
    uint32_t mixWakeBlocks = 1;
};

// A first guess of the costs, from the unit table's costs, for when nothing was measured.
WorkCosts guessedCosts(const Engine& engine, const FastPaths& fast);

// How the work is shared among `threads` workers, by the given costs: what one worker's part
// should cost at most (a chain is cut into segments of about that), what the global chain
// costs, and whether it runs on workers of its own.
struct WorkShare {
    double share = 0;
    double globalCost = 0;
    bool globalAlone = false;
};

WorkShare shareOfWork(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, unsigned threads,
                      const WorkCosts& costs);

// The notes stages (FastPathSwitches::notesStages): the units of the record's memo prefix
// such that its notes step costs no more than `share` by the unit table's costs, the largest
// such cut where the memo can keep its rows (memoPrefixCanEndAt) and no twins are split; the
// whole prefix where it costs no more already, or where no cut brings it within the share.
int notesStageCut(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, int record, double share);

// The schedule of a plan that runs blocks (not plan.lockstep), for at most `threads` workers,
// balanced by the given costs (by default the guess). For one number of threads, every
// schedule has the same bufferSets, whatever the costs: a render may change schedules
// between blocks.
Schedule makeSchedule(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, unsigned threads,
                      const WorkCosts& costs);
Schedule makeSchedule(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, unsigned threads);
