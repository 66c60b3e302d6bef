// The Delay: feedback lines, the dry share, the DC blocker, and how units own their lines.
#include <gtest/gtest.h>

#include "engine/chain.h"
#include "tests/support/float_bits.h"
#include "tests/support/unit_rig.h"

namespace {

constexpr double kDcPole = 0.99609375;
constexpr int kEchoIndex = 18;  // the tune's table: 7,516 samples
constexpr int kEchoLength = 7516;

struct DelayBytes {
    uint8_t pregain = 128;
    uint8_t dry = 0;
    uint8_t feedback = 0;
    uint8_t damping = 0;
    uint8_t delayIndex = kEchoIndex;
    uint8_t lineCount = 1;
};

TestUnit delay(const DelayBytes& b) {
    return {kDelay, {b.pregain, b.dry, b.feedback, b.damping, b.delayIndex, b.lineCount}};
}

// A Delay on record 0's stack.
struct DelayRig : UnitRig {
    DelayRig(const DelayBytes& bytes, int note, std::vector<uint16_t> delayTimes = {})
        : UnitRig(delay(bytes), 1, std::move(delayTimes)) {
        voice().note.setI(note);
    }
    double run(double x) { return top(UnitRig::run({x})); }
};

TEST(Delay, ImpulseComesBackAfterTheLineLengthThenTheDcBlockerDecays) {
    // A Delay works the same in a silent voice.
    for (int note : {60, 0}) {
        SCOPED_TRACE(testing::Message() << "note " << note);
        DelayRig rig({}, note);
        const DelayLine& line = rig.engine->delayLines[0];
        EXPECT_TRUE(sameBits(rig.run(1.0), 0.0));
        for (int sample = 1; sample < kEchoLength; ++sample) {
            ASSERT_TRUE(sameBits(rig.run(0.0), 0.0)) << "sample " << sample;
        }
        EXPECT_EQ(line.writeIndex, 0);  // wrapped from L - 1
        EXPECT_TRUE(sameBits(rig.run(0.0), 1.0));
        EXPECT_EQ(line.writeIndex, 1);
        EXPECT_TRUE(sameBits(rig.run(0.0), -0.00390625));
        double previous = rig.run(0.0);
        EXPECT_TRUE(sameBits(previous, -0.0038909912109375));
        // Each output is the previous one, as stored, times the pole.
        for (int sample = 0; sample < 100; ++sample) {
            double output = rig.run(0.0);
            ASSERT_TRUE(sameBits(output, static_cast<float>(previous) * kDcPole));
            previous = output;
        }
    }
}

TEST(Delay, ConstantInputIsRemovedByTheDcBlocker) {
    DelayRig rig({.pregain = 0, .dry = 128}, 60);
    // 0.5 times the pole to the power n, exact while it fits a float32 ...
    for (double expected : {0.5, 0.498046875, 0.49610137939453125, 16581375 / 33554432.0}) {
        EXPECT_TRUE(sameBits(rig.run(0.5), expected));
    }
    // ... and from then on the stored output times the pole.
    double previous = 16581375 / 33554432.0;
    for (int sample = 0; sample < 100; ++sample) {
        double output = rig.run(0.5);
        ASSERT_TRUE(sameBits(output, static_cast<float>(previous) * kDcPole));
        previous = output;
    }
}

TEST(Delay, WithoutFeedbackALineDelaysThePregainSquared) {
    // A line of 5 samples; the first output after the impulse, before the DC blocker has any
    // history, is the value read.
    const struct {
        uint8_t pregain;
        double echo;
    } cases[] = {{128, 1.0}, {64, 0.25}, {192, 2.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pregain byte " << int{c.pregain});
        DelayRig rig({.pregain = c.pregain, .delayIndex = 0}, 60, {5});
        rig.run(1.0);
        for (int sample = 1; sample < 5; ++sample) rig.run(0.0);
        EXPECT_TRUE(sameBits(rig.run(0.0), c.echo));
        EXPECT_TRUE(sameBits(rig.engine->delayLines[0].ring[0], 0.0f));  // nothing fed back
    }
}

TEST(Delay, FeedbackWritesTheDampedValueBackAndTheRawValueOut) {
    // The low-pass gives s = r * (1 - damping) + damping * dampState, which becomes the new
    // dampState; s * feedback, from s unrounded, goes back into the ring; the output takes r.
    constexpr double kDamping33 = 33 / 128.0;
    const double inexact = 0.1f * (1 - kDamping33) + kDamping33 * 0.3f;  // no float32
    const struct {
        uint8_t feedback;
        uint8_t damping;
        float read;
        float dampState;
        float damped;
        float written;
    } cases[] = {
        {128, 0, 0.5f, 0.0f, 0.5f, 0.5f},  // undamped: the value read
        {64, 0, 0.5f, 0.0f, 0.5f, 0.25f},
        {128, 64, 0.5f, 0.0f, 0.25f, 0.25f},  // half of the value read ...
        {128, 64, 0.5f, 0.5f, 0.5f, 0.5f},    // ... and half of the old state
        {96, 32, 0.5f, 0.25f, 0.4375f, 0.328125f},
        {96, 33, 0.1f, 0.3f, static_cast<float>(inexact), static_cast<float>(inexact * 0.75)},
    };
    // The last case tells the unrounded s from the stored dampState.
    ASSERT_NE(bitsOf(static_cast<float>(inexact * 0.75)),
              bitsOf(static_cast<float>(static_cast<float>(inexact) * 0.75)));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "feedback byte " << int{c.feedback}
                                        << ", damping byte " << int{c.damping});
        DelayRig rig({.pregain = 0, .feedback = c.feedback, .damping = c.damping, .delayIndex = 0},
                     60, {5});
        DelayLine& line = rig.engine->delayLines[0];
        line.ring[0] = c.read;
        line.dampState = c.dampState;
        // No dry share and no DC-blocker history: the output is the value read.
        EXPECT_TRUE(sameBits(rig.run(0.0), static_cast<double>(c.read)));
        EXPECT_TRUE(sameBits(line.dampState, c.damped));
        EXPECT_TRUE(sameBits(line.ring[0], c.written));
    }
}

TEST(Delay, OutputKeepsTheSumUnroundedAndTheDcBlockerStoresItRounded) {
    DelayRig rig({.pregain = 0, .dry = 96}, 60);
    const double acc = 0.1 * 0.75;
    EXPECT_TRUE(sameBits(rig.run(0.1), acc));  // no DC-blocker history yet
    const DelayLine& tail = rig.engine->delayLines[1];
    EXPECT_TRUE(sameBits(tail.dcPrevInput, static_cast<float>(acc)));
    EXPECT_TRUE(sameBits(tail.dcPrevOutput, static_cast<float>(acc)));
    // Next: the stored output times the pole, less the stored input, plus the new sum.
    const double next = 0.3 * 0.75;
    EXPECT_TRUE(sameBits(rig.run(0.3), (static_cast<float>(acc) * kDcPole -
                                        static_cast<float>(acc)) + next));
}

TEST(Delay, TwoUnitsInARowKeepToTheirOwnLinesAndDcBlockers) {
    // Short lines: A has one of 5 samples, B two of 3 and 7. In one chain A's DC blocker sits
    // in the header of B's first line; each must behave as it does alone.
    const std::vector<uint16_t> lengths = {5, 3, 7};
    const TestUnit a = delay({.pregain = 128, .dry = 64, .feedback = 96, .damping = 32,
                              .delayIndex = 0, .lineCount = 1});
    const TestUnit b = delay({.pregain = 96, .dry = 32, .feedback = 112, .damping = 64,
                              .delayIndex = 1, .lineCount = 2});
    TestSong both({{kPushNote, a, b, kPop}}, lengths);
    TestSong aAlone({{kPushNote, a, kPop}}, lengths);
    TestSong bAlone({{kPushNote, b, kPop}}, lengths);
    auto together = makeCheckedEngine(both);
    auto first = makeCheckedEngine(aAlone);
    auto second = makeCheckedEngine(bAlone);
    ASSERT_EQ(together->delayLines.size(), 4u);  // A's line, B's two, B's tail

    for (int sample = 0; sample < 60; ++sample) {
        SCOPED_TRACE(testing::Message() << "sample " << sample);
        double x = sample % 9 == 0 ? 1.0 : 0.1 * (sample % 4) - 0.15;
        double yA = top(runUnitAt(*together, 0, 1, {x}));
        double yB = top(runUnitAt(*together, 0, 2, {yA}));
        ASSERT_TRUE(sameBits(yA, top(runUnitAt(*first, 0, 1, {x}))));
        ASSERT_TRUE(sameBits(yB, top(runUnitAt(*second, 0, 1, {yA}))));
        EXPECT_TRUE(sameBits(together->delayLines[1].dcPrevOutput, static_cast<float>(yA)));
        EXPECT_TRUE(sameBits(together->delayLines[3].dcPrevOutput, static_cast<float>(yB)));
    }
}

}  // namespace
