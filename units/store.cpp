// Store: writes a scaled copy of the top into a field of the voice's own UnitSlots.
#include "units/sample_pairs.h"
#include "units/units.h"

// Writes also while its voice is silent. The top stays on the stack.
void runStore(const UnitRun& run) {
    if (run.wiring.fast.writesNothing) return;  // its reader takes the earlier Store's values
    const double* __restrict top = run.stack.row(run.unit.stackDepth - 1);
    float modAmount = run.unit.param[0];
    float* __restrict values = run.wiring.feedValues[run.set];
    if (!values) {
        // Nothing reads the cell between the samples of one run (a reader that would runs
        // over the block and takes a feed instead), so the last write is the one that counts.
        if (run.end > run.first) run.unit.target->setF(modulationValue(modAmount, top[run.end - 1]));
        return;
    }
    // modulationValue's scale, formed first as there.
    DoublePair scale = both(2 * static_cast<double>(modAmount) - 1);
    inPairs(
        run.first, run.end, [&](uint32_t j) { storePair(values + j + 1, toFloats(scale * loadPair(top + j))); },
        [&](uint32_t j) { values[j + 1] = modulationValue(modAmount, top[j]); });
    if (uint8_t* written = run.wiring.feedWritten[run.set]) {
        for (uint32_t j = run.first; j < run.end; ++j) written[j + 1] = 1;
    }
}
