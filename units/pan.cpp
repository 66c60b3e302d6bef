// Pan: makes a stereo pair of the mono value on top, half of it in each channel.
#include "units/units.h"

void runPan(const UnitRun& run) {
    double* __restrict right = run.stack.row(run.unit.stackDepth - 1);
    double* __restrict left = run.stack.row(run.unit.stackDepth);
    for (uint32_t j = run.first; j < run.end; ++j) {
        right[j] *= 0.5;
        left[j] = right[j];
    }
}
