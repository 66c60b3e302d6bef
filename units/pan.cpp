// Pan: makes a stereo pair of the mono value on top, half of it in each channel.
#include "units/units.h"

void runPan(const UnitRun& run) {
    int top = run.unit.stackDepth - 1;
    for (uint32_t j = run.first; j < run.end; ++j) {
        run.stack[j][top] *= 0.5;
        run.stack[j][top + 1] = run.stack[j][top];
    }
}
