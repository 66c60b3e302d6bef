// The render runs units over blocks and chains on separate threads; the result must be the
// sample-by-sample result to the bit, whatever the thread count and however many threads the
// system grants.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/chain.h"
#include "engine/render.h"
#include "engine/blocks/render_plan.h"
#include "engine/blocks/schedule.h"
#include "tests/support/planned.h"
#include "units/vector_path.h"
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

// The Oscillators that take the waveform of the one before them: in the tied song instrument
// 3's gate pair; in the tune instrument 4's, whose gains instruments 8 and 9 feed,
// instrument 10's pair, which nothing feeds, and instrument 3's, whose pitch two Stores of the
// same scale feed with the same values. Not instrument 6's three of the same bytes, whose
// detune Stores of other scales feed; nor any in a plain sample loop.
std::vector<int> twinSlots(const SongData& song, int record, bool blocks) {
    std::vector<int> slots;
    if (!blocks) return slots;
    Planned p = planned(song);
    for (const UnitPair& twin : p.fast.twins) {
        EXPECT_EQ(twin.first, twin.second - 1);
        if (twin.second >= p.plan.chains[record].begin && twin.second < p.plan.chains[record].end) {
            slots.push_back(p.engine->units[twin.second].slotIndex);
        }
    }
    return slots;
}

TEST(BlockRender, findsTwinOscillators) {
    TestSong song = tiedSong();
    EXPECT_EQ(twinSlots(song.data(), 3, true), std::vector<int>{3});
    EXPECT_EQ(twinSlots(song.data(), 3, false), std::vector<int>{});
    for (int record = 0; record < kInstrumentCount; ++record) {
        std::vector<int> expected = record == 4                    ? std::vector<int>{11}
                                    : record == 3 || record == 10 ? std::vector<int>{2}
                                                                  : std::vector<int>{};
        EXPECT_EQ(twinSlots(pelloquinSong(), record, true), expected) << "record " << record;
    }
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

TestUnit envelopeUnit(uint8_t attack, uint8_t decay, uint8_t sustain, uint8_t release) {
    return {kEnvelope, {attack, decay, sustain, release, 128}};
}

TestUnit oscillatorUnit(uint8_t flags, uint8_t gateLow = 0, uint8_t gateHighOrBreak = 64) {
    return {kOscillator, {64, 70, 0, gateLow, gateHighOrBreak, 80, 128, flags}};
}

// Instrument 0 plays chain0, then Pan and Out; instrument 1 plays chain1; the global chain
// sums their main pairs. Instrument 0's note-ons come while it sounds and after it has
// finished, in mid-block: tick t starts at frame 3758 t.
TestSong twoInstrumentSong(TestChain chain0, const TestChain& chain1) {
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = std::move(chain0);
    chains[0].insert(chains[0].end(), {{kPan, {}}, {kOut, {100, 60}}});
    chains[1] = chain1;
    chains[kGlobalVoice] = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};
    TestSong song(chains);
    song.setPattern(1, {60, 0, 64, 67, 0, 1, 72, 1, 0, 1, 1, 1, 1, 1, 1, 1});
    song.setPattern(2, {50, 1, 1, 1, 0, 55, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    song.play(0, 0, 1);
    song.play(1, 0, 2);
    return song;
}

const TestUnit kLfo{kOscillator, {64, 64, 0, 0, 64, 64, 100, kOscLowFrequency | kOscSine}};

// Instrument 1: a slow sine, and a GlobalStore of it into instrument 0's slot `slot`, field
// `field`, when asked for.
TestChain lfoInstrument(bool feeds, int slot, int field) {
    TestChain chain = {envelopeUnit(0, 128, 128, 0), kLfo};
    if (feeds) {
        chain.push_back(globalStore(0, slot, field));
    }
    chain.insert(chain.end(), {kPop, kPop});
    return chain;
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

// The block render with each thread count gives the plain loop's frames, records (of
// instruments 0 and 1 and the global voice) and noise state.
void expectThePlainLoopsResult(const TestSong& song, uint32_t frames, std::initializer_list<unsigned> threadCounts) {
    Rendered plain = renderSampleBySample(song, frames);
    for (unsigned threads : threadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Rendered blocks = renderBlocks(song, {.threads = threads, .frames = frames});
        EXPECT_EQ(firstDifference(blocks.output, plain.output), "");
        expectSameRecords(*blocks.engine, *plain.engine, {0, 1, kGlobalVoice});
        EXPECT_EQ(blocks.engine->noiseState, plain.engine->noiseState);
    }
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

// Whether two engines' delay lines hold the same bits: indexes, states and every ring cell.
bool sameDelayLines(const Engine& a, const Engine& b) {
    if (a.delayLines.size() != b.delayLines.size() || a.delayRings.size() != b.delayRings.size()) return false;
    // A song without Delays has no rings, and memcmp must not be given their null data.
    bool ringsDiffer = !a.delayRings.empty() &&
                       std::memcmp(a.delayRings.data(), b.delayRings.data(), a.delayRings.size() * sizeof(float)) != 0;
    if (ringsDiffer) return false;
    for (size_t k = 0; k < a.delayLines.size(); ++k) {
        const DelayLine& x = a.delayLines[k];
        const DelayLine& y = b.delayLines[k];
        bool same = x.writeIndex == y.writeIndex &&
                    std::bit_cast<uint32_t>(x.dampState) == std::bit_cast<uint32_t>(y.dampState) &&
                    std::bit_cast<uint32_t>(x.dcPrevInput) == std::bit_cast<uint32_t>(y.dcPrevInput) &&
                    std::bit_cast<uint32_t>(x.dcPrevOutput) == std::bit_cast<uint32_t>(y.dcPrevOutput);
        if (!same) return false;
    }
    return true;
}

// A song of these chains and line lengths in which instrument 0 plays one note from the start.
TestSong oneNoteSong(const std::vector<TestChain>& chains, const std::vector<uint16_t>& lengths) {
    TestSong song(chains, lengths);
    song.setPattern(1, {60, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    song.play(0, 0, 1);
    return song;
}

// Delay, Swap, Delay, Swap on a stereo pair runs both Delays in one loop over the block; an
// eight-line Delay alone runs its own loop. The tune has one-line pairs longer than a block
// and eight-line pairs shorter than one; here lines from 1 sample to longer than a block, so
// that some wrap several times within a block and others not at all, for each loop a Delay
// can take (one line, eight, any other count) and each build of the vector loops.
TEST(BlockRender, delaysOverBlocksGiveThePlainLoopsResultOnEveryVectorPath) {
    constexpr uint32_t kFrames = 4 * kSamplesPerTick;  // a little over seven blocks
    const std::vector<uint16_t> lengths = {1, 2, 5, 700, 2047, 2048, 2049, 3000,
                                           3, 4097, 64, 1500, 2, 2046, 9, 1116};
    const struct {
        uint8_t lineCount;
        uint8_t leftIndex;  // each channel's first line in the table
        uint8_t rightIndex;
        bool pair;  // else the right channel's Delay is a single line, not the left's partner
    } cases[] = {{1, 7, 9, true}, {1, 9, 2, true}, {3, 3, 8, true}, {3, 8, 3, true},
                 {8, 0, 8, true}, {8, 8, 0, true}, {8, 0, 9, false}, {8, 8, 2, false}};
    for (VectorPath path : vectorPathsRunHere()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << int{c.lineCount} << " lines each, from entries " << int{c.leftIndex}
                                            << " and " << int{c.rightIndex} << (c.pair ? ", a pair" : ", alone")
                                            << ", the " << vectorPathName(path) << " path");
            std::vector<TestChain> chains(kVoiceCount);
            chains[0] = {envelopeUnit(0, 60, 64, 40), oscillatorUnit(kOscTriangle), kMulPop,
                         {kPan, {}}, {kDelay, {100, 90, 110, 40, c.leftIndex, c.lineCount}}, kSwap,
                         {kDelay, {90, 100, 120, 70, c.rightIndex, uint8_t(c.pair ? c.lineCount : 1)}}, kSwap,
                         {kOut, {100, 60}}};
            if (!c.pair) chains[0].insert(chains[0].begin() + 6, kPushNote);
            if (!c.pair) chains[0].insert(chains[0].begin() + 8, kAddPop);
            chains[kGlobalVoice] = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};
            TestSong song = oneNoteSong(chains, lengths);
            Rendered plain = renderSampleBySample(song, kFrames);
            Planned p = planned(song.data());
            ASSERT_FALSE(p.plan.lockstep);
            int left = p.engine->chains[0].begin + 4;
            if (c.pair) {
                ASSERT_EQ(p.fast.stereoDelays, (std::vector<UnitPair>{{left, left + 2}})) << "the Delays must run as a pair";
            } else {
                ASSERT_TRUE(p.fast.stereoDelays.empty()) << "the Delays must run alone";
            }
            RenderOptions options{.threads = 1, .frames = kFrames, .vectorPath = path};
            ASSERT_EQ(vectorPathFor(options.vectorPath), path) << "the path under test must be the one that runs";
            Rendered blocks = renderBlocks(song, options);
            EXPECT_EQ(firstDifference(blocks.output, plain.output), "");
            EXPECT_TRUE(sameDelayLines(*blocks.engine, *plain.engine));
        }
    }
}

// The units of a kind in a record's chain, by index into Engine::units.
std::vector<int> unitsOfKind(const Engine& engine, int record, uint8_t opcode) {
    std::vector<int> found;
    for (int i = engine.chains[record].begin; i < engine.chains[record].end; ++i) {
        if (engine.units[i].opcode == opcode) found.push_back(i);
    }
    return found;
}

// Units of two instruments of a kind that runs two in one loop (the unit table's
// runTogether) run so where the schedule gives both chains' parts to one worker, as with one
// thread: Delays of one line each, with lines from one sample to longer than a block, and of
// different line counts; Filters, one of them fed by a Store, and one with a unit after it in
// its chain; two Filters in each chain, the first with the first, the second with the second,
// with units between them. Both voices get note-ons in mid-block, the first while it sounds and after it
// has finished. Frames, records and lines must be the plain loop's; with several threads the
// parts may run apart, with the same result.
TEST(BlockRender, unitsOfTwoChainsInOneLoopGiveThePlainLoopsResult) {
    constexpr uint32_t kFrames = 8 * kSamplesPerTick + 1;
    const std::vector<uint16_t> lengths = {1, 2049, 700, 2047, 3000, 5, 4097};
    const TestChain voice = {envelopeUnit(0, 60, 64, 40), oscillatorUnit(kOscTriangle), {kStackOp, {kStackMulPop}}};
    const TestChain otherVoice = {envelopeUnit(8, 50, 80, 30), oscillatorUnit(kOscPulse), {kStackOp, {kStackMulPop}}};
    const TestUnit filter{kFilter, {40, 90, 0x0F}};
    const TestUnit storeIntoFilter{kStore, {100, uint8_t(storeFieldIndex(6, FilterSlot::kFrequencyMod))}};
    const struct {
        const char* what;
        TestChain first;   // after `voice`; Pan and Out follow
        TestChain second;  // after `otherVoice`, to its end
    } cases[] = {
        {"Delays of one line", {{kDelay, {40, 128, 100, 64, 1, 1}}}, {{kDelay, {90, 100, 120, 70, 3, 1}}, {kPan, {}}, {kOut, {90, 40}}}},
        {"Delays of one line, one shorter than a block", {{kDelay, {40, 128, 100, 64, 2, 1}}},
         {{kDelay, {90, 100, 120, 70, 0, 1}}, {kPan, {}}, {kOut, {90, 40}}}},
        {"Delays of one and three lines", {{kDelay, {40, 128, 100, 64, 6, 1}}},
         {{kDelay, {90, 100, 120, 70, 3, 3}}, {kPan, {}}, {kOut, {90, 40}}}},
        {"Filters, one fed by a Store", {filter, {kDistortion, {80, 40}}},
         {kLfo, storeIntoFilter, kPop, {kFilter, {70, 30, 0x09}}, {kPan, {}}, {kOut, {90, 40}}}},
        {"two Filters in each chain", {filter, {kDistortion, {80, 40}}, {kFilter, {100, 20, 0x02}}},
         {kLfo, storeIntoFilter, kPop, {kFilter, {70, 30, 0x09}}, {kStackOp, {kStackDup}}, {kStackOp, {kStackMulPop}},
          {kFilter, {20, 110, 0x04}}, {kPan, {}}, {kOut, {90, 40}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestChain first = voice;
        first.insert(first.end(), c.first.begin(), c.first.end());
        TestChain second = otherVoice;
        second.insert(second.end(), c.second.begin(), c.second.end());
        TestSong song = twoInstrumentSong(first, second);
        song.delayTimes = lengths;
        Planned p = planned(song.data(), {.noteMemoBytes = 0});
        ASSERT_FALSE(p.plan.lockstep);
        uint8_t kind = c.first[0].opcode;
        std::vector<int> ones = unitsOfKind(*p.engine, 0, kind);
        std::vector<int> others = unitsOfKind(*p.engine, 1, kind);
        ASSERT_EQ(ones.size(), others.size());
        std::vector<UnitPair> pairs;
        std::vector<UnitPair> laterFirst;  // as the later part, instrument 1's, runs them
        for (size_t k = 0; k < ones.size(); ++k) {
            pairs.push_back({ones[k], others[k]});
            laterFirst.push_back({others[k], ones[k]});
        }
        ASSERT_EQ(p.fast.chainPairs, pairs);
        Schedule schedule = makeSchedule(*p.engine, p.plan, p.fast, 1);
        ASSERT_EQ(std::count_if(schedule.steps.begin(), schedule.steps.end(),
                                [&](const Step& step) { return step.pairs == laterFirst; }),
                  1)
            << "one step must run the pairs";

        Rendered plain = renderSampleBySample(song, kFrames);
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            Rendered blocks = renderBlocks(song, {.threads = threads, .frames = kFrames, .noteMemoBytes = 0});
            EXPECT_EQ(firstDifference(blocks.output, plain.output), "");
            expectSameRecords(*blocks.engine, *plain.engine, {0, 1, kGlobalVoice});
            EXPECT_TRUE(sameDelayLines(*blocks.engine, *plain.engine));
        }
    }
}

// With many threads the global chain's stereo pair of Delays runs as two steps side by side,
// each on a worker of its own, and the rest of the chain after both: as in the tune, the
// aux sum through the pair, then the main sum added. Frames and lines must be the plain
// loop's on each build of the vector loops.
TEST(BlockRender, theGlobalChainsDelayPairSideBySideGivesThePlainLoopsResult) {
    constexpr uint32_t kFrames = 3 * kBlockFrames + 77;
    constexpr unsigned kThreads = 16;
    const std::vector<uint16_t> lengths = {1116, 1188, 1276, 1356, 1422, 1492, 1556, 1618,
                                           1140, 1212, 1300, 1380, 1446, 1516, 1580, 2049};
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {envelopeUnit(0, 60, 64, 40), oscillatorUnit(kOscTriangle), kMulPop, {kPan, {}},
                 {kOut, {100, 90}}};
    chains[kGlobalVoice] = {{kAccumulate, {kSelectAux}}, {kDelay, {100, 20, 110, 40, 0, 8}}, kSwap,
                            {kDelay, {90, 30, 120, 70, 8, 8}}, kSwap, {kAccumulate, {kSelectMain}},
                            kAddPair, {kOut, {128, 0}}};
    TestSong song = oneNoteSong(chains, lengths);
    Rendered plain = renderSampleBySample(song, kFrames);
    Planned p = planned(song.data());
    ASSERT_FALSE(p.plan.lockstep);
    Schedule schedule = makeSchedule(*p.engine, p.plan, p.fast, kThreads);
    ASSERT_EQ(std::count_if(schedule.steps.begin(), schedule.steps.end(),
                            [](const Step& step) { return step.kind == StepKind::kDelayHalf; }),
              2)
        << "the pair must run as two steps";
    for (VectorPath path : vectorPathsRunHere()) {
        SCOPED_TRACE(std::string("the ") + vectorPathName(path) + " path");
        Rendered blocks = renderBlocks(song, {.threads = kThreads, .frames = kFrames, .vectorPath = path});
        EXPECT_EQ(firstDifference(blocks.output, plain.output), "");
        EXPECT_TRUE(sameDelayLines(*blocks.engine, *plain.engine));
    }
}

// The global chain's two Accumulates sum in one pass over the mix, unless a unit between
// them reaches the rows the second pushes: here a PushNote onto the aux pair's row above.
TEST(BlockRender, twoAccumulatesShareAPassUnlessAUnitBetweenUsesTheSecondsRows) {
    constexpr uint32_t kFrames = 3 * kBlockFrames + 7;
    const TestUnit sumAux{kAccumulate, {kSelectAux}};
    const TestUnit sumMain{kAccumulate, {kSelectMain}};
    const struct {
        const char* between;
        TestChain global;
        bool shared;
    } cases[] = {
        {"Swaps", {sumAux, kSwap, kSwap, sumMain, kAddPair, {kOut, {100, 0}}}, true},
        {"a PushNote and a Pop",
         {sumAux, kPushNote, kAddPop, sumMain, kAddPair, {kOut, {100, 0}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.between);
        std::vector<TestChain> chains(kVoiceCount);
        chains[0] = {envelopeUnit(0, 60, 64, 40), oscillatorUnit(kOscTriangle), {kPan, {}}, {kOut, {100, 60}}};
        chains[1] = {envelopeUnit(0, 90, 64, 40), oscillatorUnit(kOscSine), {kPan, {}}, {kOut, {50, 120}}};
        chains[kGlobalVoice] = c.global;
        TestSong song(chains);
        song.setPattern(1, {60, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
        song.play(0, 0, 1);
        song.play(1, 0, 1);

        Planned p = planned(song.data());
        int first = p.engine->chains[kGlobalVoice].begin;
        EXPECT_EQ(p.fast.sharedSums.size() == 1 && p.fast.sharedSums[0].first == first, c.shared);
        EXPECT_EQ(firstDifference(rendered(song, {.threads = 2, .frames = kFrames}), sampleBySample(song, kFrames)), "");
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
            renderSong(*engine, output.data(),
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

// Starts threads as std::thread does until `granted` have started, then refuses as a system
// out of threads does.
struct StingySystem {
    unsigned granted;
    unsigned asked = 0;

    ThreadStarter starter() {
        return [this](std::function<void()> body) {
            if (++asked > granted) {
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
    for (unsigned granted : {0u, 1u, 3u}) {
        StingySystem system{granted};
        RenderOptions options{
            .threads = 16, .frames = kComparedFrames, .startThread = system.starter()};
        EXPECT_EQ(firstDifference(rendered(song, options), expected), "")
            << granted << " threads granted";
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
        ASSERT_EQ(std::bit_cast<uint32_t>(output[i]), 0x7FC0BEEFu)
            << "written behind the last frame, value " << i;
    }
}

}  // namespace
