// Delay: a bank of feedback comb filters with damping, a dry share and a DC blocker.
#include <algorithm>

#include "units/sample_pairs.h"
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
// registers), or 0 for any count. An even count runs its lines two at a time.
template <int Lines>
struct DelayBank {
    static constexpr int kCapacity = Lines ? Lines : kMaxDelayTimes;
    static constexpr bool kPaired = Lines > 0 && Lines % 2 == 0;
    static constexpr int kPairs = kPaired ? Lines / 2 : 1;

    const PreparedUnit& unit;
    int lineCount;
    double pregain;
    double dry;
    double damping;
    double feedback;
    float* ring[kCapacity];
    int32_t writeIndex[kCapacity];
    float* cursor[kCapacity];  // ring[k] + writeIndex[k]: the cell of a stretch's first sample
    // float32, as in the records: the rounding belongs to the arithmetic (a rounded double
    // could be merged with its neighbour into one store without it). Paired lines keep
    // theirs in dampPairs.
    float dampState[kCapacity];
    FloatPair dampPairs[kPairs];
    float dcPrevInput;
    float dcPrevOutput;
    DoublePair keep;  // paired lines: 1 - damping, damping and feedback in both lanes
    DoublePair damp;
    DoublePair back;

    explicit DelayBank(const PreparedUnit& delay)
        : unit(delay),
          lineCount(Lines ? Lines : delay.lineCount),
          pregain(delay.param[kPregain]),
          dry(delay.param[kDry]),
          damping(delay.param[kDamping]),
          feedback(delay.param[kFeedback]),
          dcPrevInput(delay.tail->dcPrevInput),
          dcPrevOutput(delay.tail->dcPrevOutput),
          keep(both(1 - damping)),
          damp(both(damping)),
          back(both(feedback)) {
        for (int k = 0; k < lineCount; ++k) {
            ring[k] = delay.lines[k].ring;
            writeIndex[k] = delay.lines[k].writeIndex;
            dampState[k] = delay.lines[k].dampState;
            cursor[k] = ring[k] + writeIndex[k];
        }
        if constexpr (kPaired) {
            for (int p = 0; p < kPairs; ++p) dampPairs[p] = FloatPair{dampState[2 * p], dampState[2 * p + 1]};
        }
    }

    void storeInto(const PreparedUnit& delay) const {
        for (int k = 0; k < lineCount; ++k) {
            delay.lines[k].writeIndex = writeIndex[k];
            delay.lines[k].dampState = kPaired ? dampPairs[k / 2][k % 2] : dampState[k];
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
        if constexpr (kPaired) {
            acc = pairedLines(acc, in, offset);
        } else {
            for (int k = 0; k < lineCount; ++k) {
                float& cell = ring[k][writeIndex[k] + offset];
                double r = cell;
                acc += r;  // the raw value goes to the output, the damped one back into the ring
                double s = r * (1 - damping) + damping * dampState[k];
                dampState[k] = static_cast<float>(s);
                cell = static_cast<float>(s * feedback + in);
            }
        }
        double t = dcPrevOutput * kDcBlockerPole - dcPrevInput;
        dcPrevInput = static_cast<float>(acc);
        double y = t + acc;
        dcPrevOutput = static_cast<float>(y);
        return y;
    }

    // The lines of sample(), two at a time; the values read still join the sum one by one,
    // in line order.
    double pairedLines(double acc, double in, uint32_t offset) {
        const DoublePair input = both(in);
#pragma GCC unroll 16
        for (int p = 0; p < kPairs; ++p) {
            float& first = cursor[2 * p][offset];
            float& second = cursor[2 * p + 1][offset];
            double r0 = first;
            double r1 = second;
            acc += r0;
            acc += r1;
            DoublePair s = DoublePair{r0, r1} * keep + damp * __builtin_convertvector(dampPairs[p], DoublePair);
            dampPairs[p] = __builtin_convertvector(s, FloatPair);
            FloatPair written = __builtin_convertvector(s * back + input, FloatPair);
            first = written[0];
            second = written[1];
        }
        return acc;
    }

    // Moves every write index on by `samples`, wrapping a line that reached its length.
    void advance(uint32_t samples) {
        for (int k = 0; k < lineCount; ++k) {
            writeIndex[k] += samples;
            if (writeIndex[k] >= unit.lineLength[k]) writeIndex[k] = 0;
            cursor[k] = ring[k] + writeIndex[k];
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

// The two Delays of a stereo pair side by side: the unit's on the top row, its partner's on
// the row below (where the Swaps put it). Their samples do not depend on one another, so
// one loop lets the two banks' recurrences overlap.
template <int Lines>
void runStereoPair(const UnitRun& run) {
    DelayBank<Lines> left(run.unit);
    DelayBank<Lines> right(*run.wiring.stereoPartner);
    double* leftRow = run.stack.row(run.unit.stackDepth - 1);
    double* rightRow = run.stack.row(run.unit.stackDepth - 2);
    for (uint32_t j = run.first; j < run.end;) {
        uint32_t stretch = std::min({run.end - j, left.samplesBeforeWrap(), right.samplesBeforeWrap()});
        for (uint32_t offset = 0; offset < stretch; ++offset) {
            leftRow[j + offset] = left.sample(leftRow[j + offset], offset);
            rightRow[j + offset] = right.sample(rightRow[j + offset], offset);
        }
        left.advance(stretch);
        right.advance(stretch);
        j += stretch;
    }
    left.storeInto(run.unit);
    right.storeInto(*run.wiring.stereoPartner);
}

}  // namespace

// Runs whether or not the voice is silent: echoes die away on their own.
void runDelay(const UnitRun& run) {
    // One sample, as the plain sample loop runs it: the lines one after another, the way the
    // unit is defined, against which the loops over blocks are checked.
    if (run.end - run.first == 1) {
        runBank<0>(run);
        return;
    }
    bool pair = run.wiring.stereoPartner;
    switch (run.unit.lineCount) {
        case 1: pair ? runStereoPair<1>(run) : runBank<1>(run); break;
        case kReverbLines: pair ? runStereoPair<kReverbLines>(run) : runBank<kReverbLines>(run); break;
        default: pair ? runStereoPair<0>(run) : runBank<0>(run); break;
    }
}
