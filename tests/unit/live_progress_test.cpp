#include <gtest/gtest.h>

#include "app/live_player.h"
#include "song/timing.h"

namespace {

struct Progress {
    uint32_t frames;
    uint32_t percent;
};

// Truncating division of frames × 100 by the length of the tune; the product of the last
// frame and 100 still fits in 32 bits.
const Progress kCases[] = {
    {0, 0},
    {93'699, 0},  // 9,369,900 / 9,379,968
    {93'800, 1},  // the first frame that shows 1
    {4'689'984, 50},
    {kTotalFrames - 1, 99},
    {kTotalFrames, 100},
};

TEST(LiveProgress, percentOfFramesPlayed) {
    for (const Progress& c : kCases) {
        EXPECT_EQ(percentPlayed(c.frames), c.percent) << c.frames << " frames";
    }
}

}  // namespace
