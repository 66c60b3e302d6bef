// Out: takes the stereo pair off the stack into the voice's OutputBlock, scaled by the main
// and the aux send.
#include "units/units.h"

namespace {

constexpr int kMainGain = 0;
constexpr int kAuxGain = 1;

}  // namespace

void runOut(const UnitRun& run) {
    int left = run.unit.stackDepth - 1;
    int right = left - 1;
    double aux = run.unit.param[kAuxGain];
    double main = run.unit.param[kMainGain];
    for (uint32_t j = run.first; j < run.end; ++j) {
        OutputBlock block;
        block.auxLeft.setF(static_cast<float>(aux * run.stack.row(left)[j]));
        block.auxRight.setF(static_cast<float>(aux * run.stack.row(right)[j]));
        block.mainLeft.setF(static_cast<float>(main * run.stack.row(left)[j]));
        block.mainRight.setF(static_cast<float>(main * run.stack.row(right)[j]));
        run.voice.output = block;
        // The global chain reads every sample's OutputBlock, also when it runs later.
        if (run.outputs) run.outputs[j] = block;
    }
}
