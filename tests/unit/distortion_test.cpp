// The Distortion: waveshaping with a sample-and-hold countdown.
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/chain.h"
#include "tests/support/float_bits.h"
#include "tests/support/unit_rig.h"
#include "units/distortion.h"
#include "units/units.h"

namespace {

constexpr int kHeld = DistortionSlot::kHeld;
constexpr int kCountdown = DistortionSlot::kCountdown;
constexpr int kDriveMod = DistortionSlot::kDriveMod;

constexpr uint8_t kDrive = 96;  // amount 0.75: outputs that do not fit a float32
constexpr double kAmount = 0.75;

// A Distortion on record 0's stack in a sounding voice, from a cleared slot.
struct DistortionRig : UnitRig {
    DistortionRig(uint8_t drive, uint8_t refreshRate)
        : UnitRig({kDistortion, {drive, refreshRate}}, 1) {
        voice().note.setI(60);
    }
    double run(double x) { return top(UnitRig::run({x})); }
    float countdown() { return slot().f(kCountdown); }
};

// A different input for every sample, so that a held output shows.
double input(int sample) { return 0.05 * sample - 0.43; }

TEST(Distortion, RefreshRateDecidesWhichSamplesCompute) {
    constexpr int kSamples = 17;
    struct Case {
        uint8_t refreshRate;
        std::set<int> computing;       // samples after the note-on, from 1
        std::vector<float> countdowns;  // after each sample: it falls by R² while holding
    };
    const Case cases[] = {
        {128, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, std::vector<float>(kSamples, 0.0f)},
        // R² = 0.25: a countdown that reaches exactly 0.0 computes, so the first interval is
        // three samples and every later one four.
        {64, {1, 4, 8, 12, 16},
         {0.75f, 0.5f, 0.25f, 1.0f, 0.75f, 0.5f, 0.25f, 1.0f, 0.75f, 0.5f, 0.25f, 1.0f, 0.75f, 0.5f, 0.25f, 1.0f, 0.75f}},
        {0, {1}, std::vector<float>(kSamples, 1.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "refreshRate byte " << int{c.refreshRate});
        DistortionRig rig(kDrive, c.refreshRate);
        float held = 0.0f;
        for (int sample = 1; sample <= kSamples; ++sample) {
            SCOPED_TRACE(testing::Message() << "sample " << sample);
            double output = rig.run(input(sample));
            if (c.computing.count(sample)) {
                double shaped = waveshape(input(sample), kAmount);
                EXPECT_TRUE(sameBits(output, shaped));  // unrounded
                held = static_cast<float>(shaped);
                ASSERT_NE(bitsOf(static_cast<double>(held)), bitsOf(shaped))
                    << "an input whose shaped value fits a float32 cannot tell held from new";
            } else {
                EXPECT_TRUE(sameBits(output, static_cast<double>(held)));  // as stored
            }
            EXPECT_TRUE(sameBits(rig.slot().f(kHeld), held));
            EXPECT_TRUE(sameBits(rig.countdown(), c.countdowns[sample - 1]));
        }
    }
}

TEST(Distortion, DriveModTakesEffectAtTheNextComputingSample) {
    DistortionRig rig(kDrive, 64);
    rig.run(input(1));
    rig.slot().setF(kDriveMod, 0.125f);
    const float held = static_cast<float>(waveshape(input(1), kAmount));
    EXPECT_TRUE(sameBits(rig.run(input(2)), static_cast<double>(held)));
    EXPECT_TRUE(sameBits(rig.run(input(3)), static_cast<double>(held)));
    EXPECT_TRUE(sameBits(rig.run(input(4)), waveshape(input(4), kAmount + 0.125)));
    EXPECT_TRUE(sameBits(rig.slot().f(kDriveMod), 0.125f));  // an input, never written
}

TEST(Distortion, SilentVoicePassesItsInputThroughAndKeepsItsState) {
    DistortionRig rig(kDrive, 128);
    rig.voice().note.setI(0);
    rig.slot().setF(kHeld, 0.6f);
    rig.slot().setF(kCountdown, -0.5f);
    EXPECT_TRUE(sameBits(rig.run(0.1), 0.1));
    EXPECT_TRUE(sameBits(rig.slot().f(kHeld), 0.6f));
    EXPECT_TRUE(sameBits(rig.countdown(), -0.5f));
}

}  // namespace
