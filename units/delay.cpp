// Delay: a bank of feedback comb filters with damping, a dry share and a DC blocker. Its
// loops are in units/delay_bank.h; the reverberator's also built for AVX2 in
// units/delay_avx2.cpp.
#include "units/delay_bank.h"
#include "units/vector_path.h"

#if PELLOQUIN_AVX2_PATH
void runReverbWithAvx2(const UnitRun& run);  // units/delay_avx2.cpp
void runReverbHalfWithAvx2(const UnitRun& run, bool second);
#endif

// Runs whether or not the voice is silent: echoes die away on their own.
void runDelay(const UnitRun& run) {
    // One sample, as the plain sample loop runs it: the lines one after another, the way the
    // unit is defined, against which the loops over blocks are checked.
    if (run.end - run.first == 1) {
        runBank<0>(run);
        return;
    }
    bool pair = run.wiring.stereoPartner;
    switch (run.unit.lineCount) {
        case 1: pair ? runStereoPair<1>(run) : runBank<1>(run); break;
        case kReverbLines:
#if PELLOQUIN_AVX2_PATH
            if (run.wiring.vectorPath == VectorPath::kAvx2) {
                runReverbWithAvx2(run);
                break;
            }
#endif
            pair ? runStereoPair<kReverbLines>(run) : runBank<kReverbLines>(run);
            break;
        default: pair ? runStereoPair<0>(run) : runBank<0>(run); break;
    }
}

bool delaysPairOnTwoRows(const DecodedUnit& first, const DecodedUnit& second) {
    return first.lineCount == second.lineCount;
}

void runStereoDelayHalf(const UnitRun& run, bool second) {
    switch (run.unit.lineCount) {
        case 1: runPairHalf<1>(run, second); break;
        case kReverbLines:
#if PELLOQUIN_AVX2_PATH
            if (run.wiring.vectorPath == VectorPath::kAvx2) {
                runReverbHalfWithAvx2(run, second);
                break;
            }
#endif
            runPairHalf<kReverbLines>(run, second);
            break;
        default: runPairHalf<0>(run, second); break;
    }
}

void runDelaysTogether(const UnitRun& first, const UnitRun& second) {
    double* firstRow = first.stack.row(first.unit.stackDepth - 1);
    double* secondRow = second.stack.row(second.unit.stackDepth - 1);
    if (first.unit.lineCount == 1 && second.unit.lineCount == 1) {
        runBanksTogether<1>(first.unit, firstRow, second.unit, secondRow, first.first, first.end);
    } else {
        runBanksTogether<0>(first.unit, firstRow, second.unit, secondRow, first.first, first.end);
    }
}
