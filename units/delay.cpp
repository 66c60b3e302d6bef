// Delay: a bank of feedback comb filters with damping, a dry share and a DC blocker. Its
// loops are in units/delay_bank.h; those whose lines fill vectors of four are also built for
// AVX2 in units/delay_avx2.cpp.
#include "units/delay_bank.h"
#include "units/vector_path.h"

#if PELLOQUIN_AVX2_PATH
// units/delay_avx2.cpp: a unit whose lines fill whole vectors of four, alone, as a stereo
// pair, or one half of one.
void runInFourLanes(const UnitRun& run);
void runHalfInFourLanes(const UnitRun& run, bool second);

namespace {

// Whether the unit runs the AVX2 build of its loop.
bool inFourLanes(const UnitRun& run) {
    return run.wiring.vectorPath == VectorPath::kAvx2 && fillsWidestLanes(run.unit.lineCount);
}

}  // namespace
#endif

// Runs whether or not the voice is silent: echoes die away on their own.
void runDelay(const UnitRun& run) {
    // One sample, as the plain sample loop runs it: the lines one after another, the way the
    // unit is defined, against which the loops over blocks are checked.
    if (run.end - run.first == 1) {
        runBank<0>(run);
        return;
    }
#if PELLOQUIN_AVX2_PATH
    if (inFourLanes(run)) {
        runInFourLanes(run);
        return;
    }
#endif
    withLoopForLines(run.unit.lineCount, [&](auto lines) {
        run.wiring.fast.stereoPartner ? runStereoPair<lines>(run) : runBank<lines>(run);
    });
}

bool delaysPairOnTwoRows(const DecodedUnit& first, const DecodedUnit& second) {
    return first.lineCount == second.lineCount;
}

void runStereoDelayHalf(const UnitRun& run, bool second) {
#if PELLOQUIN_AVX2_PATH
    if (inFourLanes(run)) {
        runHalfInFourLanes(run, second);
        return;
    }
#endif
    withLoopForLines(run.unit.lineCount, [&](auto lines) { runPairHalf<lines>(run, second); });
}

void runDelaysTogether(const UnitRun& first, const UnitRun& second) {
    double* firstRow = first.stack.row(first.unit.stackDepth - 1);
    double* secondRow = second.stack.row(second.unit.stackDepth - 1);
    // The loop made for the count where both have it, else the one for any count.
    int lines = first.unit.lineCount == second.unit.lineCount ? first.unit.lineCount : 0;
    withLoopForLines(lines, [&](auto count) {
        runBanksTogether<count>(first.unit, firstRow, second.unit, secondRow, first.first, first.end);
    });
}
