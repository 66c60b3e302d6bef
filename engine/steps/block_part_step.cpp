// A part of a record's units over the whole block, in chain order; the chain's early units
// are not among them (its notes step runs them).
#include "engine/steps/steps.h"

namespace {

class BlockPartStep : public ProgramStep {
public:
    using ProgramStep::ProgramStep;

protected:
    void runBlock(const BlockTurn& turn) override {
        const ChainPlan& chain = context_.program.plan.chains[record_];
        runUnits(record_, unitBegin_, std::min(unitEnd_, chain.earlyBegin()), 0, turn.count, turn);
        runUnits(record_, std::max(unitBegin_, chain.earlyEnd()), unitEnd_, 0, turn.count, turn);
    }
};

}  // namespace

std::unique_ptr<StepJob> makeBlockPartStep(const Step& step, const StepContext& context) {
    return std::make_unique<BlockPartStep>(step, context);
}
