// The Filter: the state-variable update, its rounding points and the output mix.
#include <gtest/gtest.h>

#include "engine/chain.h"
#include "tests/support/float_bits.h"
#include "tests/support/unit_rig.h"
#include "units/filter.h"

namespace {

constexpr uint8_t kLowPass = kFilterLowPass;
constexpr uint8_t kHighPass = kFilterHighPass;
constexpr uint8_t kBandPass = kFilterBandPass;
constexpr uint8_t kPeak = kFilterPeak;

constexpr int kLow = FilterSlot::kLow;
constexpr int kHigh = FilterSlot::kHigh;
constexpr int kBand = FilterSlot::kBand;
constexpr int kCoefficient = FilterSlot::kCoefficient;
constexpr int kFrequencyMod = FilterSlot::kFrequencyMod;

// A Filter on record 0's stack in a sounding voice.
struct FilterRig : UnitRig {
    FilterRig(uint8_t frequency, uint8_t damping, uint8_t flags)
        : UnitRig({kFilter, {frequency, damping, flags}}, 1) {
        voice().note.setI(60);
    }
    double run(double x) { return top(UnitRig::run({x})); }
    float field(int f) { return slot().f(f); }
};

// The output as the flags mix it, from the fields the update has just stored.
double mixOfStoredFields(uint8_t flags, float low, float high, float band) {
    double y = 0.0;
    if (flags & kLowPass) y += low;
    if (flags & kHighPass) y += high;
    if (flags & kBandPass) y += band;
    if (flags & kPeak) {
        y += low;
        y -= high;
    }
    return y;
}

// The update as the Filter's rules state it, kept apart from the unit: its own float32 fields,
// from a note-on, without modulation, and the output mixed from them.
struct FilterModel {
    double frequency;  // the parameters as decoded: byte / 128
    double damping;
    uint8_t flags;
    float low = 0.0f, high = 0.0f, band = 0.0f;

    double run(double x) {
        const double k = frequency * frequency;
        const float coefficient = static_cast<float>(k);
        const double l = k * band + low;
        const double h = (x - l) - damping * band;
        const double b = h * coefficient + band;
        low = static_cast<float>(l);
        high = static_cast<float>(h);
        band = static_cast<float>(b);
        return mixOfStoredFields(flags, low, high, band);
    }
};

TEST(Filter, FirstSampleAfterANoteOn) {
    // Coefficient 0.25 (frequency byte 64); the input has more bits than a float32 holds.
    constexpr double kX = 0.1;
    const float stored = static_cast<float>(kX);
    const float quarter = static_cast<float>(0.25 * kX);
    const struct {
        uint8_t flags;
        double output;
    } cases[] = {
        {kLowPass, 0.0},
        {kHighPass, stored},
        {kBandPass, quarter},
        {kPeak, -static_cast<double>(stored)},
        {kLowPass | kHighPass | kBandPass | kPeak, ((((0.0 + stored) + quarter) + 0.0) - stored)},
        {0, 0.0},  // no output, but the state advances all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int{c.flags});
        FilterRig rig(64, 32, c.flags);
        EXPECT_TRUE(sameBits(rig.run(kX), c.output));
        EXPECT_TRUE(sameBits(rig.field(kCoefficient), 0.25f));
        EXPECT_TRUE(sameBits(rig.field(kLow), 0.0f));
        EXPECT_TRUE(sameBits(rig.field(kHigh), stored));
        EXPECT_TRUE(sameBits(rig.field(kBand), quarter));
    }
}

TEST(Filter, OutputIsMixedFromTheStoredFieldsInFlagOrder) {
    // Later samples, where all three states are under way and none is exact: the unit's
    // fields and output against the model's, sample by sample.
    const double inputs[] = {0.1, -0.7, 0.33, 0.9, -0.05};
    for (uint8_t flags : {1, 2, 4, 8, 3, 5, 6, 7, 9, 12, 15}) {
        SCOPED_TRACE(testing::Message() << "flags " << int{flags});
        FilterRig rig(40, 20, flags);
        FilterModel model{40 / 128.0, 20 / 128.0, flags};
        for (double x : inputs) {
            SCOPED_TRACE(testing::Message() << "input " << x);
            EXPECT_TRUE(sameBits(rig.run(x), model.run(x)));
            EXPECT_TRUE(sameBits(rig.field(kLow), model.low));
            EXPECT_TRUE(sameBits(rig.field(kHigh), model.high));
            EXPECT_TRUE(sameBits(rig.field(kBand), model.band));
        }
    }
}

TEST(Filter, HighFlagBitsHaveNoEffect) {
    FilterRig plain(40, 20, kLowPass | kBandPass);
    FilterRig marked(40, 20, kLowPass | kBandPass | 0xF0);
    for (double x : {0.1, -0.7, 0.33}) EXPECT_TRUE(sameBits(marked.run(x), plain.run(x)));
}

TEST(Filter, FrequencyZeroFreezesLowAndBand) {
    FilterRig rig(0, 64, kHighPass);  // damping 0.5
    rig.slot().setF(kLow, 0.25f);
    rig.slot().setF(kBand, 0.5f);
    for (double x : {1.0, 0.3, -0.6}) {
        SCOPED_TRACE(testing::Message() << "input " << x);
        const float high = static_cast<float>((x - 0.25) - 0.5 * 0.5);
        EXPECT_TRUE(sameBits(rig.run(x), static_cast<double>(high)));
        EXPECT_TRUE(sameBits(rig.field(kHigh), high));
        EXPECT_TRUE(sameBits(rig.field(kCoefficient), 0.0f));
        EXPECT_TRUE(sameBits(rig.field(kLow), 0.25f));
        EXPECT_TRUE(sameBits(rig.field(kBand), 0.5f));
    }
}

TEST(Filter, ModulatedCoefficientIsUsedUnroundedForLowAndStoredForBand) {
    // frequency 0.5 + frequencyMod 0.1f: its square is not a float32. These state values and
    // this input make the two uses of it give different bits in both updates.
    constexpr float kMod = 0.1f;
    constexpr float kLow0 = 0.1f;
    constexpr float kBand0 = -0.2f;
    constexpr double kX = 0.5;
    constexpr double kDamping = 0.25;  // byte 32

    const double k = (0.5 + kMod) * (0.5 + kMod);
    const float coefficient = static_cast<float>(k);
    const double low = k * kBand0 + kLow0;
    const double high = (kX - low) - kDamping * kBand0;
    const float band = static_cast<float>(high * coefficient + kBand0);
    // Taking the coefficient the other way round in either update changes the result.
    const double lowFromStored = static_cast<double>(coefficient) * kBand0 + kLow0;
    ASSERT_NE(bitsOf(static_cast<float>(low)), bitsOf(static_cast<float>(lowFromStored)));
    ASSERT_NE(bitsOf(band), bitsOf(static_cast<float>(high * k + kBand0)));

    FilterRig rig(64, 32, kLowPass | kHighPass | kBandPass);
    rig.slot().setF(kFrequencyMod, kMod);
    rig.slot().setF(kLow, kLow0);
    rig.slot().setF(kBand, kBand0);
    double y = rig.run(kX);
    EXPECT_TRUE(sameBits(rig.field(kCoefficient), coefficient));
    EXPECT_TRUE(sameBits(rig.field(kLow), static_cast<float>(low)));
    EXPECT_TRUE(sameBits(rig.field(kHigh), static_cast<float>(high)));
    EXPECT_TRUE(sameBits(rig.field(kBand), band));
    EXPECT_TRUE(sameBits(y, mixOfStoredFields(kLowPass | kHighPass | kBandPass,
                                              static_cast<float>(low), static_cast<float>(high),
                                              band)));
    EXPECT_TRUE(sameBits(rig.field(kFrequencyMod), kMod));  // an input, never written
}

TEST(Filter, SilentVoicePassesItsInputThroughAndKeepsItsState) {
    FilterRig rig(64, 32, kLowPass);
    rig.voice().note.setI(0);
    const float state[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    for (int f = 0; f < 5; ++f) rig.slot().setF(f, state[f]);
    EXPECT_TRUE(sameBits(rig.run(0.1), 0.1));
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(sameBits(rig.field(f), state[f])) << "field " << f;
}

}  // namespace
