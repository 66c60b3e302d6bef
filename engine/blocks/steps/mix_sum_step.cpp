// The mix summed on the way (FastPaths::mixAdders): an instrument's OutputBlocks over the
// block, from its area of the mix ring, added to the sums of the instruments before it in
// record order; the first instrument's start from 0.0. The global chain's Accumulates take
// the sums after the last.
#include "engine/blocks/steps/steps.h"
#include "units/units.h"

namespace {

class MixSumStep : public ProgramStep {
public:
    MixSumStep(const Step& step, const StepContext& context)
        : ProgramStep(step, context), first_(context.program.fast.mixAdders.front() == step.record) {}

protected:
    void runBlock(const BlockTurn& turn) override {
        const BlockProgram& program = context_.program;
        const OutputBlock* outputs = program.mixArea(turn.block) + record_ * kBlockFrames;
        addToRunningMix(program.runningMix[turn.set], outputs, turn.count, first_);
    }

private:
    bool first_;
};

}  // namespace

std::unique_ptr<StepJob> makeMixSumStep(const Step& step, const StepContext& context) {
    return std::make_unique<MixSumStep>(step, context);
}
