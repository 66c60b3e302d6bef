// The render runs units over blocks and chains on separate threads; the result must be the
// sample-by-sample result to the bit, whatever the thread count and however many threads the
// system grants.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/blocks/render_plan.h"
#include "engine/chain.h"
#include "engine/render.h"
#include "engine/threads.h"
#include "tests/support/block_songs.h"
#include "tests/support/deadline.h"
#include "tests/support/conformance.h"
#include "tests/support/deadline.h"
#include "tests/support/plain_loop.h"
#include "tests/support/tied_song.h"
#include "units/distortion.h"
#include "units/envelope.h"
#include "units/filter.h"
#include "units/oscillator.h"
#include "units/stack_op.h"

namespace {

constexpr uint32_t kComparedFrames = 40 * kSamplesPerTick;  // two and a half patterns

TEST(BlockRender, theTiedSongRunsOverBlocks) {
    TestSong song = tiedSong();
    auto engine = makeEngine(song.data());
    RenderPlan plan = planRender(*engine);
    EXPECT_FALSE(plan.lockstep);
    EXPECT_EQ(plan.groups,
              (std::vector<std::vector<int>>{{0, 1}, {2, 3, 4}, {5}, {6}, {7}, {8}, {9}, {10}}));
    EXPECT_EQ(plan.chains[0].sampleMajorUnits, 2);  // through the Store read one sample later
}

TEST(BlockRender, givesTheSampleBySampleResultForEveryThreadCount) {
    TestSong song = tiedSong();
    std::vector<float> expected = sampleBySample(song, kComparedFrames);
    // 16 threads leave some to spare: the costliest block parts are then cut in two.
    for (unsigned threads : {1u, 4u, 16u}) {
        EXPECT_EQ(firstDifference(rendered(song, {.threads = threads, .frames = kComparedFrames}),
                                  expected),
                  "")
            << threads << " threads";
    }
}

// Each unit kind over blocks, on a voice that gets note-ons in mid-block (one while it
// sounds, one after it has finished), with a field of its slot fed by a Store of its own
// chain or by a GlobalStore of another instrument: the frames and the records must be the
// plain loop's. Store, GlobalStore, Pan and Out run in every case, Accumulate in the global
// chain.
enum class Feeder { kNone, kStore, kGlobalStore };

struct KindCase {
    const char* kind;
    TestUnit unit;
    bool takesInput;  // replaces the top (else it pushes a value)
    Feeder feeder;
    int field;  // of the unit's slot, written by the feeder
};

const char* feederName(Feeder feeder) {
    return feeder == Feeder::kStore         ? "a Store"
           : feeder == Feeder::kGlobalStore ? "a GlobalStore"
                                            : "nothing";
}

// Instrument 0 plays the unit at chain position `slot`; instrument 1 writes into it when the
// feeder is a GlobalStore.
TestSong kindSong(const KindCase& c, int& slot) {
    slot = c.takesInput ? 5 : 4;
    // Without a Store feed, the Store writes a cell that no unit reads.
    int storeField =
        c.feeder == Feeder::kStore ? storeFieldIndex(slot, c.field) : storeFieldIndex(31, 0);
    TestChain chain = {envelopeUnit(0, 60, 64, 40), kLfo,
                       {kStore, {100, static_cast<uint8_t>(storeField)}}, kPop};
    if (c.takesInput) chain.push_back(oscillatorUnit(kOscTriangle));  // its input
    chain.insert(chain.end(), {c.unit, kMulPop});
    return twoInstrumentSong(chain, lfoInstrument(c.feeder == Feeder::kGlobalStore, slot, c.field));
}

TEST(BlockRender, eachUnitKindOverBlocksGivesThePlainLoopsResult) {
    // One frame more than eight ticks: the last block is an odd number of samples long, so
    // the loops that go two samples at a time end on one alone.
    constexpr uint32_t kFrames = 8 * kSamplesPerTick + 1;
    const KindCase cases[] = {
        {"Envelope", envelopeUnit(16, 64, 96, 40), false, Feeder::kStore, EnvelopeSlot::kGainMod},
        {"Envelope", envelopeUnit(16, 64, 96, 40), false, Feeder::kGlobalStore, EnvelopeSlot::kGainMod},
        {"Oscillator (sine)", oscillatorUnit(kOscSine), false, Feeder::kStore, OscillatorSlot::kTransposeMod},
        {"Oscillator (triangle)", oscillatorUnit(kOscTriangle), false, Feeder::kGlobalStore, OscillatorSlot::kBreakPhaseMod},
        {"Oscillator (pulse)", oscillatorUnit(kOscPulse), false, Feeder::kStore, OscillatorSlot::kDetuneMod},
        {"Oscillator (gate)", oscillatorUnit(kOscGate, 0x5A, 0xA5), false, Feeder::kGlobalStore, OscillatorSlot::kGainMod},
        {"Oscillator (noise)", oscillatorUnit(kOscNoise), false, Feeder::kStore, OscillatorSlot::kGainMod},
        {"Filter", {kFilter, {40, 90, 0x0F}}, true, Feeder::kStore, FilterSlot::kFrequencyMod},
        {"Filter", {kFilter, {40, 90, 0x0F}}, true, Feeder::kGlobalStore, FilterSlot::kFrequencyMod},
        {"Distortion", {kDistortion, {80, 40}}, true, Feeder::kStore, DistortionSlot::kDriveMod},
        {"Distortion", {kDistortion, {80, 40}}, true, Feeder::kGlobalStore, DistortionSlot::kDriveMod},
        {"Delay", {kDelay, {40, 128, 100, 64, 0, 2}}, true, Feeder::kNone, 0},
        {"StackOp (PushNote)", kPushNote, false, Feeder::kNone, 0},
        {"StackOp (Swap)", kSwap, true, Feeder::kNone, 0},
        {"StackOp (Add)", stackOp(kStackAdd), true, Feeder::kNone, 0},
        {"StackOp (Mul)", stackOp(kStackMul), true, Feeder::kNone, 0},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ", fed by " + feederName(c.feeder));
        int slot = 0;
        TestSong song = kindSong(c, slot);
        auto engine = makeEngine(song.data());
        RenderPlan plan = planRender(*engine);
        ASSERT_FALSE(plan.lockstep);
        ASSERT_EQ(plan.chains[0].sampleMajorUnits, 1) << "the unit must run over blocks";
        ASSERT_EQ(engine->units[engine->chains[0].begin + slot].opcode, c.unit.opcode);
        // With 16 threads instrument 0's block-run units are cut in two.
        expectThePlainLoopsResult(song, kFrames, {2u, 16u});
    }
}

// The noise is drawn ahead of the units that take it, a block at a time: three noise
// Oscillators in two voices that start and stop at different ticks, so that a sample has
// none, one, two or three draws. Each unit's values, and the state they leave, must be the
// plain loop's.
TEST(BlockRender, noiseDrawnAheadForVoicesThatStartAndStopGivesThePlainLoopsDraws) {
    const TestUnit noise = oscillatorUnit(kOscNoise);
    const TestChain twoNoises = {envelopeUnit(16, 64, 96, 20), noise, noise,
                                 kAddPop, kMulPop};
    const TestChain oneNoise = {envelopeUnit(0, 40, 64, 0), noise, kPop, kPop};
    TestSong song = twoInstrumentSong(twoNoises, oneNoise);
    auto engine = makeEngine(song.data());
    RenderPlan plan = planRender(*engine);
    ASSERT_FALSE(plan.lockstep);
    ASSERT_EQ(plan.chains[0].sampleMajorUnits, 1) << "the noise must be drawn ahead";
    ASSERT_EQ(plan.chains[1].sampleMajorUnits, 1) << "the noise must be drawn ahead";
    expectThePlainLoopsResult(song, 8 * kSamplesPerTick + 1, {2u, 16u});
}

// Stores that write backwards, into units that have already run in the sample. Where the
// stored value does not depend within the sample on the units it is written into, the group
// that computes it runs over the block before them, and they read it one sample late; a loop
// runs sample by sample. Either way the frames and the records must be the plain loop's, on
// a voice retriggered while it sounds (the note-on clears what was stored the sample before)
// and in mid-block.
struct BackwardCase {
    const char* name;
    TestChain chain;     // instrument 0's
    bool fedFromOutside;  // instrument 1 writes the gain of instrument 0's slot 5 Envelope
    bool lockstep;
    int sampleMajorUnits;
    UnitSpan earlyUnits;
};

const TestUnit kSaw = oscillatorUnit(kOscTriangle, 0, 128);
const TestUnit kSweep = envelopeUnit(60, 128, 128, 64);
const TestUnit kIntoFirstPitch{kStore, {70, storeFieldIndex(1, OscillatorSlot::kTransposeMod)}};
const TestUnit kIntoSecondPitch{kStore, {70, storeFieldIndex(2, OscillatorSlot::kTransposeMod)}};

// Two Oscillators whose pitch an Envelope after them sweeps.
TestChain sweptPair() {
    return {envelopeUnit(16, 64, 96, 40), kSaw, kSaw, kAddPop,
            kMulPop, kSweep, kIntoFirstPitch, kIntoSecondPitch, kPop};
}

TEST(BlockRender, backwardStoresWithoutALoopRunOverBlocksFirst) {
    constexpr uint32_t kFrames = 8 * kSamplesPerTick;
    const BackwardCase cases[] = {
        {"an Envelope into the pitch of the two Oscillators before it", sweptPair(), false, false,
         1, {5, 9}},
        {"an Envelope into the pitch of three Oscillators before it, by three Stores of one scale",
         {envelopeUnit(16, 64, 96, 40), kSaw, kSaw, kSaw, kAddPop, kAddPop, kMulPop, kSweep,
          kIntoFirstPitch, kIntoSecondPitch, {kStore, {70, storeFieldIndex(3, OscillatorSlot::kTransposeMod)}}, kPop},
         false, false, 1, {7, 12}},
        {"an LFO times an Envelope into the pitch of the Oscillator before them",
         {envelopeUnit(16, 64, 96, 40), kSaw, kLfo, kSweep, kMulPop, kIntoFirstPitch, kPop, kMulPop},
         false, false, 1, {2, 7}},
        {"a loop: the first Envelope into its own gain, scaled below zero",
         {envelopeUnit(16, 64, 96, 40), {kStore, {56, storeFieldIndex(0, EnvelopeSlot::kGainMod)}}, kSaw, kMulPop}, false, false, 2, {}},
        {"a loop: the filtered Oscillator into its own pitch",
         {envelopeUnit(16, 64, 96, 40), kSaw, {kFilter, {40, 90, 1}}, kIntoFirstPitch, kMulPop},
         false, false, 4, {}},
        {"the Envelope also shapes the Oscillator below it: no group of its own",
         {envelopeUnit(16, 64, 96, 40), kSaw, kSweep, kIntoFirstPitch, kMulPop, kMulPop}, false,
         false, 4, {}},
        {"another instrument writes into the group: the plain loop", sweptPair(), true, true, 11,
         {}},
    };
    for (const BackwardCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSong song = twoInstrumentSong(c.chain, lfoInstrument(c.fedFromOutside, 5, EnvelopeSlot::kGainMod));
        auto engine = makeEngine(song.data());
        RenderPlan plan = planRender(*engine);
        EXPECT_EQ(plan.lockstep, c.lockstep);
        EXPECT_EQ(plan.chains[0].sampleMajorUnits, c.sampleMajorUnits);
        EXPECT_EQ(plan.chains[0].earlyUnits, c.earlyUnits);
        // With 16 threads instrument 0's block-run units are cut in two.
        expectThePlainLoopsResult(song, kFrames, {1u, 2u, 16u});
    }
}

// The first Envelope's loop through its gain, on a voice that never sounds: the Store still
// writes what the silent Envelope pushes, 0 times a negative scale, that is -0.
TEST(BlockRender, aSilentVoicesStoreIntoItsGainStillWrites) {
    const TestChain gainLoop = {envelopeUnit(16, 64, 96, 40), {kStore, {56, storeFieldIndex(0, EnvelopeSlot::kGainMod)}}};
    TestSong song = twoInstrumentSong(gainLoop, lfoInstrument(false, 0, 0));
    song.play(0, 0, 0);  // holds on every tick
    expectThePlainLoopsResult(song, kBlockFrames + 10, {1u});
}

// In the tune only instruments 1 and 2 keep a loop (the first Envelope's output into its own
// gain); instrument 3's Envelope into its Oscillators' pitch runs over blocks first.
TEST(BlockRender, inTheTuneOnlyLoopsRunSampleBySample) {
    auto engine = makeEngine(pelloquinSong());
    RenderPlan plan = planRender(*engine);
    ASSERT_FALSE(plan.lockstep);
    for (int record = 0; record < kVoiceCount; ++record) {
        int expected = record == kGlobalVoice ? 0 : record == 1 || record == 2 ? 2 : 1;
        EXPECT_EQ(plan.chains[record].sampleMajorUnits, expected) << "record " << record;
        UnitSpan early = record == 3 ? UnitSpan{5, 9} : UnitSpan{};
        EXPECT_EQ(plan.chains[record].earlyUnits, early) << "record " << record;
    }
}

// Each instrument's peak per block as the plain loop leaves its OutputBlock sample by sample,
// and the loop's frames.
std::vector<float> plainLoopPeaks(const SongData& song, uint32_t frames, std::vector<float>& output) {
    std::vector<float> peaks(size_t{(frames + kBlockFrames - 1) / kBlockFrames} * kInstrumentCount);
    output = renderSampleBySample(song, frames, [&](Engine& engine, uint32_t frame) {
                 raisePeaks(&peaks[size_t{frame / kBlockFrames} * kInstrumentCount], recordOutputs(engine), 0, 1);
             }).output;
    return peaks;
}

// Empty when both hold the same bits; otherwise the first block and instrument that differ.
std::string firstPeakDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
    std::optional<size_t> i = firstDifferentBits(actual, expected);
    if (!i) return {};
    return "block " + std::to_string(*i / kInstrumentCount) + ", instrument " + std::to_string(*i % kInstrumentCount) +
           ": " + shownBits(actual[*i]) + " instead of " + shownBits(expected[*i]);
}

// The peaks the page's tests hold its meters against (first-peaks.txt) are the plain loop's.
TEST(BlockRender, theTunesFirstPeaksAreThoseTheReferenceKeeps) {
    std::vector<float> kept = referenceFirstPeaks();
    ASSERT_EQ(kept.size(), size_t{8} * kInstrumentCount) << "no first-peaks.txt in " << CONFORMANCE_DIR;
    std::vector<float> output;
    EXPECT_EQ(firstPeakDifference(plainLoopPeaks(pelloquinSong(), 8 * kBlockFrames, output), kept), "");
}

// A render asked for the instruments' peaks publishes, block by block, what the plain loop's
// OutputBlocks show, and the same frames as without. The tune up to the block where its last
// instrument starts (every other one has sounded by then; 8 and 9 have no output), in a last
// block cut short; and a song the plain loop renders.
TEST(BlockRender, publishesEachInstrumentsPeakPerBlockAsThePlainLoopShowsIt) {
    constexpr uint32_t kInstrument10Starts = 40 * kTicksPerPattern * kSamplesPerTick;
    // Instrument 1 writes into units of instrument 0 that run sample by sample.
    TestSong lockstep = twoInstrumentSong(sweptPair(), lfoInstrument(true, 5, 2));
    struct PeakCase {
        const char* name;
        SongData song;
        uint32_t frames;
        std::vector<int> sounding;  // the instruments whose peaks are not all zero
    } cases[] = {
        {"the tune", pelloquinSong(), kInstrument10Starts + 2 * kBlockFrames + 777,
         {0, 1, 2, 3, 4, 5, 6, 7, 10}},
        {"a song the plain loop renders", lockstep.data(), 8 * kSamplesPerTick + 1, {0}},
    };
    ASSERT_TRUE(planRender(*makeEngine(cases[1].song)).lockstep);
    for (const PeakCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> expectedOutput;
        std::vector<float> expected = plainLoopPeaks(c.song, c.frames, expectedOutput);
        for (unsigned threads : {1u, 3u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            auto engine = makeEngine(c.song);
            std::vector<float> output(expectedOutput.size());
            std::vector<float> peaks(expected.size(), -1.0f);
            renderWithDeadline(*engine, output.data(),
                               {.threads = threads, .instrumentPeaks = peaks.data(), .frames = c.frames});
            EXPECT_EQ(firstPeakDifference(peaks, expected), "");
            EXPECT_EQ(firstDifference(output, expectedOutput), "");
        }
        std::vector<int> sounding;
        for (int i = 0; i < kInstrumentCount; ++i) {
            for (size_t b = i; b < expected.size(); b += kInstrumentCount) {
                if (expected[b] > 0.0f) {
                    sounding.push_back(i);
                    break;
                }
            }
        }
        EXPECT_EQ(sounding, c.sounding);
    }
}

// Instruments muted, or one played alone (all the others muted): the render gives the plain
// loop's frames and peaks with their output left out of the mix, and everything else as it
// is: what they write into other instruments (the tune's 8 and 9 into 4, the small song's 2
// and 4 into 3), the noise they share, their echoes, every record. Muting the instruments that
// have no output of their own gives the whole mix's bytes. On the tune's first patterns, on a
// small song with every tie, and on a song the plain loop renders.
TEST(BlockRender, leavesTheMutedInstrumentsOutputOutOfTheMix) {
    constexpr uint32_t kTuneFrames = 8 * kTicksPerPattern * kSamplesPerTick + 777;
    constexpr InstrumentSet kAll = (1u << kInstrumentCount) - 1;
    const auto alone = [&](int instrument) { return static_cast<InstrumentSet>(kAll & ~(1u << instrument)); };
    // Instrument 1 writes into units of instrument 0 that run sample by sample.
    TestSong lockstep = twoInstrumentSong(sweptPair(), lfoInstrument(true, 5, 2));
    ASSERT_TRUE(planRender(*makeEngine(lockstep.data())).lockstep);
    TestSong tied = tiedSong();
    struct MuteCase {
        const char* name;
        SongData song;
        uint32_t frames;
        InstrumentSet muted;
        bool wholeMix;  // the same bytes as with none muted
    } cases[] = {
        {"the tune without 4, which 8 and 9 modulate", pelloquinSong(), kTuneFrames, 1u << 4, false},
        {"the tune's 4 alone, 8 and 9 still modulating it", pelloquinSong(), kTuneFrames, alone(4), false},
        {"the tune without 0 and 3", pelloquinSong(), kTuneFrames, (1u << 0) | (1u << 3), false},
        {"the tune without 8 and 9, which have no output", pelloquinSong(), kTuneFrames, (1u << 8) | (1u << 9), true},
        {"the small song without 3, which 2 and 4 modulate", tied.data(), kComparedFrames, 1u << 3, false},
        {"the small song's 3 alone", tied.data(), kComparedFrames, alone(3), false},
        {"the small song without 2 and 4, which have no output", tied.data(), kComparedFrames,
         (1u << 2) | (1u << 4), true},
        {"a song the plain loop renders, without 0", lockstep.data(), 8 * kSamplesPerTick + 1, 1u << 0, false},
    };
    for (const MuteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> expectedPeaks;
        Rendered expected = renderSampleBySampleWithout(c.song, c.frames, c.muted, &expectedPeaks);
        std::vector<float> wholeMix = renderBlocks(c.song, {.frames = c.frames}).output;
        EXPECT_EQ(firstDifference(expected.output, wholeMix).empty(), c.wholeMix);
        for (unsigned threads : {1u, 3u, 16u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            std::vector<float> peaks(expectedPeaks.size(), -1.0f);
            Rendered muted = renderBlocks(c.song, {.threads = threads, .instrumentPeaks = peaks.data(),
                                                   .frames = c.frames, .mutedInstruments = c.muted});
            EXPECT_EQ(firstDifference(muted.output, expected.output), "");
            EXPECT_EQ(firstPeakDifference(peaks, expectedPeaks), "");
            expectSameRecords(*muted.engine, *expected.engine, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, kGlobalVoice});
            EXPECT_EQ(muted.engine->noiseState, expected.engine->noiseState);
            EXPECT_TRUE(sameDelayLines(*muted.engine, *expected.engine));
        }
    }
}

// Starts threads as std::thread does until `granted` have started, then refuses as a system
// out of threads does, or, outOfMemory, as one without the memory for the thread's start.
struct StingySystem {
    unsigned granted;
    bool outOfMemory = false;
    unsigned asked = 0;

    ThreadStarter starter() {
        return [this](std::function<void()> body) {
            if (++asked > granted) {
                if (outOfMemory) throw std::bad_alloc();
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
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
    for (bool outOfMemory : {false, true}) {
        for (unsigned granted : {0u, 1u, 3u}) {
            SCOPED_TRACE(std::to_string(granted) + " threads granted, then " +
                         (outOfMemory ? "no memory" : "no thread"));
            StingySystem system{granted, outOfMemory};
            RenderOptions options{
                .threads = 16, .frames = kComparedFrames, .startThread = system.starter()};
            EXPECT_EQ(firstDifference(rendered(song, options), expected), "");
            EXPECT_EQ(system.asked, granted + 1) << "it asks until the first refusal, then stops";
        }
    }
}

TEST(BlockRender, oneThreadStartsNone) {
    TestSong song = tiedSong();
    StingySystem system{0};
    rendered(song, {.threads = 1, .frames = kBlockFrames, .startThread = system.starter()});
    EXPECT_EQ(system.asked, 0u);
}

// With dynamic dispatch, a worker whose thread does not get to run holds nothing up: the
// others run its steps. Its thread starts only once the first blocks are finished, which
// without dispatch at run time they never would be (its steps' blocks would wait for it);
// the frames are the plain loop's all the same, the others have run its steps, and it runs
// its part of the rest.
TEST(BlockRender, aWorkerHeldUpHoldsUpNothing) {
    using namespace std::chrono_literals;
    TestSong song = tiedSong();
    std::vector<float> expected = sampleBySample(song, kComparedFrames);
    constexpr uint32_t kHeldUntil = 16 * kBlockFrames;  // before the first change of schedule
    for (unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::atomic<uint32_t> framesDone{0};
        bool first = true;
        ThreadStarter late = [&](std::function<void()> body) {
            bool held = std::exchange(first, false);
            return std::thread([body = std::move(body), held, &framesDone] {
                if (held) waitForCount(framesDone, kHeldUntil);
                body();
            });
        };
        Rendered result;
        runWithDeadline(60s, "a render whose first helper thread starts after 16 blocks", [&] {
            result = renderBlocks(song, {.threads = threads, .framesDone = &framesDone, .frames = kComparedFrames,
                                         .startThread = late}, true);
        });
        EXPECT_EQ(firstDifference(result.output, expected), "");
        ASSERT_EQ(result.profile.workerTaken.size(), threads);
        EXPECT_GT(result.profile.workerTaken[0], 0u) << "the main worker ran none of the others' steps";
    }
}

// A render of a few frames stops at the last of them, also inside a block.
TEST(BlockRender, rendersJustTheFramesAskedFor) {
    TestSong song = tiedSong();
    constexpr uint32_t kFrames = 3 * kBlockFrames + 5;
    const float kUnwritten = std::bit_cast<float>(0x7FC0BEEFu);
    auto engine = makeEngine(song.data());
    std::vector<float> output(2 * size_t{kFrames + kBlockFrames}, kUnwritten);
    renderWithDeadline(*engine, output.data(), {.threads = 4, .frames = kFrames});
    std::vector<float> written(output.begin(), output.begin() + 2 * kFrames);
    EXPECT_EQ(firstDifference(written, sampleBySample(song, kFrames)), "");
    for (size_t i = 2 * kFrames; i < output.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(output[i]), 0x7FC0BEEFu)
            << "written behind the last frame, value " << i;
    }
}

}  // namespace
