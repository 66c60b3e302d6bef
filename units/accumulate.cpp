// Accumulate: the sum of the main or the aux pairs of the eleven instruments, as a pair.
#include "units/units.h"

void runAccumulate(const UnitRun& run) {
    bool main = run.unit.raw[0] == kSelectMain;
    int push = run.unit.stackDepth;
    for (uint32_t j = run.first; j < run.end; ++j) {
        double left = 0.0;
        double right = 0.0;
        for (int i = 0; i < kInstrumentCount; ++i) {
            const OutputBlock& block = run.mix.at(i, j);
            left += (main ? block.mainLeft : block.auxLeft).f();
            right += (main ? block.mainRight : block.auxRight).f();
        }
        run.stack.row(push)[j] = right;
        run.stack.row(push + 1)[j] = left;
    }
}
