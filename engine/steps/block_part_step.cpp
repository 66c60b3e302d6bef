// A part of a record's units over the whole block, in chain order; the chain's early units
// are not among them (its notes step runs them). A part paired with another instrument's
// (Step::pair) runs both: each chain's units before its unit of the pair, the pair in one
// loop, then each chain's units after it. The other part's own step runs nothing.
#include <chrono>

#include "engine/steps/steps.h"
#include "engine/unit_table.h"

namespace {

class BlockPartStep : public ProgramStep {
public:
    BlockPartStep(const Step& step, const StepContext& context)
        : ProgramStep(step, context), pair_(step.pair), partnerRecord_(step.partnerRecord),
          partnerBegin_(step.partnerBegin), partnerEnd_(step.partnerEnd), runsNothing_(step.runByLaterStep) {}

protected:
    void runBlock(const BlockTurn& turn) override {
        if (runsNothing_) return;
        if (pair_.first < 0) {
            runPart(record_, unitBegin_, unitEnd_, turn);
            return;
        }
        runPart(record_, unitBegin_, pair_.first, turn);
        runPart(partnerRecord_, partnerBegin_, pair_.second, turn);
        runPair(turn);
        runPart(record_, pair_.first + 1, unitEnd_, turn);
        runPart(partnerRecord_, pair_.second + 1, partnerEnd_, turn);
    }

private:
    // Units [begin, end) of the record's chain but its early units.
    void runPart(int record, int begin, int end, const BlockTurn& turn) const {
        const ChainPlan& chain = context_.program.plan.chains[record];
        runUnits(record, begin, std::min(end, chain.earlyBegin()), 0, turn.count, turn);
        runUnits(record, std::max(begin, chain.earlyEnd()), end, 0, turn.count, turn);
    }

    // The pair's two units in one loop, the time taken shared between them.
    void runPair(const BlockTurn& turn) const {
        using Clock = std::chrono::steady_clock;
        const BlockProgram& program = context_.program;
        OutputBlock* area = program.mixArea(turn.block);
        Clock::time_point start = turn.timer ? Clock::now() : Clock::time_point{};
        UnitRun own = program.unitRun(record_, pair_.first, area, 0, turn.count, turn.set);
        UnitRun other = program.unitRun(partnerRecord_, pair_.second, area, 0, turn.count, turn.set);
        kindOf(own.unit).runTogether(own, other);
        if (!turn.timer) return;
        double half = std::chrono::duration<double>(Clock::now() - start).count() / 2;
        turn.timer->add(pair_.first, half);
        turn.timer->add(pair_.second, half);
    }

    UnitPair pair_;
    int partnerRecord_;
    int partnerBegin_;
    int partnerEnd_;
    bool runsNothing_;
};

}  // namespace

std::unique_ptr<StepJob> makeBlockPartStep(const Step& step, const StepContext& context) {
    return std::make_unique<BlockPartStep>(step, context);
}
