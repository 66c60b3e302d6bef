// Pan: makes a stereo pair of the mono value on top, half of it in each channel.
#include "units/units.h"

void runPan(const UnitRun& run) {
    int top = run.unit.stackDepth - 1;
    for (uint32_t j = run.first; j < run.end; ++j) {
        run.stack.row(top)[j] *= 0.5;
        run.stack.row(top + 1)[j] = run.stack.row(top)[j];
    }
}
