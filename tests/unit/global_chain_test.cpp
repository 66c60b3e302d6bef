// The global chain in shapes the tune's does not take: a Store back into one of its own units,
// which makes every unit up to it run sample by sample at the start of the global step, and
// no units at all. The block render must give the plain loop's result, also with the global
// chain cut into parts (16 threads) and with the mix summed on the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/blocks/render_plan.h"
#include "tests/support/block_songs.h"
#include "units/filter.h"
#include "units/oscillator.h"
#include "units/units.h"

namespace {

// Instrument 0 a sine, instrument 1 a triangle that only runs; the global chain the test's.
TestSong songWithGlobalChain(const TestChain& global) {
    return twoInstrumentSong({envelopeUnit(16, 64, 96, 40), oscillatorUnit(kOscSine), kMulPop},
                             {envelopeUnit(0, 40, 64, 0), oscillatorUnit(kOscTriangle), kMulPop, kPop}, global);
}

TEST(GlobalChain, inShapesTheTunesLacksRendersAsThePlainLoopDoes) {
    struct Case {
        const char* shape;
        TestChain global;
        int sampleMajorUnits;  // what the plan must make of it
    };
    const TestUnit filter{kFilter, {40, 90, kFilterLowPass}};
    const std::vector<Case> cases = {
        // The main sum's right half filtered, the filter's output stored back into its own
        // frequency: the units through the Store run sample by sample, Out over the block.
        {"a Store back into its own Filter",
         {{kAccumulate, {kSelectMain}}, filter, store(128, 1, FilterSlot::kFrequencyMod), {kOut, {128, 0}}},
         3},
        // Nothing writes the global voice's output: every frame is silence.
        {"no units", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        TestSong song = songWithGlobalChain(c.global);
        auto engine = makeEngine(song.data());
        RenderPlan plan = planRender(*engine);
        ASSERT_FALSE(plan.lockstep) << "the song must render over blocks";
        ASSERT_EQ(plan.chains[kGlobalVoice].sampleMajorUnits, c.sampleMajorUnits);
        for (bool mixOnTheWay : {false, true}) {
            SCOPED_TRACE(mixOnTheWay ? "the mix summed on the way" : "the mix summed by the global chain");
            RenderOptions options;
            options.fastPaths.mixOnTheWay = mixOnTheWay;
            expectThePlainLoopsResult(song, 8 * kSamplesPerTick + 1, {1u, 2u, 3u, 16u}, options);
        }
    }
}

}  // namespace
