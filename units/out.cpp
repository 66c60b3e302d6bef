// Out: takes the stereo pair off the stack into the voice's OutputBlock, scaled by the main
// and the aux send.
#include <algorithm>

#include "units/units.h"

namespace {

constexpr int kMainGain = 0;
constexpr int kAuxGain = 1;

OutputBlock scaledPair(double main, double aux, double left, double right) {
    OutputBlock block;
    block.auxLeft.setF(static_cast<float>(aux * left));
    block.auxRight.setF(static_cast<float>(aux * right));
    block.mainLeft.setF(static_cast<float>(main * left));
    block.mainRight.setF(static_cast<float>(main * right));
    return block;
}

}  // namespace

// Every sample's block is independent of the others; the record keeps the last one.
void runOut(const UnitRun& run) {
    if (run.first == run.end) return;
    // Left out of the mix: +0.0 in every cell, which the mix's sums, begun at +0.0, pass
    // over as if the record were not there.
    if (run.wiring.outputMuted) {
        if (run.outputs) std::fill(run.outputs + run.first, run.outputs + run.end, OutputBlock{});
        run.voice.output = OutputBlock{};
        return;
    }
    const double* __restrict left = run.stack.row(run.unit.stackDepth - 1);
    const double* __restrict right = run.stack.row(run.unit.stackDepth - 2);
    double aux = run.unit.param[kAuxGain];
    double main = run.unit.param[kMainGain];
    // The global chain reads every sample's OutputBlock, also when it runs later.
    if (OutputBlock* __restrict outputs = run.outputs) {
        for (uint32_t j = run.first; j < run.end; ++j) outputs[j] = scaledPair(main, aux, left[j], right[j]);
    }
    uint32_t last = run.end - 1;
    run.voice.output = scaledPair(main, aux, left[last], right[last]);
}
