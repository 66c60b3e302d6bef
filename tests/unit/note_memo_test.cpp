// The note-segment memo: which units it may replay, and that a render that replays repeated
// notes gives the plain sample loop's frames and records to the bit, also when segments
// differ only in their release tick or their length, and when a small memory makes it drop
// kept segments.
#include "engine/blocks/memo_plan.h"
#include "engine/render_options.h"

#include <gtest/gtest.h>

#include <bit>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include "engine/chain.h"
#include "engine/render.h"
#include "engine/blocks/render_plan.h"
#include "tests/support/conformance.h"
#include "tests/support/deadline.h"
#include "tests/support/plain_loop.h"
#include "tests/support/planned.h"
#include "tests/support/sha256.h"
#include "tests/support/test_song.h"
#include "units/distortion.h"
#include "units/filter.h"
#include "units/oscillator.h"
#include "units/stack_op.h"
#include "engine/blocks/render_profile.h"

namespace {

const TestUnit kPanUnit{kPan, {}};
const TestUnit kEcho{kDelay, {64, 128, 64, 64, 0, 1}};
const TestUnit kOutUnit{kOut, {100, 60}};

TestUnit envelope(uint8_t release) { return {kEnvelope, {0, 60, 64, release, 128}}; }
TestUnit sine(uint8_t transpose) { return {kOscillator, {transpose, 64, 0, 0, 64, 64, 128, kOscSine}}; }
TestUnit noise() { return {kOscillator, {64, 64, 0, 0, 64, 64, 128, kOscNoise}}; }

constexpr int kFilterFrequencyMod = FilterSlot::kFrequencyMod;
constexpr int kOscillatorTransposeMod = OscillatorSlot::kTransposeMod;

// The whole prefixes: one thread cuts none (the notes stages).
std::vector<int> memoUnitsOf(const SongData& song) {
    Planned p = planned(song, {.threads = 1});
    std::vector<int> units;
    for (const ChainFastPaths& chain : p.fast.chains) units.push_back(chain.memoUnits);
    return units;
}

TEST(NoteMemoUnits, theTunesPrefixesEndAtTheFirstUnitWithOutsideInput) {
    // 0, 3, 6 and 10 at their Delay; 1 at its Pan; 2, 5 and 7 at a noise Oscillator; 4 at the
    // Oscillator whose gain instrument 8 writes; 8 and 9 at their GlobalStore; not the
    // global chain, which has no note-ons.
    EXPECT_EQ(memoUnitsOf(pelloquinSong()),
              (std::vector<int>{9, 8, 8, 9, 10, 1, 18, 4, 5, 2, 5, 0}));
}

TEST(NoteMemoUnits, endWhereTheSongDataSays) {
    struct Case {
        const char* what;
        std::vector<TestChain> chains;
        std::vector<int> expected;  // records 0 and 1
    };
    const Case cases[] = {
        {"end at a Delay", {{envelope(40), sine(64), kMulPop, kEcho, kPanUnit, kOutUnit}}, {3, 0}},
        {"end at a Pan", {{envelope(40), sine(64), kMulPop, kPanUnit, kOutUnit}}, {3, 0}},
        {"end at a noise Oscillator", {{envelope(40), noise(), kMulPop, kPanUnit, kOutUnit}}, {1, 0}},
        // Record 1 writes into record 0's Filter: record 0's prefix ends before it.
        {"end before a slot another chain writes",
         {{envelope(40), sine(64), {kFilter, {40, 90, 1}}, kMulPop, kPanUnit, kOutUnit},
          {envelope(40), sine(64), globalStore(0, 2, kFilterFrequencyMod), kPop, kPop}},
         {2, 2}},
        // A Store past the Delay into the Oscillator: the units up to it run sample by
        // sample, and a memo would end among them.
        {"give none when they would end among the units run sample by sample",
         {{envelope(40), sine(64), kEcho, store(70, 1, kOscillatorTransposeMod), kPanUnit, kOutUnit}},
         {0, 0}},
        // A Store back into the prefix from within it: the prefix runs sample by sample.
        {"keep a Store back into the prefix",
         {{envelope(40), sine(64), store(70, 1, kOscillatorTransposeMod), kEcho, kPanUnit, kOutUnit}},
         {3, 0}},
    };
    for (const Case& c : cases) {
        std::vector<TestChain> chains = c.chains;
        chains.resize(kVoiceCount);
        chains[kGlobalVoice] = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};
        TestSong song(chains);
        std::vector<int> units = memoUnitsOf(song.data());
        EXPECT_EQ(std::vector<int>(units.begin(), units.begin() + 2), c.expected) << c.what;
        EXPECT_EQ(units[kGlobalVoice], 0) << c.what;
    }
}

// Instrument 0's prefix runs over blocks and feeds a unit past it (its Store into the Filter
// behind the Delay); instrument 1's runs sample by sample (its Store goes back into its
// Oscillator). Instrument 0's release ends the note in about 180 samples, instrument 1's
// lasts longer than any segment. Each keeps two values a sample. The players play the
// patterns one after another.
TestSong memoSong(const std::vector<std::vector<uint8_t>>& patterns, const std::vector<int>& players = {0, 1}) {
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {envelope(40), sine(64), kMulPop, store(100, 5, kFilterFrequencyMod), kEcho, {kFilter, {40, 90, 1}},
                 kPanUnit, kOutUnit};
    chains[1] = {envelope(90), sine(52), store(70, 1, kOscillatorTransposeMod), kEcho, kMulPop, kPanUnit, kOutUnit};
    chains[kGlobalVoice] = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};
    TestSong song(chains);
    for (size_t p = 0; p < patterns.size(); ++p) {
        song.setPattern(static_cast<int>(p) + 1, patterns[p]);
        for (int instrument : players) song.play(instrument, static_cast<int>(p), static_cast<int>(p) + 1);
    }
    return song;
}

Rendered render(const TestSong& song, uint32_t frames, unsigned threads, size_t memoBytes) {
    return renderBlocks(song, {.threads = threads, .frames = frames, .noteMemoBytes = memoBytes}, true);
}

// The memo's render against the plain loop's and a render without the memo: every frame and
// every record the same, and repeated segments replayed.
void expectSameAsWithoutMemo(const TestSong& song, uint32_t frames, size_t memoBytes,
                             const std::vector<int>& replaying) {
    Rendered plain = renderSampleBySample(song, frames);
    Rendered unmemoised = render(song, frames, 2, 0);
    EXPECT_EQ(firstDifference(unmemoised.output, plain.output), "") << "without the memo";
    // 16 threads cut the instruments' later units into parts of their own.
    for (unsigned threads : {1u, 16u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Rendered memoised = render(song, frames, threads, memoBytes);
        EXPECT_EQ(firstDifference(memoised.output, plain.output), "");
        expectSameRecords(*memoised.engine, *plain.engine, {0, 1, kGlobalVoice});
        for (int record : replaying) {
            EXPECT_GT(memoised.profile.memo[record].replayedSegments, 0u) << "record " << record << " replays nothing";
        }
    }
}

// Three patterns, the last one ending inside a block.
constexpr uint32_t kFrames = 3 * kTicksPerPattern * kSamplesPerTick - 1000;

TEST(NoteMemo, tellsApartSegmentsThatDifferOnlyInTheirReleaseTick) {
    // Note 60 for four ticks, released after two or after one.
    const std::vector<uint8_t> codes = {60, 1, 0, 1, 60, 0, 1, 1, 60, 1, 0, 1, 60, 0, 1, 1};
    expectSameAsWithoutMemo(memoSong({codes, codes, codes}), kFrames, kNoteMemoBytes, {0, 1});
}

TEST(NoteMemo, tellsApartSegmentsThatDifferOnlyInTheirLength) {
    // Held for two, three and four ticks, a longer one after a shorter; then released after
    // two ticks, in segments of three, four and five (instrument 0 falls silent before the
    // shortest ends, 1 does not).
    const std::vector<uint8_t> held = {60, 1, 60, 1, 1, 60, 1, 1, 1, 60, 1, 1, 1, 60, 1, 1};
    const std::vector<uint8_t> released = {60, 1, 0, 60, 1, 0, 1, 60, 1, 0, 60, 1, 0, 1, 1, 60};
    expectSameAsWithoutMemo(memoSong({held, released, held}), kFrames, kNoteMemoBytes, {0, 1});
}

TEST(NoteMemo, dropsKeptSegmentsWhenItsMemoryIsFull) {
    // Notes of one tick each: two alternate, then a third with the first; the second comes
    // back in the next pattern. With room for about two at a time the memo drops the one
    // needed last, and records it again later.
    const std::vector<uint8_t> codes = {60, 64, 60, 64, 60, 64, 60, 64, 67, 60, 67, 60, 67, 60, 67, 60};
    TestSong song = memoSong({codes, codes, codes}, {0});
    // Two values a sample: two chunks a segment of one tick.
    constexpr size_t kTwoSegments = (2 * 2 + 1) * kMemoChunkValues * sizeof(double);
    expectSameAsWithoutMemo(song, kFrames, kTwoSegments, {0});
    Rendered memoised = render(song, kFrames, 1, kTwoSegments);
    EXPECT_GT(memoised.profile.memo[0].evictions, 0u);
    EXPECT_LE(memoised.profile.memo[0].peakBytes, kTwoSegments);
    Rendered roomy = render(song, kFrames, 1, kNoteMemoBytes);
    EXPECT_EQ(roomy.profile.memo[0].evictions, 0u);
    EXPECT_GT(roomy.profile.memo[0].replayedSegments, memoised.profile.memo[0].replayedSegments);
}

// A gate pair right after instrument 0's prefix, as in the tune's instrument 4: the two
// Oscillators' gains come from instrument 1 (GlobalStores, a sample late), so the prefix ends
// before them, but their waveform depends on the note segment alone. The notes step computes
// it and the memo keeps and replays it with the prefix; the pair only applies its gains.
TEST(NoteMemo, replaysTheWaveformOfAnOscillatorWhoseGainAnotherChainWrites) {
    const TestUnit gate{kOscillator, {64, 64, 0, 0x5A, 0xA5, 64, 0, kOscGate | kOscLowFrequency}};
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {envelope(40), sine(64), kMulPop, gate, gate, {kStackOp, {kStackAddPop}}, kMulPop, kPanUnit, kOutUnit};
    chains[1] = {envelope(0), {kOscillator, {64, 64, 0, 0, 64, 64, 100, kOscLowFrequency | kOscSine}},
                 globalStore(0, 3, OscillatorSlot::kGainMod), globalStore(0, 4, OscillatorSlot::kGainMod), kPop};
    chains[kGlobalVoice] = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};
    TestSong song(chains);
    const std::vector<uint8_t> codes = {60, 1, 0, 1, 60, 0, 1, 1, 64, 1, 1, 60, 1, 0, 1, 64};
    // Instrument 1 holds one note from the second tick on: before it, its GlobalStores write
    // nothing.
    song.setPattern(4, {1, 50, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    song.play(1, 0, 4);
    for (int p = 0; p < 3; ++p) {
        song.setPattern(p + 1, codes);
        song.play(0, p, p + 1);
    }
    Planned p = planned(song.data(), {.threads = 1});
    ASSERT_EQ(p.fast.chains[0].memoUnits, 3);
    ASSERT_EQ(p.fast.chains[0].memoWaveform, p.engine->chains[0].begin + 3) << "the memo must keep the waveform";
    expectSameAsWithoutMemo(song, kFrames, kNoteMemoBytes, {0});
}

// The chains (the global chain summing the main pairs), the players playing one pattern of
// repeated notes three times: the memo replays.
TestSong repeatingSong(std::vector<TestChain> chains, const std::vector<int>& players) {
    chains[kGlobalVoice] = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};
    TestSong song(chains);
    const std::vector<uint8_t> codes = {60, 1, 0, 1, 60, 0, 1, 1, 64, 1, 1, 60, 1, 0, 1, 64};
    for (int p = 0; p < 3; ++p) {
        song.setPattern(p + 1, codes);
        for (int player : players) song.play(player, p, p + 1);
    }
    return song;
}

// The notes stages: a notes step that would cost more than an even share of the work is cut
// at a unit, the memo keeping its rows (and the values its Stores feed past the cut) there,
// and the units after it run as steps of their own. Instrument 0's prefix: an Envelope, a
// voice, an LFO whose Store pitches a later Oscillator, two Oscillators summed, up to its
// Delay; instrument 1 carries `padding` pairs of cheap units, which move the even share, so
// that over a few thread counts the cut lands at every unit where the memo can end. Each
// cut's render is the plain loop's, the memo replays, and switched off nothing is cut.
TestSong stagesSong(int padding) {
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {envelope(40), sine(64), kMulPop, {kOscillator, {64, 64, 0, 0, 64, 64, 100, kOscLowFrequency | kOscSine}},
                 store(70, 7, kOscillatorTransposeMod), kPop, sine(52), sine(76), kAddPop, kAddPop, kEcho,
                 kPanUnit, kOutUnit};
    chains[1] = {envelope(90), sine(52), kMulPop, kEcho};
    for (int k = 0; k < padding; ++k) chains[1].insert(chains[1].end(), {{kStackOp, {kStackDup}}, kPop});
    chains[1].insert(chains[1].end(), {kPanUnit, kOutUnit});
    return repeatingSong(chains, {0, 1});
}

int memoUnitsAt(const TestSong& song, unsigned threads, bool stages, int record = 0) {
    RenderOptions options{.threads = threads};
    options.fastPaths.notesStages = stages;
    return planned(song.data(), options).fast.chains[record].memoUnits;
}

TEST(NotesStages, cutAtEveryUnitWhereTheMemoCanEndAndRenderAsThePlainLoop) {
    constexpr int kWholePrefix = 10;  // up to the Delay
    std::vector<bool> cutThere(kWholePrefix, false);
    for (int padding = 0; padding <= 6; ++padding) {
        TestSong song = stagesSong(padding);
        ASSERT_EQ(memoUnitsAt(song, 1, true), kWholePrefix) << "one thread cuts nothing";
        Rendered plain = renderSampleBySample(song, kFrames);
        for (unsigned threads = 2; threads <= 8; ++threads) {
            int cut = memoUnitsAt(song, threads, true);
            ASSERT_EQ(memoUnitsAt(song, threads, false), kWholePrefix) << "switched off, the prefix is cut";
            ASSERT_GE(cut, 1);
            if (cut == kWholePrefix || cutThere[cut]) continue;
            cutThere[cut] = true;
            SCOPED_TRACE(testing::Message() << "the prefix cut after " << cut << " units, " << threads << " threads");
            RenderOptions options{.threads = threads, .frames = kFrames};
            options.fastPaths.notesStages = true;
            Rendered staged = renderBlocks(song, options, true);
            EXPECT_EQ(firstDifference(staged.output, plain.output), "");
            expectSameRecords(*staged.engine, *plain.engine, {0, 1, kGlobalVoice});
            EXPECT_GT(staged.profile.memo[0].replayedSegments, 0u) << "the memo replays nothing";
            // The cut made for several threads, run on one: the system grants no thread.
            options.startThread = [](std::function<void()>) -> std::thread {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
            EXPECT_EQ(firstDifference(rendered(song, options), plain.output), "") << "on one thread";
        }
    }
    for (int cut = 1; cut < kWholePrefix; ++cut) EXPECT_TRUE(cutThere[cut]) << "no cut after " << cut << " units";
}

// Where the rule leaves the notes step whole: a prefix that costs no more than the share
// (two threads, a voice of two units), a prefix that runs sample by sample to its end (its
// last Store goes back into its Oscillator, from what that made), and an early group the
// cuts that fit would split (an LFO stored back into the voice's pitch, over the block
// first): a cut inside it would split it, one before it but after the Oscillator it pitches
// would leave the Store out of the prefix it writes into, and one after the voice's first
// Oscillator would leave that one's row to the group, which runs over it first; so the cut
// lands after the Envelope. Each renders
// as the plain loop, at one and several threads.
TEST(NotesStages, leaveWholeWhatCannotBeCut) {
    const TestUnit lfo{kOscillator, {64, 64, 0, 0, 64, 64, 100, kOscLowFrequency | kOscSine}};
    const struct {
        const char* what;
        TestChain chain;  // instrument 0's, then Pan and Out
        unsigned threads;
        std::function<bool(int)> cutIsGood;
    } cases[] = {
        {"a prefix within the share", {envelope(40), sine(64), kMulPop, kEcho}, 2, [](int cut) { return cut == 3; }},
        {"a prefix that runs sample by sample",
         {envelope(40), sine(64), sine(70), kAddPop, sine(58), kAddPop, store(70, 1, kOscillatorTransposeMod), kMulPop,
          kEcho},
         8, [](int cut) { return cut == 8; }},
        {"an early group in the prefix",
         {envelope(40), sine(64), kMulPop, sine(70), kMulPop, lfo, store(70, 3, kOscillatorTransposeMod), kPop, kEcho},
         2, [](int cut) { return cut == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestChain chain = c.chain;
        chain.insert(chain.end(), {kPanUnit, kOutUnit});
        std::vector<TestChain> chains(kVoiceCount);
        chains[0] = chain;
        TestSong song = repeatingSong(chains, {0});
        int cut = memoUnitsAt(song, c.threads, true);
        EXPECT_TRUE(c.cutIsGood(cut)) << "cut after " << cut << " units";
        Rendered plain = renderSampleBySample(song, kFrames);
        for (unsigned threads : {1u, c.threads}) {
            RenderOptions options{.threads = threads, .frames = kFrames};
            options.fastPaths.notesStages = true;
            EXPECT_EQ(firstDifference(rendered(song, options), plain.output), "") << threads << " threads";
        }
    }
}

// An early group after the prefix (an LFO stored back into the Distortion behind the Delay
// that ends the prefix) runs over the block before the units between, at the depth below
// the Delay's: the prefix ending at the Delay would leave its Oscillator's row to the group,
// which would run over it first. The prefix ends after the Envelope, where the group finds
// the rows the memo fills below its own; the render is the plain loop's.
TEST(NoteMemo, endsItsPrefixBelowAnEarlyGroupAfterIt) {
    const TestUnit lfo{kOscillator, {64, 64, 0, 0, 64, 64, 100, kOscLowFrequency | kOscSine}};
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {envelope(40), sine(64), kEcho, {kDistortion, {80, 40}}, kMulPop, lfo,
                 store(70, 3, DistortionSlot::kDriveMod), kPop, kPanUnit, kOutUnit};
    TestSong song = repeatingSong(chains, {0});
    Planned p = planned(song.data(), {.threads = 1});
    ASSERT_EQ(p.plan.chains[0].earlyUnits, (UnitSpan{5, 8}));
    EXPECT_EQ(p.fast.chains[0].memoUnits, 1);
    expectSameAsWithoutMemo(song, kFrames, kNoteMemoBytes, {0});
}

// The whole tune with a memo too small for what it could keep: it drops and records again,
// and the render keeps the reference bytes.
TEST(WholeRenderWithASmallNoteMemo, keepsTheReferenceDigest) {
    Digests digests = referenceDigests();
    ASSERT_FALSE(digests.empty()) << "no reference digests in " << CONFORMANCE_DIR;
    auto engine = makeEngine(pelloquinSong());
    std::vector<float> buffer(size_t{kTotalFrames} * kChannels);
    RenderProfile profile;
    renderWithDeadline(*engine, buffer.data(), {.threads = 2, .profile = &profile, .noteMemoBytes = size_t{1} << 20});
    EXPECT_EQ(sha256Hex(buffer.data(), buffer.size() * sizeof(float)), digests["buffer.f32"]);
    uint32_t evictions = 0;
    uint32_t replayed = 0;
    size_t peak = 0;
    for (const NoteMemoCounts& memo : profile.memo) {
        evictions += memo.evictions;
        replayed += memo.replayedSegments;
        peak += memo.peakBytes;
    }
    EXPECT_GT(evictions, 0u);
    EXPECT_GT(replayed, 0u);
    EXPECT_LE(peak, size_t{1} << 20);
}

}  // namespace
