// The kinds of step of a block render, each run by the runner as an opaque job
// (engine/blocks/runner.h): a record's note handling with its sample-major units and the
// units its note memo covers, a group's noise drawn ahead, a part of a record's units over
// the block, a part of the global chain, one unit of the global chain's stereo pair, and an
// instrument's part of the mix summed on the way.
// Each kind's work is in a file of its own beside this one; a new kind is a new file, a
// StepKind and its label (engine/blocks/schedule.h) and a line in makeStepJob.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/blocks/block_program.h"
#include "engine/blocks/memo_cache.h"
#include "engine/render_options.h"
#include "engine/blocks/runner.h"
#include "engine/blocks/schedule.h"

// What every step works with.
struct StepContext {
    BlockProgram& program;
    NoteMemoPtr* memos;  // per record: its note memo, where it has one
    float* output;
    const RenderOptions& options;  // where finished frames are announced
};

// A step's job: it carries the values of the feeds it writes over from block to block, then
// does its kind's work.
class ProgramStep : public StepJob {
public:
    ProgramStep(const Step& step, const StepContext& context)
        : context_(context), record_(step.record), unitBegin_(step.unitBegin), unitEnd_(step.unitEnd),
          feedWriters_(step.feedWriters) {}

    void runTurn(const BlockTurn& turn) final;

protected:
    virtual void runBlock(const BlockTurn& turn) = 0;

    // Units [begin, end) of the record's chain over samples [first, last) of the turn's
    // block, but for those a partner runs; each timed when the turn wants times.
    void runUnits(int record, int begin, int end, uint32_t first, uint32_t last, const BlockTurn& turn) const;

    const StepContext& context_;
    int record_;
    int unitBegin_;
    int unitEnd_;

private:
    std::vector<int> feedWriters_;
};

std::unique_ptr<StepJob> makeStepJob(const Step& step, const StepContext& context);

std::unique_ptr<StepJob> makeNotesStep(const Step& step, const StepContext& context);
std::unique_ptr<StepJob> makeNoiseStep(const Step& step, const StepContext& context);
std::unique_ptr<StepJob> makeBlockPartStep(const Step& step, const StepContext& context);
std::unique_ptr<StepJob> makeGlobalStep(const Step& step, const StepContext& context);
std::unique_ptr<StepJob> makeDelayHalfStep(const Step& step, const StepContext& context);
std::unique_ptr<StepJob> makeMixSumStep(const Step& step, const StepContext& context);
