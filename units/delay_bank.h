// The Delay's loops over a block: a unit's lines and DC blocker with their state in locals,
// alone or as a stereo pair, its lines one at a time or in lanes of a vector. Included by
// units/delay.cpp, which builds them for every target, and by units/delay_avx2.cpp, which
// builds them again for CPUs with AVX2 (four lines a vector): the same source, so the same
// arithmetic. Everything here has internal linkage, so that each of the two files keeps its
// own build of it, and neither's code runs where the other's was meant to.
#pragma once

#include <type_traits>
#include <utility>

#include "units/sample_pairs.h"
#include "units/units.h"

namespace {

// Parameters.
constexpr int kPregain = 0;
constexpr int kDry = 1;
constexpr int kFeedback = 2;
constexpr int kDamping = 3;

constexpr double kDcBlockerPole = 0.99609375;  // 255/256

// The smaller count, here rather than std::min: no function that another file may build too.
inline uint32_t lesser(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A unit's lines and DC blocker, with their state held in locals while the unit runs over a
// block: kept in the records, every sample would wait on its own stores. Its loop is forced
// inline into the unit's loop function, or the locals would live in memory (GCC 12 stopped
// inlining run() when the file was built twice, and the echo's loop took 22 % more
// instructions). Lines is the
// unit's line count when the loop is made for one count (its state then stays in
// registers), or 0 for any count. A count that is a multiple of Lanes runs its lines that
// many at a time.
template <int Lines, int Lanes = 2>
struct DelayBank {
    // Lines side by side in one register, each lane one line's arithmetic: two in the
    // portable build, four where AVX2 runs (units/vector_path.h).
    using Doubles = typename VectorLanes<Lanes>::Doubles;
    using Floats = typename VectorLanes<Lanes>::Floats;
    static constexpr int kCapacity = Lines ? Lines : kMaxDelayTimes;
    static constexpr bool kInLanes = Lines > 0 && Lines % Lanes == 0;
    static constexpr int kGroups = kInLanes ? Lines / Lanes : 1;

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
    // could be merged with its neighbour into one store without it). Lines in lanes keep
    // theirs in dampLanes.
    float dampState[kCapacity];
    Floats dampLanes[kGroups];
    float dcPrevInput;
    float dcPrevOutput;
    Doubles keep;  // lines in lanes: 1 - damping, damping and feedback in every lane
    Doubles damp;
    Doubles back;

    explicit DelayBank(const PreparedUnit& delay)
        : unit(delay),
          lineCount(Lines ? Lines : delay.lineCount),
          pregain(delay.param[kPregain]),
          dry(delay.param[kDry]),
          damping(delay.param[kDamping]),
          feedback(delay.param[kFeedback]),
          dcPrevInput(delay.tail->dcPrevInput),
          dcPrevOutput(delay.tail->dcPrevOutput) {
        splat(keep, 1 - damping);
        splat(damp, damping);
        splat(back, feedback);
        for (int k = 0; k < lineCount; ++k) {
            ring[k] = delay.lines[k].ring;
            writeIndex[k] = delay.lines[k].writeIndex;
            dampState[k] = delay.lines[k].dampState;
            cursor[k] = ring[k] + writeIndex[k];
        }
        if constexpr (kInLanes) {
            for (int g = 0; g < kGroups; ++g) {
                for (int l = 0; l < Lanes; ++l) dampLanes[g][l] = dampState[Lanes * g + l];
            }
        }
    }

    void storeInto(const PreparedUnit& delay) const {
        for (int k = 0; k < lineCount; ++k) {
            delay.lines[k].writeIndex = writeIndex[k];
            delay.lines[k].dampState = kInLanes ? dampLanes[k / Lanes][k % Lanes] : dampState[k];
        }
        delay.tail->dcPrevInput = dcPrevInput;
        delay.tail->dcPrevOutput = dcPrevOutput;
    }

    // Samples that can run before some line's write index must wrap around.
    uint32_t samplesBeforeWrap() const {
        uint32_t samples = unit.lineLength[0] - writeIndex[0];
        for (int k = 1; k < lineCount; ++k) samples = lesser(samples, unit.lineLength[k] - writeIndex[k]);
        return samples;
    }

    // One sample: x through the lines and the DC blocker. Line k reads and writes
    // ring[k][writeIndex[k] + offset]; the caller keeps that below the line's length.
    [[gnu::always_inline]] double sample(double x, uint32_t offset) {
        double acc = x * dry;
        double in = (x * pregain) * pregain;
        if constexpr (kInLanes) {
            acc = linesInLanes(acc, in, offset);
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

    // The lines of sample(), Lanes at a time; the values read still join the sum one by
    // one, in line order.
    [[gnu::always_inline]] double linesInLanes(double acc, double in, uint32_t offset) {
        Doubles input;
        splat(input, in);
#pragma GCC unroll 16
        for (int g = 0; g < kGroups; ++g) {
            acc = lineGroup(acc, input, &cursor[Lanes * g], offset, dampLanes[g], std::make_index_sequence<Lanes>());
        }
        return acc;
    }

    // One group of lines: each lane's read, damping and write, as sample() does for a line.
    template <size_t... L>
    [[gnu::always_inline]] double lineGroup(double acc, const Doubles& input, float* const* cells, uint32_t offset,
                                            Floats& state, std::index_sequence<L...>) {
        Doubles r = __builtin_convertvector((Floats{cells[L][offset]...}), Doubles);
        ((acc += r[L]), ...);  // the raw values, in line order
        Doubles s = r * keep + damp * __builtin_convertvector(state, Doubles);
        state = __builtin_convertvector(s, Floats);
        Floats written = __builtin_convertvector(s * back + input, Floats);
        ((cells[L][offset] = written[L]), ...);
        return acc;
    }

    // A value in every lane, as it is (an addition to zero would turn -0 into +0).
    [[gnu::always_inline]] static void splat(Doubles& lanes, double value) {
        for (int l = 0; l < Lanes; ++l) lanes[l] = value;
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
    [[gnu::always_inline]] void run(double* top, uint32_t first, uint32_t end) {
        for (uint32_t j = first; j < end;) {
            uint32_t stretch = lesser(end - j, samplesBeforeWrap());
            for (uint32_t offset = 0; offset < stretch; ++offset) top[j + offset] = sample(top[j + offset], offset);
            advance(stretch);
            j += stretch;
        }
    }
};

// Lines a vector of the widest build holds (units/vector_path.h: four with AVX2).
constexpr int kWidestLanes = 4;

// The line counts that have a loop made for them, in which the bank's state stays in
// registers and lines that fill whole vectors run in lanes: one line (an echo), and one or two
// vectors of the widest build's lanes (the tune's reverberators have eight lines; more would
// not stay in the registers). Body is called with the count as a constant, or with 0 for any
// other count, which runs the loop made for any count: the same arithmetic.
template <typename Body>
[[gnu::always_inline]] inline void withLoopForLines(int lineCount, Body body) {
    switch (lineCount) {
        case 1: body(std::integral_constant<int, 1>{}); break;
        case kWidestLanes: body(std::integral_constant<int, kWidestLanes>{}); break;
        case 2 * kWidestLanes: body(std::integral_constant<int, 2 * kWidestLanes>{}); break;
        default: body(std::integral_constant<int, 0>{}); break;
    }
}

// Whether a line count fills whole vectors of the widest build's lanes.
inline bool fillsWidestLanes(int lineCount) { return lineCount > 0 && lineCount % kWidestLanes == 0; }

template <int Lines, int Lanes = 2>
void runBank(const UnitRun& run) {
    DelayBank<Lines, Lanes> bank(run.unit);
    bank.run(run.stack.row(run.unit.stackDepth - 1), run.first, run.end);
    bank.storeInto(run.unit);
}

// Two Delays side by side, each on its own row: their samples do not depend on one another,
// so one loop lets the two banks' recurrences overlap. The lines of either may wrap: the loop
// runs in stretches in which neither does.
template <int Lines, int Lanes = 2>
void runBanksTogether(const PreparedUnit& first, double* firstRow, const PreparedUnit& second, double* secondRow,
                      uint32_t begin, uint32_t end) {
    DelayBank<Lines, Lanes> one(first);
    DelayBank<Lines, Lanes> other(second);
    for (uint32_t j = begin; j < end;) {
        uint32_t stretch = lesser(end - j, lesser(one.samplesBeforeWrap(), other.samplesBeforeWrap()));
        for (uint32_t offset = 0; offset < stretch; ++offset) {
            firstRow[j + offset] = one.sample(firstRow[j + offset], offset);
            secondRow[j + offset] = other.sample(secondRow[j + offset], offset);
        }
        one.advance(stretch);
        other.advance(stretch);
        j += stretch;
    }
    one.storeInto(first);
    other.storeInto(second);
}

// The two Delays of a stereo pair: the unit's on the top row, its partner's on the row below
// (where the Swaps put it).
template <int Lines, int Lanes = 2>
void runStereoPair(const UnitRun& run) {
    runBanksTogether<Lines, Lanes>(run.unit, run.stack.row(run.unit.stackDepth - 1), *run.wiring.fast.stereoPartner,
                                   run.stack.row(run.unit.stackDepth - 2), run.first, run.end);
}

// One Delay of a stereo pair alone, for a render that runs the two on different workers: the
// first over its own row, or (second) its partner over the row below, where the Swaps would
// have put it. The two share no state: the partner's first line holds the first one's DC
// blocker, in fields of their own on a cache line of their own.
template <int Lines, int Lanes = 2>
void runPairHalf(const UnitRun& run, bool second) {
    const PreparedUnit& unit = second ? *run.wiring.fast.stereoPartner : run.unit;
    DelayBank<Lines, Lanes> bank(unit);
    bank.run(run.stack.row(run.unit.stackDepth - (second ? 2 : 1)), run.first, run.end);
    bank.storeInto(unit);
}

}  // namespace
