// The Oscillator: its pitch and phase, the waveforms, the gate smoothing, the shared
// waveshaper and the shared noise generator.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/chain.h"
#include "song/timing.h"
#include "tests/support/float_bits.h"
#include "tests/support/unit_rig.h"
#include "units/units.h"
#include "units/oscillator.h"

namespace {

constexpr int kPhase = OscillatorSlot::kPhase;
constexpr int kTransposeMod = OscillatorSlot::kTransposeMod;
constexpr int kDetuneMod = OscillatorSlot::kDetuneMod;
constexpr int kGateLevel = OscillatorSlot::kGateLevel;
constexpr int kGainMod = OscillatorSlot::kGainMod;

// Byte 4 is the break phase, or the high half of the gate pattern.
struct OscillatorBytes {
    uint8_t transpose = 64;
    uint8_t detune = 64;
    uint8_t phaseOffset = 0;
    uint8_t gateLow = 0;
    uint8_t breakPhase = 0;
    uint8_t shapeAmount = 64;  // only clamps
    uint8_t gain = 128;        // 1.0
    uint8_t flags = kOscSine;
};

TestUnit oscillator(const OscillatorBytes& b) {
    return {kOscillator,
            {b.transpose, b.detune, b.phaseOffset, b.gateLow, b.breakPhase, b.shapeAmount, b.gain,
             b.flags}};
}

// An Oscillator alone in record 0, its slot clear as after a note-on.
struct OscillatorRig : UnitRig {
    OscillatorRig(const OscillatorBytes& bytes, int note) : UnitRig(oscillator(bytes)) {
        voice().note.setI(note);
    }
    double run() { return top(UnitRig::run()); }
    float phase() { return slot().f(kPhase); }
};

float firstPhase(const OscillatorBytes& bytes, int note, float transposeMod = 0.0f,
                 float detuneMod = 0.0f) {
    OscillatorRig rig(bytes, note);
    rig.slot().setF(kTransposeMod, transposeMod);
    rig.slot().setF(kDetuneMod, detuneMod);
    rig.run();
    return rig.phase();
}

TEST(Oscillator, Note81StoresItsIncrementAsTheFirstPhase) {
    // The increment is 0.009977321882277474 cycles per sample; the phase keeps it as float32.
    EXPECT_TRUE(sameBits(firstPhase({}, 81), 0.009977322071790695f));
}

TEST(Oscillator, WaveformReadsThePhaseUnrounded) {
    // A rising saw (2q - 1) on the first run of note 81: the phase is the increment as the
    // sum with 1.0 leaves it, with more bits than the float32 that is stored.
    constexpr double kIncrement = 0.009977321882277474;
    const double phase = (kIncrement + 1.0) - 1.0;
    ASSERT_NE(bitsOf(static_cast<double>(static_cast<float>(phase))), bitsOf(phase));
    OscillatorRig rig({.breakPhase = 128, .flags = kOscTriangle}, 81);
    EXPECT_TRUE(sameBits(rig.run(), 2 * phase - 1));
}

TEST(Oscillator, NotesAreTunedToTheirFrequencies) {
    const struct {
        int note;
        double hertz;
    } cases[] = {{81, 439.9999}, {69, 220.0}, {57, 110.0}};
    for (const auto& c : cases) {
        double hertz = double{kSampleRate} * firstPhase({}, c.note);
        EXPECT_NEAR(hertz, c.hertz, 0.001) << "note " << c.note;
    }
}

TEST(Oscillator, LowFrequencyModeLeavesTheNoteOut) {
    for (int note : {81, 20}) {
        SCOPED_TRACE(testing::Message() << "note " << note);
        EXPECT_TRUE(sameBits(firstPhase({.flags = kOscSine | kOscLowFrequency}, note),
                             0.00006651590229012072f));
    }
}

TEST(Oscillator, PitchOffsetsMoveTheNoteBySemitones) {
    // Each offset gives exactly the phase of the plain note it amounts to.
    struct Case {
        const char* offset;
        OscillatorBytes bytes;
        int note;
        float transposeMod;
        float detuneMod;
        int plainNote;
        float plainDetuneMod;
    };
    const Case cases[] = {
        {"transpose byte 52: -12", {.transpose = 52}, 81, 0.0f, 0.0f, 69, 0.0f},
        {"transpose byte 76: +12", {.transpose = 76}, 57, 0.0f, 0.0f, 69, 0.0f},
        {"transposeMod 0.25: +32", {}, 49, 0.25f, 0.0f, 81, 0.0f},
        {"detune byte 0: -1", {.detune = 0}, 81, 0.0f, 0.0f, 80, 0.0f},
        {"detune byte 128: +1", {.detune = 128}, 81, 0.0f, 0.0f, 82, 0.0f},
        {"detune byte 72: +0.125", {.detune = 72}, 81, 0.0f, 0.0f, 81, 0.125f},
        {"detuneMod 2: +2", {}, 79, 0.0f, 2.0f, 81, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_TRUE(sameBits(firstPhase(c.bytes, c.note, c.transposeMod, c.detuneMod),
                             firstPhase({}, c.plainNote, 0.0f, c.plainDetuneMod)));
    }
}

// A pitch so low that the increment is far below the phase's resolution: the phase set by
// hand is the phase the waveform sees.
constexpr float kStandstill = -2000.0f;  // detuneMod, in semitones

TEST(Oscillator, WaveformValuesAtAGivenPhase) {
    struct Case {
        const char* waveform;
        OscillatorBytes bytes;
        float phase;
        double value;
    };
    const Case cases[] = {
        {"sine", {.flags = kOscSine}, 0.0f, 0.0},
        {"sine", {.flags = kOscSine}, 0.25f, 1.0},
        {"pulse, break 0.5", {.breakPhase = 64, .flags = kOscPulse}, 0.25f, 1.0},
        {"pulse, break 0.5", {.breakPhase = 64, .flags = kOscPulse}, 0.5f, 1.0},
        {"pulse, break 0.5", {.breakPhase = 64, .flags = kOscPulse}, 0.5f + 0x1p-24f, -1.0},
        {"pulse, break 0.5", {.breakPhase = 64, .flags = kOscPulse}, 0.75f, -1.0},
        {"pulse, offset half a cycle",
         {.phaseOffset = 64, .breakPhase = 64, .flags = kOscPulse}, 0.25f, -1.0},
        {"pulse, offset a whole cycle",
         {.phaseOffset = 128, .breakPhase = 64, .flags = kOscPulse}, 0.25f, 1.0},
        {"triangle, break 0.5", {.breakPhase = 64, .flags = kOscTriangle}, 0.0f, -1.0},
        {"triangle, break 0.5", {.breakPhase = 64, .flags = kOscTriangle}, 0.25f, 0.0},
        {"triangle, break 0.5", {.breakPhase = 64, .flags = kOscTriangle}, 0.5f, 1.0},
        {"triangle, break 0.5", {.breakPhase = 64, .flags = kOscTriangle}, 0.75f, 0.0},
        {"falling saw, break 0", {.breakPhase = 0, .flags = kOscTriangle}, 0.0f, 1.0},
        {"falling saw, break 0", {.breakPhase = 0, .flags = kOscTriangle}, 0.25f, 0.5},
        {"rising saw, break 1", {.breakPhase = 128, .flags = kOscTriangle}, 0.25f, -0.5},
        // The waveshaper passes through (0.5, amount).
        {"triangle 0.5, amount 0.25",
         {.breakPhase = 64, .shapeAmount = 32, .flags = kOscTriangle}, 0.625f, 0.25},
        {"triangle 0.5, amount 0.75",
         {.breakPhase = 64, .shapeAmount = 96, .flags = kOscTriangle}, 0.625f, 0.75},
        {"triangle 0.5, gain 0.5",
         {.breakPhase = 64, .gain = 64, .flags = kOscTriangle}, 0.625f, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.waveform << " at phase " << c.phase);
        OscillatorBytes bytes = c.bytes;
        bytes.flags |= kOscLowFrequency;
        OscillatorRig rig(bytes, 60);
        rig.slot().setF(kDetuneMod, kStandstill);
        rig.slot().setF(kPhase, c.phase);
        EXPECT_TRUE(sameBits(rig.run(), c.value));
        EXPECT_TRUE(sameBits(rig.phase(), c.phase));
    }
}

TEST(Oscillator, GateStepIsThePhaseRoundedToSixteenthsTiesToEven) {
    // From a cleared gateLevel a set step gives 1/256 and a clear one 0.
    struct Case {
        float phase;
        unsigned pattern;
        double value;
    };
    const Case cases[] = {
        {1 / 32.0f, 0x0001, 0.00390625},   // 0.5 steps: step 0
        {1 / 32.0f, 0x0002, 0.0},
        {3 / 32.0f, 0x0004, 0.00390625},   // 1.5 steps: step 2
        {5 / 32.0f, 0x0004, 0.00390625},   // 2.5 steps: step 2
        {5 / 32.0f, 0x0008, 0.0},
        {8 / 16.0f, 0x0100, 0.00390625},   // step 8: the lowest bit of byte 4
        {15 / 16.0f, 0x8000, 0.00390625},  // step 15: the highest bit of byte 4
        {31 / 32.0f, 0x0001, 0.00390625},  // 15.5 steps: step 16, that is 0
        {31 / 32.0f, 0x8000, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase << ", pattern 0x" << std::hex
                                        << c.pattern);
        OscillatorRig rig({.gateLow = static_cast<uint8_t>(c.pattern),
                           .breakPhase = static_cast<uint8_t>(c.pattern >> 8),
                           .flags = kOscGate | kOscLowFrequency},
                          60);
        rig.slot().setF(kDetuneMod, kStandstill);
        rig.slot().setF(kPhase, c.phase);
        EXPECT_TRUE(sameBits(rig.run(), c.value));
        EXPECT_TRUE(sameBits(rig.slot().f(kGateLevel), static_cast<float>(c.value)));
    }
}

TEST(Oscillator, GateLevelApproachesAnOpenGateBy255Over256) {
    OscillatorRig rig({.gateLow = 0xFF, .breakPhase = 0xFF, .flags = kOscGate}, 60);
    const float levels[] = {0.00390625f, 0.0077972412109375f, 0.011673033237457275f};
    for (float level : levels) {
        EXPECT_TRUE(sameBits(rig.run(), static_cast<double>(level)));
        EXPECT_TRUE(sameBits(rig.slot().f(kGateLevel), level));
    }
}

TEST(Oscillator, GainModWrittenByAGlobalStoreScalesAZeroGain) {
    // Record 1 writes its note / 128 into the gainMod of record 0's Oscillator.
    constexpr uint8_t kGainModOffset = 8 + 4 * kGainMod;  // record 0, slot 0, field 7
    TestSong song({{oscillator({.breakPhase = 64, .gain = 0, .flags = kOscPulse}), kPop},
                   atDepth(1, globalStoreAt(kGainModOffset))});
    auto engine = makeCheckedEngine(song);
    engine->record(0).note.setI(60);
    engine->record(1).note.setI(64);
    runChain(*engine, 1);
    EXPECT_TRUE(sameBits(engine->record(0).slots[0].f(kGainMod), 0.5f));
    EXPECT_TRUE(sameBits(top(runUnitAt(*engine, 0, 0)), 0.5));  // pulse 1.0 * (0 + 0.5)
}

TEST(Oscillator, SilentVoiceIsFrozenAndPushesZero) {
    for (uint8_t flags : {kOscSine, kOscGate, kOscNoise}) {
        SCOPED_TRACE(testing::Message() << "flags " << int{flags});
        OscillatorRig rig({.gateLow = 0xFF, .flags = flags}, 0);
        rig.slot().setF(kPhase, 0.3f);
        rig.slot().setF(kGateLevel, 0.2f);
        EXPECT_TRUE(sameBits(rig.run(), 0.0));
        EXPECT_TRUE(sameBits(rig.phase(), 0.3f));
        EXPECT_TRUE(sameBits(rig.slot().f(kGateLevel), 0.2f));
        EXPECT_EQ(rig.engine->noiseState, 1);
    }
}

TEST(Waveshape, WorkedExamples) {
    struct Case {
        double x;
        double amount;
        double shaped;
    };
    const Case cases[] = {
        {0.25, 0.75, 0.5},  // k = 2
        {-0.25, 0.75, -0.5},
        {0.75, 0.25, 0.5},
        {0.5, 0.25, 0.25},
        {0.5, 0.078125, 0.078125},  // the smallest and largest amounts of the tune
        {0.5, 0.99609375, 0.99609375},
        {1.5, 0.5, 1.0},  // amount 0.5 only clamps
        {std::numeric_limits<double>::quiet_NaN(), 0.5, 1.0},
        {-1.5, 0.5, -1.0},
        {std::numeric_limits<double>::quiet_NaN(), 0.75, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << ", amount " << c.amount);
        EXPECT_TRUE(sameBits(waveshape(c.x, c.amount), c.shaped));
    }
}

// Two values side by side (the noise Oscillator's loop over a block) give each lane the
// bits of the value shaped alone: clamped, a NaN, -0, the edges and just inside them, for
// curves of every sign and none.
TEST(Waveshape, twoValuesSideBySideAreEachShapedAsAlone) {
    const double values[] = {0.25, -0.25, 1.0, -1.0, std::nextafter(1.0, 0.0), std::nextafter(-1.0, 0.0), 1.5, -1.5,
                             0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             -0.000007453840225934982};
    for (double amount : {0.5, 0.75, 0.25, 0.078125, 0.99609375}) {
        double curve = waveshapeCurve(amount);
        for (double a : values) {
            for (double b : values) {
                SCOPED_TRACE(testing::Message() << "amount " << amount << ", values " << a << " and " << b);
                DoublePair shaped = waveshapeWithCurve(DoublePair{a, b}, curve);
                EXPECT_TRUE(sameBits(shaped[0], waveshapeWithCurve(a, curve)));
                EXPECT_TRUE(sameBits(shaped[1], waveshapeWithCurve(b, curve)));
            }
        }
    }
}

// The first three draws from the program's start state.
constexpr double kFirstNoise[] = {-0.000007453840225934982, -0.11931362049654126,
                                  0.1468767118640244};

TEST(Noise, FirstDrawsFromTheStartState) {
    int32_t state = 1;
    for (double value : kFirstNoise) EXPECT_TRUE(sameBits(nextNoise(state), value));
}

TEST(Noise, OnlySoundingVoicesDrawAndTheyDrawInRecordOrder) {
    // Two noise Oscillators in records 0 and 1 of a fresh engine (state 1).
    TestUnit noise = oscillator({.flags = kOscNoise});
    TestSong song({{noise, kPop}, {noise, kPop}});

    auto bothSounding = makeCheckedEngine(song);
    bothSounding->record(0).note.setI(60);
    bothSounding->record(1).note.setI(60);
    EXPECT_TRUE(sameBits(top(runUnitAt(*bothSounding, 0, 0)), kFirstNoise[0]));
    EXPECT_TRUE(sameBits(top(runUnitAt(*bothSounding, 1, 0)), kFirstNoise[1]));
    EXPECT_TRUE(sameBits(top(runUnitAt(*bothSounding, 0, 0)), kFirstNoise[2]));

    auto firstSilent = makeCheckedEngine(song);
    firstSilent->record(1).note.setI(60);
    EXPECT_TRUE(sameBits(top(runUnitAt(*firstSilent, 0, 0)), 0.0));
    EXPECT_TRUE(sameBits(top(runUnitAt(*firstSilent, 1, 0)), kFirstNoise[0]));
}

}  // namespace
