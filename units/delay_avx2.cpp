// The lines of a Delay whose lines fill whole vectors of four (the reverberator's eight),
// four at a time, alone, as a stereo pair or as one half of one: the Delay's own loops
// (units/delay_bank.h), built here for CPUs with AVX2. The build compiles this file, and only
// this one, with -mavx2 where it makes the AVX2 path (units/vector_path.h); the render runs
// it only where the CPU has AVX2.
#include "units/delay_bank.h"
#include "units/vector_path.h"

#if PELLOQUIN_AVX2_PATH
#ifndef __AVX2__
#error "units/delay_avx2.cpp must be built with -mavx2"
#endif

void runInFourLanes(const UnitRun& run) {
    withLoopForLines(run.unit.lineCount, [&](auto lines) {
        if constexpr (lines % kWidestLanes == 0 && lines > 0) {
            run.wiring.fast.stereoPartner ? runStereoPair<lines, kWidestLanes>(run) : runBank<lines, kWidestLanes>(run);
        }
    });
}

void runHalfInFourLanes(const UnitRun& run, bool second) {
    withLoopForLines(run.unit.lineCount, [&](auto lines) {
        if constexpr (lines % kWidestLanes == 0 && lines > 0) runPairHalf<lines, kWidestLanes>(run, second);
    });
}
#endif
