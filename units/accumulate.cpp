// Accumulate: the sum of the main or the aux pairs of the eleven instruments, as a pair.
#include "units/units.h"

// Each sample's sums are formed in record order, 0.0 + record 0 + record 1 + ... + record 10,
// as in a run of one sample; going record by record over the block lets the sums of
// neighbouring samples be formed side by side instead of one eleven-deep chain at a time.
void runAccumulate(const UnitRun& run) {
    bool main = run.unit.raw[0] == kSelectMain;
    Cell OutputBlock::*leftCell = main ? &OutputBlock::mainLeft : &OutputBlock::auxLeft;
    Cell OutputBlock::*rightCell = main ? &OutputBlock::mainRight : &OutputBlock::auxRight;
    double* __restrict right = run.stack.row(run.unit.stackDepth);
    double* __restrict left = run.stack.row(run.unit.stackDepth + 1);
    for (uint32_t j = run.first; j < run.end; ++j) {
        left[j] = 0.0;
        right[j] = 0.0;
    }
    for (int i = 0; i < kInstrumentCount; ++i) {
        for (uint32_t j = run.first; j < run.end; ++j) {
            const OutputBlock& block = run.mix.at(i, j);
            left[j] += (block.*leftCell).f();
            right[j] += (block.*rightCell).f();
        }
    }
}
