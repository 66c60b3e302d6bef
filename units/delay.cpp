// Delay: a bank of feedback comb filters with damping, a dry share and a DC blocker.
#include "units/units.h"

namespace {

// Parameters.
constexpr int kPregain = 0;
constexpr int kDry = 1;
constexpr int kFeedback = 2;
constexpr int kDamping = 3;

constexpr double kDcBlockerPole = 0.99609375;  // 255/256

}  // namespace

namespace {

// One sample: runs x through the unit's lines and its DC blocker.
double delaySample(const PreparedUnit& unit, double x) {
    double acc = x * unit.param[kDry];
    double in = (x * unit.param[kPregain]) * unit.param[kPregain];
    double damping = unit.param[kDamping];
    double feedback = unit.param[kFeedback];

    for (int k = 0; k < unit.lineCount; ++k) {
        DelayLine& line = unit.lines[k];
        double r = line.ring[line.writeIndex];
        acc += r;  // the raw value goes to the output, the damped one back into the ring
        double s = r * (1 - damping) + damping * line.dampState;
        line.dampState = static_cast<float>(s);
        line.ring[line.writeIndex] = static_cast<float>(s * feedback + in);
        if (++line.writeIndex >= unit.lineLength[k]) line.writeIndex = 0;
    }

    DelayLine& tail = *unit.tail;
    double t = tail.dcPrevOutput * kDcBlockerPole - tail.dcPrevInput;
    tail.dcPrevInput = static_cast<float>(acc);
    double y = t + acc;
    tail.dcPrevOutput = static_cast<float>(y);
    return y;
}

}  // namespace

// Runs whether or not the voice is silent: echoes die away on their own.
void runDelay(const UnitRun& run) {
    int top = run.unit.stackDepth - 1;
    for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(top)[j] = delaySample(run.unit, run.stack.row(top)[j]);
}
