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

void runDelay(VoiceRecord&, PreparedUnit& unit, SignalStack& stack, Engine&) {
    double x = stack.top();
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
    stack.top() = y;
}
