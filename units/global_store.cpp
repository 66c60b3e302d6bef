// GlobalStore: writes a scaled copy of the top into a cell of any voice record, by which one
// instrument modulates another.
#include "units/units.h"

// A silent voice leaves the target as it was. The top stays on the stack.
void runGlobalStore(const UnitRun& run) {
    int top = run.unit.stackDepth - 1;
    for (uint32_t j = run.first; j < run.end; ++j) {
        bool sounding = run.header[j].note != 0;
        writeTarget(run, j, sounding ? modulationValue(run.unit.param[0], run.stack.row(top)[j]) : 0.0f,
                    sounding);
    }
}
