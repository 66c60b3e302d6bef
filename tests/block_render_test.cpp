// The render runs units over blocks and chains on separate threads; the result must be the
// sample-by-sample result to the bit, whatever the thread count and however many threads the
// system grants.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/render.h"
#include "engine/render_plan.h"
#include "tests/support/tied_song.h"

namespace {

constexpr uint32_t kComparedFrames = 40 * kSamplesPerTick;  // two and a half patterns

// The first frames as the plain sample loop gives them.
std::vector<float> sampleBySample(const TestSong& song, uint32_t frames) {
    auto engine = makeEngine(song.data());
    std::vector<float> output(2 * size_t{frames});
    for (uint32_t frame = 0; frame < frames; ++frame) runSample(*engine, frame, &output[2 * frame]);
    return output;
}

std::vector<float> rendered(const TestSong& song, RenderOptions options) {
    auto engine = makeEngine(song.data());
    std::vector<float> output(2 * size_t{options.frames});
    renderSong(*engine, output.data(), options);
    return output;
}

// Empty when both hold the same bits; otherwise the first frame that differs.
std::string firstDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size()) return "sizes differ";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::bit_cast<uint32_t>(actual[i]) != std::bit_cast<uint32_t>(expected[i])) {
            return "frame " + std::to_string(i / 2) + ": " + std::to_string(actual[i]) + " instead of " +
                   std::to_string(expected[i]);
        }
    }
    return {};
}

TEST(BlockRender, theTiedSongRunsOverBlocks) {
    TestSong song = tiedSong();
    auto engine = makeEngine(song.data());
    RenderPlan plan = planRender(*engine);
    EXPECT_FALSE(plan.lockstep);
    EXPECT_EQ(plan.groups, (std::vector<std::vector<int>>{{0, 1}, {2, 3, 4}, {5}, {6}, {7}, {8}, {9}, {10}}));
    EXPECT_EQ(plan.sampleMajorUnits[0], 2);  // through the Store read one sample later
}

// The Oscillators that take the waveform of the one before them: in the tied song instrument
// 3's gate pair; in the tune instrument 4's, whose gains instruments 8 and 9 feed, and
// instrument 10's pair, which nothing feeds. Not instrument 6's three of the same bytes,
// whose detune Stores feed, nor instrument 3's, which run sample by sample; nor any in a
// plain sample loop.
std::vector<int> twinSlots(const SongData& song, int record, bool blocks) {
    auto engine = makeEngine(song);
    if (blocks) prepareBlocks(*engine, planRender(*engine));
    std::vector<int> slots;
    const ChainRange& chain = engine->chains[record];
    for (int i = chain.begin; i < chain.end; ++i) {
        if (engine->units[i].twinOf) {
            EXPECT_EQ(engine->units[i].twinOf, &engine->units[i - 1]);
            slots.push_back(engine->units[i].slotIndex);
        }
    }
    return slots;
}

TEST(BlockRender, findsTwinOscillators) {
    TestSong song = tiedSong();
    EXPECT_EQ(twinSlots(song.data(), 3, true), std::vector<int>{3});
    EXPECT_EQ(twinSlots(song.data(), 3, false), std::vector<int>{});
    for (int record = 0; record < kInstrumentCount; ++record) {
        std::vector<int> expected = record == 4 ? std::vector<int>{11} : record == 10 ? std::vector<int>{2} : std::vector<int>{};
        EXPECT_EQ(twinSlots(pelloquinSong(), record, true), expected) << "record " << record;
    }
}

TEST(BlockRender, givesTheSampleBySampleResultForEveryThreadCount) {
    TestSong song = tiedSong();
    std::vector<float> expected = sampleBySample(song, kComparedFrames);
    // 16 threads leave some to spare: the costliest block parts are then cut in two.
    for (unsigned threads : {1u, 4u, 16u}) {
        EXPECT_EQ(firstDifference(rendered(song, {.threads = threads, .frames = kComparedFrames}), expected), "")
            << threads << " threads";
    }
}

// Starts threads as std::thread does until `granted` have started, then refuses as a system
// out of threads does.
struct StingySystem {
    unsigned granted;
    unsigned asked = 0;

    ThreadStarter starter() {
        return [this](std::function<void()> body) {
            if (++asked > granted) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
    }
};

// Where the system refuses threads, the render goes on with those it got (none: on the
// calling thread alone) and gives the same frames. A schedule made for the threads asked for
// would leave steps to workers that never started, and the render would never end.
TEST(BlockRender, rendersWithTheThreadsTheSystemGrants) {
    TestSong song = tiedSong();
    std::vector<float> expected = sampleBySample(song, kComparedFrames);
    for (unsigned granted : {0u, 1u, 3u}) {
        StingySystem system{granted};
        RenderOptions options{.threads = 16, .frames = kComparedFrames, .startThread = system.starter()};
        EXPECT_EQ(firstDifference(rendered(song, options), expected), "") << granted << " threads granted";
        EXPECT_EQ(system.asked, granted + 1) << "it asks until the first refusal, then stops";
    }
}

TEST(BlockRender, oneThreadStartsNone) {
    TestSong song = tiedSong();
    StingySystem system{0};
    rendered(song, {.threads = 1, .frames = kBlockFrames, .startThread = system.starter()});
    EXPECT_EQ(system.asked, 0u);
}

// A render of a few frames stops at the last of them, also inside a block.
TEST(BlockRender, rendersJustTheFramesAskedFor) {
    TestSong song = tiedSong();
    constexpr uint32_t kFrames = 3 * kBlockFrames + 5;
    const float kUnwritten = std::bit_cast<float>(0x7FC0BEEFu);
    auto engine = makeEngine(song.data());
    std::vector<float> output(2 * size_t{kFrames + kBlockFrames}, kUnwritten);
    renderSong(*engine, output.data(), {.threads = 4, .frames = kFrames});
    std::vector<float> written(output.begin(), output.begin() + 2 * kFrames);
    EXPECT_EQ(firstDifference(written, sampleBySample(song, kFrames)), "");
    for (size_t i = 2 * kFrames; i < output.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(output[i]), 0x7FC0BEEFu) << "written behind the last frame, value " << i;
    }
}

}  // namespace
