// The fast paths of the render over blocks (engine/blocks/fast_paths.h): each shape the plan
// recognises is found where its rule says and declined on a song that nearly matches it (one
// field off: a line count, a Swap moved, a feed added, a byte, a unit between), and switched
// off it is found nowhere; either way the render is the plain loop's, at one and several
// threads, each within a deadline (a shape taken where it does not hold can hang a render).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/blocks/fast_paths.h"
#include "engine/blocks/schedule.h"
#include "tests/support/block_songs.h"
#include "tests/support/plain_loop.h"
#include "tests/support/planned.h"
#include "tests/support/tied_song.h"
#include "units/envelope.h"
#include "units/filter.h"
#include "units/oscillator.h"
#include "units/stack_op.h"

namespace {

constexpr uint32_t kFrames = 8 * kSamplesPerTick + 1;  // the last block an odd number long

const TestUnit kSaw = oscillatorUnit(kOscTriangle, 0, 128);
const TestUnit kPulse = oscillatorUnit(kOscPulse);
const TestUnit kNoise = oscillatorUnit(kOscNoise);
const TestUnit kGate{kOscillator, {64, 64, 0, 0x5A, 0xA5, 64, 0, kOscGate | kOscLowFrequency}};
const TestUnit kDup = stackOp(kStackDup);
const TestUnit kMul = stackOp(kStackMul);
const TestUnit kFilterUnit{kFilter, {40, 90, 0x0F}};

TestUnit delay(uint8_t index, uint8_t lines) { return {kDelay, {100, 90, 110, 40, index, lines}}; }
TestUnit otherDelay(uint8_t index, uint8_t lines) { return {kDelay, {90, 100, 120, 70, index, lines}}; }
TestUnit pitchOf(int slot, uint8_t scale = 70) { return store(scale, slot, OscillatorSlot::kTransposeMod); }

// Line lengths from one sample to longer than a block, for nineteen lines.
const std::vector<uint16_t> kLengths = {1, 2, 5, 700, 2047, 2048, 2049, 3000, 3, 4097,
                                        64, 1500, 2, 2046, 9, 1116, 7, 2050, 11};

// A shape: the switch that turns it off, and how many times the plan found it.
struct Shape {
    const char* name;
    bool FastPathSwitches::*on;
    std::function<int(const Planned&)> found;
};

int chain0(const Planned& p, bool ChainFastPaths::*field) { return p.fast.chains[0].*field ? 1 : 0; }

const Shape kLeadLoop{"the lead loop", &FastPathSwitches::leadLoop,
                      [](const Planned& p) { return chain0(p, &ChainFastPaths::leadLoop); }};
const Shape kGainLoop{"the gain loop", &FastPathSwitches::gainLoop,
                      [](const Planned& p) { return chain0(p, &ChainFastPaths::gainLoop); }};
const Shape kMemoWaveform{"the memo's waveform", &FastPathSwitches::memoWaveform,
                          [](const Planned& p) { return p.fast.chains[0].memoWaveform >= 0 ? 1 : 0; }};
const Shape kSameValueStores{"same-value Stores", &FastPathSwitches::sameValueStores,
                             [](const Planned& p) { return static_cast<int>(p.fast.sameValueStores.size()); }};
const Shape kTwins{"twins", &FastPathSwitches::twins,
                   [](const Planned& p) { return static_cast<int>(p.fast.twins.size()); }};
const Shape kStereoPairs{"stereo pairs", &FastPathSwitches::stereoDelays,
                         [](const Planned& p) { return static_cast<int>(p.fast.stereoDelays.size()); }};
const Shape kSharedSums{"shared sums", &FastPathSwitches::sharedSums,
                        [](const Planned& p) { return static_cast<int>(p.fast.sharedSums.size()); }};
const Shape kChainPairs{"chain pairs", &FastPathSwitches::chainPairs,
                        [](const Planned& p) { return static_cast<int>(p.fast.chainPairs.size()); }};
const Shape kMixOnTheWay{"the mix on the way", &FastPathSwitches::mixOnTheWay,
                         [](const Planned& p) { return static_cast<int>(p.fast.mixAdders.size()); }};
// The global chain's pair as two steps, where sixteen threads cut that chain in three.
constexpr unsigned kManyThreads = 16;
const Shape kDelayHalves{"the pair's halves", &FastPathSwitches::delayHalves, [](const Planned& p) {
                             Schedule schedule = makeSchedule(*p.engine, p.plan, p.fast, kManyThreads);
                             return static_cast<int>(std::count_if(
                                 schedule.steps.begin(), schedule.steps.end(),
                                 [](const Step& step) { return step.kind == StepKind::kDelayHalf; }));
                         }};

struct ShapeCase {
    const Shape& shape;
    const char* song;
    std::function<TestSong()> make;
    int found;  // how many times the plan must find the shape
};

// Instrument 0 plays `chain` and then Pan and Out, instrument 1 `other` (by default a slow
// sine that writes nothing); the global chain sums their main pairs.
std::function<TestSong()> instruments(TestChain chain, TestChain other = lfoInstrument(false, 0, 0)) {
    return [=] {
        TestSong song = twoInstrumentSong(chain, other);
        song.delayTimes = kLengths;
        return song;
    };
}

// Instrument 0's voice on two rows (a Dup), through `units`, and back to one (an AddPop).
std::function<TestSong()> onTwoRows(const TestChain& units) {
    TestChain chain = {envelopeUnit(16, 64, 96, 40), kSaw, kMulPop, kDup};
    chain.insert(chain.end(), units.begin(), units.end());
    chain.push_back(kAddPop);
    return instruments(chain);
}

// Instruments 0 and 1 (by default each through Pan and Out) through `global`, the global
// chain, on its aux pair and its main pair.
const TestChain kFirstThroughOut = {envelopeUnit(0, 60, 64, 40), kSaw, kMulPop, {kPan, {}}, {kOut, {100, 90}}};
const TestChain kSecondThroughOut = {envelopeUnit(0, 90, 64, 40), oscillatorUnit(kOscSine), {kPan, {}},
                                     {kOut, {50, 120}}};
std::function<TestSong()> globalChain(TestChain global, TestChain first = kFirstThroughOut,
                                      TestChain second = kSecondThroughOut) {
    return [=] {
        std::vector<TestChain> chains(kVoiceCount);
        chains[0] = first;
        chains[1] = second;
        chains[kGlobalVoice] = global;
        TestSong song(chains, kLengths);
        song.setPattern(1, {60, 1, 1, 0, 1, 1, 60, 1, 1, 1, 0, 1, 1, 1, 1, 1});
        song.play(0, 0, 1);
        song.play(1, 0, 1);
        return song;
    };
}

// Instrument 0 silent on the mix (no Out), instrument 1 through Pan and Out: the first record
// the mix adds is not record 0.
std::function<TestSong()> secondInstrumentOut(TestChain global) {
    return globalChain(global, lfoInstrument(false, 0, 0), kSecondThroughOut);
}

const TestUnit kSumAux{kAccumulate, {kSelectAux}};
const TestUnit kSumMain{kAccumulate, {kSelectMain}};

std::vector<ShapeCase> shapeCases() {
    const TestUnit envelope = envelopeUnit(16, 64, 96, 40);
    const TestUnit intoGain = store(56, 0, EnvelopeSlot::kGainMod);
    return {
        // The first unit alone sample by sample, of a kind with a loop of its own.
        {kLeadLoop, "an Envelope first", instruments({envelope, kSaw, kMulPop}), 1},
        {kLeadLoop, "an Oscillator first", instruments({kSaw, envelope, kMulPop}), 0},
        // And a Store right behind it of its output into its gain.
        {kGainLoop, "a Store of the Envelope into its gain", instruments({envelope, intoGain, kSaw, kMulPop}), 1},
        {kGainLoop, "a Store of the Envelope into its level",
         instruments({envelope, store(56, 0, EnvelopeSlot::kLevel), kSaw, kMulPop}), 0},
        {kGainLoop, "a Store of the Oscillator after it into its gain",
         instruments({envelope, kSaw, intoGain, kMulPop}), 0},
        // The unit after the memo's prefix, whose gains another chain writes: the prefix ends
        // before it.
        {kMemoWaveform, "a gate pair whose gains another chain writes",
         instruments({envelope, kSaw, kMulPop, kGate, kGate, kAddPop, kMulPop},
                     {envelopeUnit(0, 128, 128, 0), kLfo, globalStore(0, 3, OscillatorSlot::kGainMod),
                      globalStore(0, 4, OscillatorSlot::kGainMod), kPop}),
         1},
        {kMemoWaveform, "a gate pair whose pitch another chain writes too",
         instruments({envelope, kSaw, kMulPop, kGate, kGate, kAddPop, kMulPop},
                     {envelopeUnit(0, 128, 128, 0), kLfo, globalStore(0, 3, OscillatorSlot::kGainMod),
                      globalStore(0, 3, OscillatorSlot::kTransposeMod), globalStore(0, 4, OscillatorSlot::kGainMod),
                      kPop}),
         0},
        {kMemoWaveform, "a noise Oscillator whose gain another chain writes",
         instruments({envelope, kSaw, kMulPop, kNoise, kMulPop},
                     {envelopeUnit(0, 128, 128, 0), kLfo, globalStore(0, 3, OscillatorSlot::kGainMod), kPop}),
         0},
        // Stores in a row of one scale of the same top.
        {kSameValueStores, "two Stores of one scale",
         instruments({envelope, kLfo, pitchOf(5), pitchOf(6), kPop, kSaw, kPulse, kAddPop, kMulPop}), 1},
        {kSameValueStores, "two Stores of two scales",
         instruments({envelope, kLfo, pitchOf(5), pitchOf(6, 71), kPop, kSaw, kPulse, kAddPop, kMulPop}), 0},
        {kSameValueStores, "a Dup between them",
         instruments({envelope, kLfo, pitchOf(7), kDup, pitchOf(8), kPop, kPop, kSaw, kPulse, kAddPop, kMulPop}), 0},
        // Two Oscillators in a row of the same bytes, fed alike.
        {kTwins, "two of the same bytes", instruments({envelope, kSaw, kSaw, kAddPop, kMulPop}), 1},
        {kTwins, "both pitches fed by Stores of one scale",
         instruments({envelope, kLfo, pitchOf(5), pitchOf(6), kPop, kSaw, kSaw, kAddPop, kMulPop}), 1},
        {kTwins, "one byte apart", instruments({envelope, kSaw, oscillatorUnit(kOscTriangle, 0, 127), kAddPop, kMulPop}),
         0},
        {kTwins, "the second's pitch fed",
         instruments({envelope, kLfo, pitchOf(5), kPop, kSaw, kSaw, kAddPop, kMulPop}), 0},
        {kTwins, "two noise Oscillators", instruments({envelope, kNoise, kNoise, kAddPop, kMulPop}), 0},
        // The second runs over the block first, with the Store it feeds into an Oscillator
        // before them (its early group), the first after it.
        {kTwins, "the second in the early group",
         instruments({envelope, kSaw, kPulse, kPulse, pitchOf(1), kPop, kAddPop, kMulPop}), 0},
        // Delay, Swap, Delay, Swap on a stereo pair, of as many lines each.
        {kStereoPairs, "Delays of one line", onTwoRows({delay(7, 1), kSwap, otherDelay(9, 1), kSwap}),
         1},
        {kStereoPairs, "Delays of nine lines", onTwoRows({delay(0, 9), kSwap, otherDelay(10, 9), kSwap}),
         1},
        {kStereoPairs, "Delays of eight and one lines", onTwoRows({delay(0, 8), kSwap, otherDelay(9, 1), kSwap}),
         0},
        {kStereoPairs, "Delays of one and eight lines", onTwoRows({delay(9, 1), kSwap, otherDelay(0, 8), kSwap}),
         0},
        {kStereoPairs, "Delay, Delay, Swap, Swap", onTwoRows({delay(7, 1), otherDelay(9, 1), kSwap, kSwap}),
         0},
        {kStereoPairs, "the second Swap a Mul", onTwoRows({delay(7, 1), kSwap, otherDelay(9, 1), kMul}),
         0},
        {kStereoPairs, "three Delays, a Swap after each: one pair",
         onTwoRows({delay(7, 1), kSwap, otherDelay(9, 1), kSwap, delay(2, 1), kSwap}),
         1},
        // The global chain's pair as two steps.
        {kDelayHalves, "the reverberator's pair",
         globalChain({kSumAux, delay(0, 8), kSwap, otherDelay(8, 8), kSwap, kSumMain, kAddPair, {kOut, {128, 0}}}), 2},
        {kDelayHalves, "Delays of eight and one lines",
         globalChain({kSumAux, delay(0, 8), kSwap, otherDelay(8, 1), kSwap, kSumMain, kAddPair, {kOut, {128, 0}}}), 0},
        // Two sums of the mix in one pass.
        {kSharedSums, "Swaps between them", globalChain({kSumAux, kSwap, kSwap, kSumMain, kAddPair, {kOut, {100, 0}}}),
         1},
        {kSharedSums, "a PushNote and a Pop between them",
         globalChain({kSumAux, kPushNote, kAddPop, kSumMain, kAddPair, {kOut, {100, 0}}}), 0},
        // The mix summed instrument by instrument, where the global chain reads it: one sum
        // step per instrument with an Out, in record order.
        {kMixOnTheWay, "two instruments with an Out, both pairs summed",
         globalChain({kSumAux, kSwap, kSwap, kSumMain, kAddPair, {kOut, {100, 0}}}), 2},
        {kMixOnTheWay, "one instrument with an Out", instruments({envelope, kSaw, kMulPop}), 1},
        {kMixOnTheWay, "only the second instrument with an Out",
         secondInstrumentOut({kSumMain, {kOut, {128, 0}}}), 1},
        {kMixOnTheWay, "a global chain that does not read the mix",
         secondInstrumentOut({kPushNote, kPushNote, {kOut, {128, 0}}}), 0},
        // Units of two instruments of the same kinds in the same order, past the memo's
        // prefix (which a Delay ends).
        {kChainPairs, "a Delay and a Filter in each",
         instruments({envelope, kSaw, kMulPop, delay(2, 1), kFilterUnit},
                     {envelopeUnit(8, 50, 80, 30), kPulse, kMulPop, otherDelay(3, 1), kFilterUnit, {kPan, {}},
                      {kOut, {90, 40}}}),
         2},
        {kChainPairs, "a Delay, a Filter and a Delay, and two Delays and a Filter",
         instruments({envelope, kSaw, kMulPop, delay(2, 1), kFilterUnit, delay(4, 1)},
                     {envelopeUnit(8, 50, 80, 30), kPulse, kMulPop, otherDelay(3, 1), otherDelay(5, 1), kFilterUnit,
                      {kPan, {}}, {kOut, {90, 40}}}),
         0},
        {kChainPairs, "a Delay and a Filter, and a Delay and two Filters",
         instruments({envelope, kSaw, kMulPop, delay(2, 1), kFilterUnit},
                     {envelopeUnit(8, 50, 80, 30), kPulse, kMulPop, otherDelay(3, 1), kFilterUnit, kFilterUnit,
                      {kPan, {}}, {kOut, {90, 40}}}),
         0},
        {kChainPairs, "a lone Delay and a stereo pair's",
         instruments({envelope, kSaw, kMulPop, kDup, delay(7, 1), kSwap, otherDelay(9, 1), kSwap, kAddPop},
                     {envelopeUnit(8, 50, 80, 30), kPulse, kMulPop, otherDelay(3, 1), {kPan, {}}, {kOut, {90, 40}}}),
         0},
    };
}

TEST(FastPaths, eachShapeIsFoundByItsRuleAndTheRenderIsThePlainLoopsEitherWay) {
    for (const ShapeCase& c : shapeCases()) {
        SCOPED_TRACE(std::string(c.shape.name) + ": " + c.song);
        TestSong song = c.make();
        RenderOptions on;
        on.fastPaths.*c.shape.on = true;
        on.threads = 1;  // planned for one thread, with the memo's whole prefixes
        Planned p = planned(song.data(), on);
        ASSERT_FALSE(p.plan.lockstep);
        EXPECT_EQ(c.shape.found(p), c.found);
        RenderOptions off = on;
        off.fastPaths.*c.shape.on = false;
        EXPECT_EQ(c.shape.found(planned(song.data(), off)), 0) << "switched off, the shape is still found";
        unsigned several = &c.shape == &kDelayHalves ? kManyThreads : 3;
        expectThePlainLoopsResult(song, kFrames, {1u, several}, on);
        if (c.found > 0) {
            SCOPED_TRACE("switched off");
            expectThePlainLoopsResult(song, kFrames, {1u, several}, off);
        }
    }
}

// The group that runs over the block first in the twins' case above is what the case says:
// the second twin, its Store and the Pop, before the first twin runs.
TEST(FastPaths, theEarlyTwinsCaseHasItsEarlyGroup) {
    const TestChain chain = {envelopeUnit(16, 64, 96, 40), kSaw, kPulse, kPulse, pitchOf(1), kPop, kAddPop, kMulPop};
    TestSong song = instruments(chain)();
    Planned p = planned(song.data());
    EXPECT_EQ(p.plan.chains[0].earlyUnits, (UnitSpan{3, 6}));
}

// The Oscillators that take the waveform of the one before them: in the tied song instrument
// 3's gate pair; in the tune instrument 4's, whose gains instruments 8 and 9 feed,
// instrument 10's pair, which nothing feeds, and instrument 3's, whose pitch two Stores of the
// same scale feed with the same values. Not instrument 6's three of the same bytes, whose
// detune Stores of other scales feed.
std::vector<int> twinSlots(const SongData& song, int record) {
    std::vector<int> slots;
    Planned p = planned(song, {.threads = 1});  // the whole prefixes
    for (const UnitPair& twin : p.fast.twins) {
        EXPECT_EQ(twin.first, twin.second - 1);
        if (twin.second >= p.plan.chains[record].begin && twin.second < p.plan.chains[record].end) {
            slots.push_back(p.engine->units[twin.second].slotIndex);
        }
    }
    return slots;
}

TEST(FastPaths, findTheTunesTwinOscillators) {
    TestSong song = tiedSong();
    EXPECT_EQ(twinSlots(song.data(), 3), std::vector<int>{3});
    for (int record = 0; record < kInstrumentCount; ++record) {
        std::vector<int> expected = record == 4                    ? std::vector<int>{11}
                                    : record == 3 || record == 10 ? std::vector<int>{2}
                                                                  : std::vector<int>{};
        EXPECT_EQ(twinSlots(pelloquinSong(), record), expected) << "record " << record;
    }
}

// Delay, Swap, Delay, Swap on a stereo pair runs both Delays in one loop over the block; a
// Delay alone runs its own loop. Each count of lines runs the loop made for it (one, four,
// eight) or the one for any count (three, nine), in pairs of as many lines each and alone,
// with lines from 1 sample to longer than a block, so that some wrap several times within a
// block and others not at all, on each build of the vector loops. The tune has one-line
// pairs longer than a block and eight-line pairs shorter than one.
TEST(FastPaths, delaysOverBlocksGiveThePlainLoopsResultOnEveryVectorPath) {
    constexpr uint32_t kDelayFrames = 4 * kSamplesPerTick;  // a little over seven blocks
    const struct {
        uint8_t lineCount;
        uint8_t leftIndex;  // each channel's first line in the table
        uint8_t rightIndex;
        bool pair;  // else the right channel's Delay is a single line, not the left's partner
    } cases[] = {{1, 7, 9, true}, {1, 9, 2, true},  {3, 3, 8, true},  {3, 8, 3, true},  {4, 0, 10, true},
                 {4, 5, 2, false}, {8, 0, 8, true}, {8, 8, 0, true},  {8, 0, 9, false}, {8, 8, 2, false},
                 {9, 0, 10, true}, {9, 10, 3, false}};
    for (VectorPath path : vectorPathsRunHere()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << int{c.lineCount} << " lines each, from entries " << int{c.leftIndex}
                                            << " and " << int{c.rightIndex} << (c.pair ? ", a pair" : ", alone")
                                            << ", the " << vectorPathName(path) << " path");
            std::vector<TestChain> chains(kVoiceCount);
            chains[0] = {envelopeUnit(0, 60, 64, 40), kSaw, kMulPop, {kPan, {}}, delay(c.leftIndex, c.lineCount), kSwap,
                         otherDelay(c.rightIndex, uint8_t(c.pair ? c.lineCount : 1)), kSwap, {kOut, {100, 60}}};
            if (!c.pair) chains[0].insert(chains[0].begin() + 6, kPushNote);
            if (!c.pair) chains[0].insert(chains[0].begin() + 8, kAddPop);
            chains[kGlobalVoice] = {{kAccumulate, {kSelectMain}}, {kOut, {128, 0}}};
            TestSong song = oneNoteSong(chains, kLengths);
            Planned p = planned(song.data());
            ASSERT_FALSE(p.plan.lockstep);
            int left = p.engine->chains[0].begin + 4;
            if (c.pair) {
                ASSERT_EQ(p.fast.stereoDelays, (std::vector<UnitPair>{{left, left + 2}})) << "the Delays must run as a pair";
            } else {
                ASSERT_TRUE(p.fast.stereoDelays.empty()) << "the Delays must run alone";
            }
            ASSERT_EQ(vectorPathFor(path), path) << "the path under test must be the one that runs";
            expectThePlainLoopsResult(song, kDelayFrames, {1u}, {.vectorPath = path});
        }
    }
}

// Units of two instruments of a kind that runs two in one loop (the unit table's
// runTogether) run so where the schedule gives both chains' parts to one worker, as with one
// thread: Delays of one line each, with lines from one sample to longer than a block, and of
// different line counts; Filters, one of them fed by a Store, and one with a unit after it in
// its chain; two Filters in each chain, the first with the first, the second with the second,
// with units between them. Both voices get note-ons in mid-block, the first while it sounds
// and after it has finished. Frames, records and lines must be the plain loop's; with several
// threads the parts may run apart, with the same result.
TEST(FastPaths, unitsOfTwoChainsInOneLoopGiveThePlainLoopsResult) {
    const std::vector<uint16_t> lengths = {1, 2049, 700, 2047, 3000, 5, 4097};
    const TestChain voice = {envelopeUnit(0, 60, 64, 40), oscillatorUnit(kOscTriangle), kMulPop};
    const TestChain otherVoice = {envelopeUnit(8, 50, 80, 30), kPulse, kMulPop};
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
        {"Filters, one fed by a Store", {kFilterUnit, {kDistortion, {80, 40}}},
         {kLfo, storeIntoFilter, kPop, {kFilter, {70, 30, 0x09}}, {kPan, {}}, {kOut, {90, 40}}}},
        {"two Filters in each chain", {kFilterUnit, {kDistortion, {80, 40}}, {kFilter, {100, 20, 0x02}}},
         {kLfo, storeIntoFilter, kPop, {kFilter, {70, 30, 0x09}}, kDup, kMulPop, {kFilter, {20, 110, 0x04}},
          {kPan, {}}, {kOut, {90, 40}}}},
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
        expectThePlainLoopsResult(song, kFrames, {1u, 3u}, {.noteMemoBytes = 0});
    }
}

// With many threads the global chain's stereo pair of Delays runs as two steps side by side,
// each on a worker of its own, and the rest of the chain after both: as in the tune, the
// aux sum through the pair, then the main sum added. Frames and lines must be the plain
// loop's on each build of the vector loops.
TEST(FastPaths, theGlobalChainsDelayPairSideBySideGivesThePlainLoopsResult) {
    constexpr uint32_t kPairFrames = 3 * kBlockFrames + 77;
    const std::vector<uint16_t> lengths = {1116, 1188, 1276, 1356, 1422, 1492, 1556, 1618,
                                           1140, 1212, 1300, 1380, 1446, 1516, 1580, 2049};
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {envelopeUnit(0, 60, 64, 40), kSaw, kMulPop, {kPan, {}}, {kOut, {100, 90}}};
    chains[kGlobalVoice] = {kSumAux,  {kDelay, {100, 20, 110, 40, 0, 8}}, kSwap, {kDelay, {90, 30, 120, 70, 8, 8}},
                            kSwap, kSumMain, kAddPair, {kOut, {128, 0}}};
    TestSong song = oneNoteSong(chains, lengths);
    Planned p = planned(song.data());
    ASSERT_FALSE(p.plan.lockstep);
    ASSERT_EQ(kDelayHalves.found(p), 2) << "the pair must run as two steps";
    for (VectorPath path : vectorPathsRunHere()) {
        SCOPED_TRACE(std::string("the ") + vectorPathName(path) + " path");
        expectThePlainLoopsResult(song, kPairFrames, {kManyThreads}, {.vectorPath = path});
    }
}

// Noise Oscillators over a block shape two samples side by side (four on the AVX2 path) where
// none of them has a note-on or a silent voice. A voice that falls silent right after a
// sample that sounds must give 0 for the silent one: here the noise is added to the Envelope
// rather than multiplied by it (which would hide a silent sample given noise), and the
// voice's release ends in one sample, at every tick start, so that sounding and silent
// samples meet at every lane. Shaped and only clamped (a shape byte of 64), on each build of
// the vector loops.
TEST(FastPaths, noiseSideBySideGivesTheSilentSampleOfAVoiceThatFallsSilentNothing) {
    const TestUnit clampedNoise{kOscillator, {64, 70, 0, 0, 64, 64, 100, kOscNoise}};
    for (VectorPath path : vectorPathsRunHere()) {
        for (const TestUnit& noise : {kNoise, clampedNoise}) {
            for (const TestUnit& combine : {kAddPop, kMulPop}) {
                SCOPED_TRACE(testing::Message() << (combine.params[0] == kStackAddPop ? "noise added" : "noise multiplied")
                                                << ", shape byte " << int{noise.params[5]} << ", the "
                                                << vectorPathName(path) << " path");
                std::vector<TestChain> chains(kVoiceCount);
                chains[0] = {envelopeUnit(0, 60, 64, 0), noise, combine, {kPan, {}}, {kOut, {100, 60}}};
                chains[kGlobalVoice] = {kSumMain, {kOut, {128, 0}}};
                TestSong song(chains);
                song.setPattern(1, {60, 0, 64, 1, 0, 67, 0, 60, 0, 1, 64, 1, 1, 0, 67, 0});
                song.play(0, 0, 1);
                expectThePlainLoopsResult(song, 16 * kSamplesPerTick, {1u, 3u}, {.vectorPath = path});
            }
        }
    }
}

}  // namespace
