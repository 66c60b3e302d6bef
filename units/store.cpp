// Store: writes a scaled copy of the top into a field of the voice's own UnitSlots.
#include "units/units.h"

// Writes also while its voice is silent. The top stays on the stack.
void runStore(const UnitRun& run) {
    int top = run.unit.stackDepth - 1;
    for (uint32_t j = run.first; j < run.end; ++j) {
        writeTarget(run, j, modulationValue(run.unit.param[0], run.stack.row(top)[j]), true);
    }
}
