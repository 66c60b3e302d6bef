// Delay: a bank of feedback comb filters with damping, a dry share and a DC blocker.
#include "units/units.h"

namespace {

// Parameters.
constexpr int kPregain = 0;
constexpr int kDry = 1;
constexpr int kFeedback = 2;
constexpr int kDamping = 3;

constexpr double kDcBlockerPole = 0.99609375;  // 255/256

// The state of a unit's lines and of its DC blocker, held in locals while the unit runs over
// a block: kept in the records, every sample would wait on its own stores.
struct DelayState {
    int32_t writeIndex[kMaxDelayTimes];
    float dampState[kMaxDelayTimes];
    float dcPrevInput;
    float dcPrevOutput;

    explicit DelayState(const PreparedUnit& unit) {
        for (int k = 0; k < unit.lineCount; ++k) {
            writeIndex[k] = unit.lines[k].writeIndex;
            dampState[k] = unit.lines[k].dampState;
        }
        dcPrevInput = unit.tail->dcPrevInput;
        dcPrevOutput = unit.tail->dcPrevOutput;
    }

    void storeInto(const PreparedUnit& unit) const {
        for (int k = 0; k < unit.lineCount; ++k) {
            unit.lines[k].writeIndex = writeIndex[k];
            unit.lines[k].dampState = dampState[k];
        }
        unit.tail->dcPrevInput = dcPrevInput;
        unit.tail->dcPrevOutput = dcPrevOutput;
    }
};

// One sample: runs x through the unit's lines and its DC blocker.
double delaySample(const PreparedUnit& unit, DelayState& state, double x) {
    double acc = x * unit.param[kDry];
    double in = (x * unit.param[kPregain]) * unit.param[kPregain];
    double damping = unit.param[kDamping];
    double feedback = unit.param[kFeedback];

    for (int k = 0; k < unit.lineCount; ++k) {
        float* ring = unit.lines[k].ring;
        int32_t& writeIndex = state.writeIndex[k];
        double r = ring[writeIndex];
        acc += r;  // the raw value goes to the output, the damped one back into the ring
        double s = r * (1 - damping) + damping * state.dampState[k];
        state.dampState[k] = static_cast<float>(s);
        ring[writeIndex] = static_cast<float>(s * feedback + in);
        if (++writeIndex >= unit.lineLength[k]) writeIndex = 0;
    }

    double t = state.dcPrevOutput * kDcBlockerPole - state.dcPrevInput;
    state.dcPrevInput = static_cast<float>(acc);
    double y = t + acc;
    state.dcPrevOutput = static_cast<float>(y);
    return y;
}

}  // namespace

// Runs whether or not the voice is silent: echoes die away on their own.
void runDelay(const UnitRun& run) {
    double* top = run.stack.row(run.unit.stackDepth - 1);
    DelayState state(run.unit);
    for (uint32_t j = run.first; j < run.end; ++j) top[j] = delaySample(run.unit, state, top[j]);
    state.storeInto(run.unit);
}
