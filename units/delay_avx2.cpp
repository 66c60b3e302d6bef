// The reverberator's eight lines four at a time (alone, as a stereo pair or as one half of
// one): the Delay's own
// loops (units/delay_bank.h), built here for CPUs with AVX2. The build compiles this file,
// and only this one, with -mavx2 where it makes the AVX2 path (units/vector_path.h); the
// render runs it only where the CPU has AVX2.
#include "units/delay_bank.h"
#include "units/vector_path.h"

#if PELLOQUIN_AVX2_PATH
#ifndef __AVX2__
#error "units/delay_avx2.cpp must be built with -mavx2"
#endif

void runReverbWithAvx2(const UnitRun& run) {
    if (run.wiring.stereoPartner) {
        runStereoPair<kReverbLines, 4>(run);
    } else {
        runBank<kReverbLines, 4>(run);
    }
}

void runReverbHalfWithAvx2(const UnitRun& run, bool second) { runPairHalf<kReverbLines, 4>(run, second); }
#endif
