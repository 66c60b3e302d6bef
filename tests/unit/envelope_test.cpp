// The Envelope: its stages, the rounding of its level and its gain modulation.

#include <gtest/gtest.h>

#include "engine/chain.h"
#include "engine/render.h"
#include "tests/support/float_bits.h"
#include "tests/support/unit_rig.h"
#include "units/envelope.h"
#include "units/units.h"

namespace {

// Runs an Envelope sample by sample and compares its output and stored level bit for bit, so an
// error in the last place, or a zero of the wrong sign, fails a test. Stage, level and gain
// modulation live in the voice's slot and carry over from run to run; a test either starts from a
// fresh slot or writes a stage and level there to begin midway. The voice's note and release count
// steer the unit from outside. Most tests run the unit alone, while those about the end of a note
// go through runInstrument.
constexpr int kStage = EnvelopeSlot::kStage;
constexpr int kLevel = EnvelopeSlot::kLevel;
constexpr int kGainMod = EnvelopeSlot::kGainMod;

constexpr int kSoundingNote = 60;

// Byte settings, named so that a test states only those it depends on. A time byte b gives a step
// of 2^(-24 * b/128) per run: 0 covers the full range at once, 16 gives 1/8, 32 gives 1/64.
// Sustain level and gain are b/128, so the default gain of 128 leaves the output equal to the
// level.
struct EnvelopeBytes {
    uint8_t attack = 0;
    uint8_t decay = 0;
    uint8_t sustainLevel = 0;
    uint8_t release = 0;
    uint8_t gain = 128;
};

TestUnit envelope(const EnvelopeBytes& b) {
    // The unit takes its bytes by position, so this order must match the Envelope's parameter
    // order.
    return {kEnvelope, {b.attack, b.decay, b.sustainLevel, b.release, b.gain}};
}

// An Envelope alone in a sounding voice.
struct EnvelopeRig : UnitRig {
    explicit EnvelopeRig(const EnvelopeBytes& bytes) : UnitRig(envelope(bytes)) {
        // A note of 0 means a silent voice, in which the Envelope would push 0 and not advance.
        voice().note.setI(kSoundingNote);
    }
    double run() { return top(UnitRig::run()); }
    int stage() { return slot().fields[kStage].i(); }
    float level() { return slot().f(kLevel); }
};

TEST(Envelope, AttackByteZeroReachesFullLevelInTheFirstRun) {
    struct Case {
        uint8_t gain;
        float gainMod;
        double output;  // 1.0 * (gain + gainMod)
    };
    const Case cases[] = {
        {100, 0.0f, 0.78125},
        {100, 0.25f, 1.03125},
        {100, -1.0f, -0.21875},  // a modulation can turn the output negative
        {0, 0.5f, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gain byte " << int{c.gain} << ", gainMod "
                                        << c.gainMod);
        // A new rig for each case, because the level and stage left by one run would carry into
        // the next case.
        EnvelopeRig rig({.attack = 0, .gain = c.gain});
        rig.slot().setF(kGainMod, c.gainMod);
        EXPECT_TRUE(sameBits(rig.run(), c.output));
        EXPECT_TRUE(sameBits(rig.level(), 1.0f));
        EXPECT_EQ(rig.stage(), kStageDecay);
    }
}

TEST(Envelope, AttackByte32RisesBySixtyFourthsAndEndsExactlyAtOne) {
    EnvelopeRig rig({.attack = 32, .gain = 100});  // rate 1/64, gain 0.78125
    for (int run = 1; run <= 64; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        double output = rig.run();
        // Multiples of 1/64 up to 1 are exact in float32, so 64 additions gather no rounding error
        // and the last lands on 1 itself.
        EXPECT_TRUE(sameBits(rig.level(), static_cast<float>(run / 64.0)));
        EXPECT_TRUE(sameBits(output, run / 64.0 * 0.78125));
        EXPECT_EQ(rig.stage(), run < 64 ? kStageAttack : kStageDecay);
    }
}

TEST(Envelope, LevelIsStoredAsFloat32AndPushedUnrounded) {
    // Attack byte 100: a rate of 2^(-24 * 100/128) = 2^-18.75 = 2^-19 * 2^(1/4), which no
    // float32 holds; here correctly rounded to double, worked out apart from any exp2.
    const double rate = 0x1.306fe0a31b715p-19;
    const float stored = static_cast<float>(rate);
    // If the rate fitted a float32, the rounded and unrounded values would agree and the checks
    // below could not tell them apart.
    ASSERT_NE(bitsOf(static_cast<double>(stored)), bitsOf(rate));
    EnvelopeRig rig({.attack = 100, .gain = 128});
    EXPECT_TRUE(sameBits(rig.run(), rate));
    EXPECT_TRUE(sameBits(rig.level(), stored));
    // The next run starts from the stored level.
    EXPECT_TRUE(sameBits(rig.run(), stored + rate));
    EXPECT_TRUE(sameBits(rig.level(), static_cast<float>(stored + rate)));
}

TEST(Envelope, DecayLandingExactlyOnSustainLevelEntersSustainInThatRun) {
    // Full level at once, then down by 1/8 to 0.5.
    EnvelopeRig rig({.attack = 0, .decay = 16, .sustainLevel = 64, .gain = 128});
    // Run 1 is the attack; runs 2 to 5 each take off 1/8, and run 5 both reaches 0.5 and changes
    // the stage.
    const float levels[] = {1.0f, 0.875f, 0.75f, 0.625f, 0.5f, 0.5f, 0.5f};
    const int stages[] = {kStageDecay,   kStageDecay,   kStageDecay,  kStageDecay,
                          kStageSustain, kStageSustain, kStageSustain};
    for (int run = 0; run < 7; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run + 1);
        EXPECT_TRUE(sameBits(rig.run(), static_cast<double>(levels[run])));
        EXPECT_TRUE(sameBits(rig.level(), levels[run]));
        EXPECT_EQ(rig.stage(), stages[run]);
    }
}

TEST(Envelope, SustainLevelAboveOneIsReachedByTheFirstDecayRun) {
    EnvelopeRig rig({.attack = 0, .decay = 16, .sustainLevel = 160, .gain = 64});  // 1.25
    // This run is the attack and ends at 1.0. The next would step down to 0.875, which is already
    // below 1.25, so the level is set to the sustain level, upwards.
    rig.run();
    EXPECT_TRUE(sameBits(rig.run(), 1.25 * 0.5));
    EXPECT_TRUE(sameBits(rig.level(), 1.25f));
    EXPECT_EQ(rig.stage(), kStageSustain);
}

TEST(Envelope, SustainPushesTheStoredLevelTimesTheModulatedGain) {
    EnvelopeRig rig({.attack = 0, .decay = 64, .sustainLevel = 64, .gain = 100});
    // Writing the stage and level directly skips the attack and decay, so their bytes play no part
    // here.
    rig.slot().fields[kStage].setI(kStageSustain);
    rig.slot().setF(kLevel, 0.5f);
    rig.slot().setF(kGainMod, 0.25f);
    for (int run = 0; run < 3; ++run) {
        EXPECT_TRUE(sameBits(rig.run(), 0.515625));  // 0.5 * (0.78125 + 0.25)
        EXPECT_TRUE(sameBits(rig.level(), 0.5f));
        EXPECT_EQ(rig.stage(), kStageSustain);
    }
}

TEST(Envelope, SustainLevelZeroHoldsSilenceWithoutEndingTheNote) {
    // The voice-finished check looks for the finished stage, not for a level of 0.
    UnitRig rig(envelope({.attack = 0, .decay = 0, .sustainLevel = 0, .gain = 128}));
    rig.voice().note.setI(kSoundingNote);
    // Sample 1 reaches full level, sample 2 decays by 1 to 0 and enters sustain, and the other
    // eight give the voice-finished check the chance to end the note wrongly.
    for (int sample = 0; sample < 10; ++sample) runInstrument(*rig.engine, 0);
    EXPECT_EQ(rig.slot().fields[kStage].i(), kStageSustain);
    EXPECT_TRUE(sameBits(rig.slot().f(kLevel), 0.0f));
    EXPECT_EQ(rig.voice().note.i(), kSoundingNote);
}

TEST(Envelope, ReleaseReachingExactlyZeroFinishesInThatRun) {
    EnvelopeRig rig({.release = 16, .gain = 128});  // down by 1/8 per run
    rig.slot().fields[kStage].setI(kStageSustain);
    rig.slot().setF(kLevel, 0.5f);
    // A release count other than 0 takes the Envelope out of sustain on its next run.
    rig.voice().releaseCount.setI(1);
    const float levels[] = {0.375f, 0.25f, 0.125f, 0.0f};
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run + 1);
        EXPECT_TRUE(sameBits(rig.run(), static_cast<double>(levels[run])));
        EXPECT_TRUE(sameBits(rig.level(), levels[run]));
        // Run 4 goes from 0.125 to exactly 0, which already counts as finished; no further run is
        // needed to get below it.
        EXPECT_EQ(rig.stage(), run < 3 ? kStageRelease : kStageFinished);
    }
}

TEST(Envelope, ReleaseDuringTheAttackStartsFromTheLevelReached) {
    EnvelopeRig rig({.attack = 32, .release = 64, .gain = 128});  // release rate 1/4096
    // Three steps of 1/64 leave the level at 3/64, or 192/4096, with the attack still under way.
    for (int run = 0; run < 3; ++run) rig.run();
    // Any count that is not 0 releases, and the stage becomes exactly the release stage.
    rig.voice().releaseCount.setI(1000);
    EXPECT_TRUE(sameBits(rig.run(), 191.0 / 4096));  // 3/64 - 1/4096
    EXPECT_TRUE(sameBits(rig.level(), 191.0f / 4096));
    EXPECT_EQ(rig.stage(), kStageRelease);
}

TEST(Envelope, FinishedEnvelopeLaterInTheChainStaysFinishedWhileTheNoteSounds) {
    // The first Envelope releases slowly and keeps the note; the second finishes at once.
    TestSong song({{envelope({.release = 128, .gain = 128}),
                    envelope({.attack = 0, .release = 0, .gain = 128}), kPop, kPop}});
    auto engine = makeCheckedEngine(song);
    VoiceRecord& voice = engine->record(0);
    voice.note.setI(kSoundingNote);
    voice.slots[0].setF(kLevel, 1.0f);
    voice.releaseCount.setI(1);
    for (int sample = 0; sample < 5; ++sample) {
        SCOPED_TRACE(testing::Message() << "sample " << sample);
        SignalStack first = runUnitAt(*engine, 0, 0);
        // The first unit's output is placed on the stack beneath, as it would lie when the chain
        // runs whole.
        SignalStack second = runUnitAt(*engine, 0, 1, {top(first)});
        EXPECT_TRUE(sameBits(top(second), 0.0));
        EXPECT_EQ(voice.slots[1].fields[kStage].i(), kStageFinished);
        EXPECT_TRUE(sameBits(voice.slots[1].f(kLevel), 0.0f));
    }
    // Only the first Envelope of a chain ends the note.
    runInstrument(*engine, 0);
    EXPECT_EQ(voice.slots[0].fields[kStage].i(), kStageRelease);
    EXPECT_EQ(voice.note.i(), kSoundingNote);
}

TEST(Envelope, StoringItsOutputIntoItsOwnGainModFeedsTheNextSample) {
    // A Store behind the Envelope writes the output into the Envelope's gainMod (field 2 of
    // slot 0), so each sample's output is level * (gain + the previous sample's output).
    TestSong song({{envelope({.attack = 32, .gain = 64}), {kStore, {128, kGainMod}}, kPop}});
    auto engine = makeCheckedEngine(song);
    VoiceRecord& voice = engine->record(0);
    voice.note.setI(kSoundingNote);
    float previous = 0.0f;
    for (int sample = 1; sample <= 4; ++sample) {
        SCOPED_TRACE(testing::Message() << "sample " << sample);
        runChain(*engine, 0);
        // The Envelope reads its gainMod before the Store overwrites it, hence the previous
        // output. Sample 1 gives 1/64 * 0.5 = 0.0078125, sample 2 gives 2/64 * 0.5078125 =
        // 0.015869140625. The cast matches the float32 field, whose rounded value is what the next
        // sample reads.
        float output = static_cast<float>(sample / 64.0 * (0.5 + previous));
        EXPECT_TRUE(sameBits(voice.slots[0].f(kGainMod), output));
        previous = output;
    }
}

TEST(Envelope, SilentVoiceIsFrozenAndPushesZero) {
    EnvelopeRig rig({.attack = 32, .decay = 16, .sustainLevel = 64, .release = 16, .gain = 128});
    rig.voice().note.setI(0);
    // Both the pending release and the decay stage would move the level if the voice were
    // sounding, so an unchanged slot shows that the note is checked before either.
    rig.voice().releaseCount.setI(3);
    rig.slot().fields[kStage].setI(kStageDecay);
    rig.slot().setF(kLevel, 0.3f);
    EXPECT_TRUE(sameBits(rig.run(), 0.0));
    EXPECT_EQ(rig.stage(), kStageDecay);
    EXPECT_TRUE(sameBits(rig.level(), 0.3f));
}

}  // namespace
