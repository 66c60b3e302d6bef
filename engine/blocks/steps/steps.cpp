/*
 * Gives steps their shared frame: a factory picks the job for a step's kind, each turn first
 * carries feed values over from the previous block and then runs the kind's own work, which can
 * call back to run and time a range of units.
 */
#include "engine/blocks/steps/steps.h"

#include <chrono>

void ProgramStep::runTurn(const BlockTurn& turn) {
    // A reader one sample behind its writer needs the previous block's last value.
    for (int index : feedWriters_) {
        UnitWiring& writer = context_.program.wiring[index];
        // Sample j sits at index j + 1, so index 0 holds the previous block's last sample; that
        // block must have been filled to kBlockFrames.
        writer.feedValues[turn.set][0] = writer.feedValues[turn.previousSet][kBlockFrames];
        // Set 0's pointer answers for every set.
        if (writer.feedWritten[0]) writer.feedWritten[turn.set][0] = writer.feedWritten[turn.previousSet][kBlockFrames];
    }
    runBlock(turn);
}

void ProgramStep::runUnits(int record, int begin, int end, uint32_t first, uint32_t last,
                           const BlockTurn& turn) const {
    using Clock = std::chrono::steady_clock;
    const BlockProgram& program = context_.program;
    OutputBlock* area = program.mixArea(turn.block);
    for (int i = begin; i < end; ++i) {
        if (program.runByPartner[i]) continue;  // an earlier unit of the chain does its work
        // Without a timer the clock is never read.
        Clock::time_point start = turn.timer ? Clock::now() : Clock::time_point{};
        runUnit(program.unitRun(record, i, area, first, last, turn.set));
        if (turn.timer) turn.timer->add(i, std::chrono::duration<double>(Clock::now() - start).count());
    }
}

std::unique_ptr<StepJob> makeStepJob(const Step& step, const StepContext& context) {
    switch (step.kind) {
        case StepKind::kSampleMajor: return makeNotesStep(step, context);
        case StepKind::kNoise: return makeNoiseStep(step, context);
        case StepKind::kBlockPart: return makeBlockPartStep(step, context);
        case StepKind::kGlobal: return makeGlobalStep(step, context);
        case StepKind::kDelayHalf: return makeDelayHalfStep(step, context);
        case StepKind::kMixSum: return makeMixSumStep(step, context);
    }
    // Reached only by a kind without a case above.
    return nullptr;
}
