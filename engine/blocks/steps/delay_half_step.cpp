// One unit of a stereo pair of the global chain alone, over the block (FastPaths::
// stereoDelays: the reverberator's left bank, or its right one), on a worker of its own,
// while the other runs beside it. The step that follows both runs the rest of the chain.
#include <chrono>

#include "engine/blocks/steps/steps.h"
#include "engine/unit_table.h"

namespace {

class DelayHalfStep : public ProgramStep {
public:
    // The first unit's step runs it alone; the second's runs the units from the first's Swap
    // to the second's (the Swaps, which cancel out, are not run).
    DelayHalfStep(const Step& step, const StepContext& context) : ProgramStep(step, context) {
        for (const UnitPair& pair : context.program.fast.stereoDelays) {
            if (pair.first == step.unitBegin) first_ = pair.first;
            if (pair.first + 1 == step.unitBegin) {
                first_ = pair.first;
                second_ = true;
                timed_ = pair.second;
            }
        }
        if (!second_) timed_ = first_;
    }

protected:
    void runBlock(const BlockTurn& turn) override {
        using Clock = std::chrono::steady_clock;
        const BlockProgram& program = context_.program;
        Clock::time_point start = turn.timer ? Clock::now() : Clock::time_point{};
        UnitRun run = program.unitRun(record_, first_, program.mixArea(turn.block), 0, turn.count, turn.set);
        kindOf(run.unit).runHalfOfPair(run, second_);
        if (turn.timer) turn.timer->add(timed_, std::chrono::duration<double>(Clock::now() - start).count());
    }

private:
    int first_ = 0;  // the pair's first unit, whose row and wiring the run takes
    bool second_ = false;
    int timed_ = 0;  // the unit whose time it is
};

}  // namespace

std::unique_ptr<StepJob> makeDelayHalfStep(const Step& step, const StepContext& context) {
    return std::make_unique<DelayHalfStep>(step, context);
}
