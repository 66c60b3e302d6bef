// The noise Oscillator's loop over a block (units/oscillator_noise.h), built here for CPUs
// with AVX2: four samples side by side. The build compiles this file with -mavx2 where it
// makes the AVX2 path (units/vector_path.h); the render runs it only where the CPU has AVX2.
#include "units/oscillator_noise.h"
#include "units/vector_path.h"

#if PELLOQUIN_AVX2_PATH
#ifndef __AVX2__
#error "units/oscillator_avx2.cpp must be built with -mavx2"
#endif

void runNoiseInFourLanes(const UnitRun& run, bool fedGain) {
    fedGain ? runNoiseOverBlock<4, true>(run) : runNoiseOverBlock<4, false>(run);
}
#endif
