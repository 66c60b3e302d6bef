// Pan: makes a stereo pair of the mono value on top, half of it in each channel.
#include "units/sample_pairs.h"
#include "units/units.h"

void runPan(const UnitRun& run) {
    double* __restrict right = run.stack.row(run.unit.stackDepth - 1);
    double* __restrict left = run.stack.row(run.unit.stackDepth);
    inPairs(
        run.first, run.end,
        [&](uint32_t j) {
            DoublePair half = loadPair(right + j) * 0.5;
            storePair(right + j, half);
            storePair(left + j, half);
        },
        [&](uint32_t j) {
            right[j] *= 0.5;
            left[j] = right[j];
        });
}
