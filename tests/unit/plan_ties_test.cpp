// Ties between chains that blocks cannot follow, which no song of the other tests has: two
// writers in two chains into one cell of a unit that runs over blocks (which of them the unit
// reads depends on the order within the sample), and two instruments that feed each other.
// The plan gives such a song to the plain sample loop, and the render is the loop's.
#include <gtest/gtest.h>

#include <vector>

#include "engine/blocks/render_plan.h"
#include "tests/support/block_songs.h"
#include "units/filter.h"
#include "units/oscillator.h"

namespace {

const TestUnit kSaw = oscillatorUnit(kOscTriangle, 0, 128);
const TestUnit kLowPass{kFilter, {40, 90, kFilterLowPass}};

TEST(PlanTies, thatBlocksCannotFollowRenderAsThePlainLoopDoes) {
    struct Case {
        const char* ties;
        TestChain chain0;  // instrument 0's, before its Pan and Out
        TestChain chain1;
    };
    const std::vector<Case> cases = {
        {"a Store and another instrument's GlobalStore into one Filter's frequency",
         {envelopeUnit(16, 64, 96, 40), kSaw, kMulPop, {kStore, {100, storeFieldIndex(4, FilterSlot::kFrequencyMod)}},
          kLowPass},
         {envelopeUnit(0, 40, 64, 0), kLfo, kMulPop, globalStore(0, 4, FilterSlot::kFrequencyMod), kPop}},
        {"each instrument's output into the other's Filter",
         {envelopeUnit(16, 64, 96, 40), kSaw, kMulPop, kLowPass, globalStore(1, 3, FilterSlot::kFrequencyMod)},
         {envelopeUnit(0, 40, 64, 0), kLfo, kMulPop, kLowPass, globalStore(0, 3, FilterSlot::kFrequencyMod), kPop}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ties);
        TestSong song = twoInstrumentSong(c.chain0, c.chain1);
        EXPECT_TRUE(planRender(*makeEngine(song.data())).lockstep) << "blocks cannot follow these ties";
        expectThePlainLoopsResult(song, 8 * kSamplesPerTick + 1, {1u, 2u, 16u});
    }
}

}  // namespace
