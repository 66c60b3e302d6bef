// A part of a record's units over the whole block, in chain order; the chain's early units
// are not among them (its notes step runs them). A part joined with another instrument's
// (Step::pairs) runs both: for each pair in turn, each chain's units up to its unit of the
// pair, then the pair in one loop; then each chain's units after the last pair. The other
// part's own step runs nothing.
#include <chrono>

#include "engine/blocks/steps/steps.h"
#include "engine/unit_table.h"

namespace {

class BlockPartStep : public ProgramStep {
public:
    BlockPartStep(const Step& step, const StepContext& context)
        : ProgramStep(step, context), pairs_(step.pairs), partnerRecord_(step.partnerRecord),
          partnerBegin_(step.partnerBegin), partnerEnd_(step.partnerEnd), runsNothing_(step.runByLaterStep) {}

protected:
    void runBlock(const BlockTurn& turn) override {
        if (runsNothing_) return;
        int own = unitBegin_;
        int other = partnerBegin_;
        for (const UnitPair& pair : pairs_) {
            runPart(record_, own, pair.first, turn);
            runPart(partnerRecord_, other, pair.second, turn);
            runPair(pair, turn);
            own = pair.first + 1;
            other = pair.second + 1;
        }
        runPart(record_, own, unitEnd_, turn);
        if (!pairs_.empty()) runPart(partnerRecord_, other, partnerEnd_, turn);
    }

private:
    // Units [begin, end) of the record's chain but its early units.
    void runPart(int record, int begin, int end, const BlockTurn& turn) const {
        const ChainPlan& chain = context_.program.plan.chains[record];
        runUnits(record, begin, std::min(end, chain.earlyBegin()), 0, turn.count, turn);
        runUnits(record, std::max(begin, chain.earlyEnd()), end, 0, turn.count, turn);
    }

    // A pair's two units in one loop, the time taken shared between them.
    void runPair(const UnitPair& pair, const BlockTurn& turn) const {
        using Clock = std::chrono::steady_clock;
        const BlockProgram& program = context_.program;
        OutputBlock* area = program.mixArea(turn.block);
        Clock::time_point start = turn.timer ? Clock::now() : Clock::time_point{};
        UnitRun own = program.unitRun(record_, pair.first, area, 0, turn.count, turn.set);
        UnitRun other = program.unitRun(partnerRecord_, pair.second, area, 0, turn.count, turn.set);
        kindOf(own.unit).runTogether(own, other);
        if (!turn.timer) return;
        double half = std::chrono::duration<double>(Clock::now() - start).count() / 2;
        turn.timer->add(pair.first, half);
        turn.timer->add(pair.second, half);
    }

    std::vector<UnitPair> pairs_;
    int partnerRecord_;
    int partnerBegin_;
    int partnerEnd_;
    bool runsNothing_;
};

}  // namespace

std::unique_ptr<StepJob> makeBlockPartStep(const Step& step, const StepContext& context) {
    return std::make_unique<BlockPartStep>(step, context);
}
