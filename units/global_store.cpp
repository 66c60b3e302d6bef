// GlobalStore: writes a scaled copy of the top into a cell of any voice record, by which one
// instrument modulates another.
#include "units/units.h"

// A silent voice leaves the target as it was. The top stays on the stack.
void runGlobalStore(const UnitRun& run) {
    const PreparedUnit& unit = run.unit;
    const double* __restrict top = run.stack.row(unit.stackDepth - 1);
    float modAmount = unit.param[0];
    float* __restrict values = run.wiring.feedValues[run.set];
    if (!values) {
        // As for Store: nothing reads the cell between the samples of one run, so the last
        // sounding sample's write is the one that counts.
        for (uint32_t j = run.end; j-- > run.first;) {
            if (run.header[j].note != 0) {
                unit.target->setF(modulationValue(modAmount, top[j]));
                break;
            }
        }
        return;
    }
    // The reader's feed: every sample's value, and whether it was written.
    uint8_t* __restrict written = run.wiring.feedWritten[run.set];
    for (uint32_t j = run.first; j < run.end; ++j) {
        bool sounding = run.header[j].note != 0;
        values[j + 1] = sounding ? modulationValue(modAmount, top[j]) : 0.0f;
        if (written) written[j + 1] = sounding;
    }
}
