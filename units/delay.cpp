// Delay: a bank of feedback comb filters with damping, a dry share and a DC blocker.
#include <algorithm>

#include "units/units.h"

namespace {

// Parameters.
constexpr int kPregain = 0;
constexpr int kDry = 1;
constexpr int kFeedback = 2;
constexpr int kDamping = 3;

constexpr double kDcBlockerPole = 0.99609375;  // 255/256

// A unit's lines and DC blocker, with their state held in locals while the unit runs over a
// block: kept in the records, every sample would wait on its own stores. Lines is the
// unit's line count when the loop is made for one count (its state then stays in
// registers), or 0 for any count.
template <int Lines>
struct DelayBank {
    static constexpr int kCapacity = Lines ? Lines : kMaxDelayTimes;

    const PreparedUnit& unit;
    int lineCount;
    double pregain;
    double dry;
    double damping;
    double feedback;
    float* ring[kCapacity];
    int32_t writeIndex[kCapacity];
    // float32, as in the records: the rounding belongs to the arithmetic (a rounded double
    // could be merged with its neighbour into one store without it).
    float dampState[kCapacity];
    float dcPrevInput;
    float dcPrevOutput;

    explicit DelayBank(const PreparedUnit& delay)
        : unit(delay),
          lineCount(Lines ? Lines : delay.lineCount),
          pregain(delay.param[kPregain]),
          dry(delay.param[kDry]),
          damping(delay.param[kDamping]),
          feedback(delay.param[kFeedback]),
          dcPrevInput(delay.tail->dcPrevInput),
          dcPrevOutput(delay.tail->dcPrevOutput) {
        for (int k = 0; k < lineCount; ++k) {
            ring[k] = delay.lines[k].ring;
            writeIndex[k] = delay.lines[k].writeIndex;
            dampState[k] = delay.lines[k].dampState;
        }
    }

    void storeInto(const PreparedUnit& delay) const {
        for (int k = 0; k < lineCount; ++k) {
            delay.lines[k].writeIndex = writeIndex[k];
            delay.lines[k].dampState = dampState[k];
        }
        delay.tail->dcPrevInput = dcPrevInput;
        delay.tail->dcPrevOutput = dcPrevOutput;
    }

    // Samples that can run before some line's write index must wrap around.
    uint32_t samplesBeforeWrap() const {
        uint32_t samples = unit.lineLength[0] - writeIndex[0];
        for (int k = 1; k < lineCount; ++k) {
            samples = std::min<uint32_t>(samples, unit.lineLength[k] - writeIndex[k]);
        }
        return samples;
    }

    // One sample: x through the lines and the DC blocker. Line k reads and writes
    // ring[k][writeIndex[k] + offset]; the caller keeps that below the line's length.
    double sample(double x, uint32_t offset) {
        double acc = x * dry;
        double in = (x * pregain) * pregain;
        for (int k = 0; k < lineCount; ++k) {
            float& cell = ring[k][writeIndex[k] + offset];
            double r = cell;
            acc += r;  // the raw value goes to the output, the damped one back into the ring
            double s = r * (1 - damping) + damping * dampState[k];
            dampState[k] = static_cast<float>(s);
            cell = static_cast<float>(s * feedback + in);
        }
        double t = dcPrevOutput * kDcBlockerPole - dcPrevInput;
        dcPrevInput = static_cast<float>(acc);
        double y = t + acc;
        dcPrevOutput = static_cast<float>(y);
        return y;
    }

    // Moves every write index on by `samples`, wrapping a line that reached its length.
    void advance(uint32_t samples) {
        for (int k = 0; k < lineCount; ++k) {
            writeIndex[k] += samples;
            if (writeIndex[k] >= unit.lineLength[k]) writeIndex[k] = 0;
        }
    }

    // Samples [first, end) of a row, in stretches in which no line wraps: the loop inside
    // a stretch has no wrap test.
    void run(double* top, uint32_t first, uint32_t end) {
        for (uint32_t j = first; j < end;) {
            uint32_t stretch = std::min(end - j, samplesBeforeWrap());
            for (uint32_t offset = 0; offset < stretch; ++offset) top[j + offset] = sample(top[j + offset], offset);
            advance(stretch);
            j += stretch;
        }
    }
};

// The reverberator's line count: its loop is made for it.
constexpr int kReverbLines = 8;

template <int Lines>
void runBank(const UnitRun& run) {
    DelayBank<Lines> bank(run.unit);
    bank.run(run.stack.row(run.unit.stackDepth - 1), run.first, run.end);
    bank.storeInto(run.unit);
}

}  // namespace

// Runs whether or not the voice is silent: echoes die away on their own.
void runDelay(const UnitRun& run) {
    switch (run.unit.lineCount) {
        case 1: runBank<1>(run); break;
        case kReverbLines: runBank<kReverbLines>(run); break;
        default: runBank<0>(run); break;
    }
}
