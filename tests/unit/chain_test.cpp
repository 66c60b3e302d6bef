// The unit streams and how the engine reads them: parameter decoding, where each unit's bytes
// and slot come from, and one sample of chains that use every unit kind.
#include "engine/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "song/timing.h"
#include "tests/support/float_bits.h"
#include "tests/support/record_cells.h"
#include "tests/support/test_song.h"
#include "tests/support/unit_rig.h"
#include "units/oscillator.h"
#include "units/stack_op.h"

namespace {

TEST(DecodeParams, takesCountBytesAsByteOver128AndAdvancesTheCursor) {
    const uint8_t stream[] = {200, 0, 64, 128, 255, 9};
    float block[kMaxParamBytes];
    std::fill(std::begin(block), std::end(block), -7.0f);
    size_t cursor = 1;
    decodeParams(stream, cursor, 4, block);
    EXPECT_EQ(cursor, 5u);
    EXPECT_EQ(block[0], 0.0f);
    EXPECT_EQ(block[1], 0.5f);
    EXPECT_EQ(block[2], 1.0f);
    EXPECT_EQ(block[3], 1.9921875f);
    EXPECT_EQ(block[4], -7.0f) << "an entry beyond the count was written";

    // Every byte value is exact.
    for (int b = 0; b < 256; ++b) {
        const uint8_t one[] = {static_cast<uint8_t>(b)};
        size_t at = 0;
        decodeParams(one, at, 1, block);
        EXPECT_EQ(block[0], b / 128.0f) << b;
    }
}

// GlobalStore offset 4548: record 4, UnitSlot 10, field 7.
constexpr uint8_t kOffset4548[] = {0xC4, 0x11, 0x00, 0x00};

// Chains that hold every unit kind once or more: a Pan (no bytes) in the middle of two chains,
// empty chains between them, a silent voice (0), a sounding one (2) and the global chain.
// Oscillator flags byte 1 (sine) and the Delay bytes 4 and 5 (first delay time, line count)
// name things; the other bytes only have to arrive at the right unit.
std::vector<TestChain> everyKindChains() {
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {{kEnvelope, {1, 2, 3, 4, 5}},
                 {kOscillator, {6, 7, 8, 9, 10, 11, 12, 1}},
                 {kStackOp, {3}},  // MulPop
                 {kPan, {}},
                 {kOut, {13, 14}}};
    chains[2] = {{kStackOp, {0}},      // PushNote
                 {kStore, {128, 66}},  // the top, unscaled, into UnitSlot 8, field 2
                 {kPan, {}},
                 {kOut, {100, 50}},
                 {kStackOp, {9}},  // PushNote
                 {kGlobalStore,
                  {192, kOffset4548[0], kOffset4548[1], kOffset4548[2], kOffset4548[3]}},
                 {kStore, {64, 255}},  // zero into UnitSlot 31, field 7
                 {kStackOp, {1}}};     // Pop
    chains[5] = {{kEnvelope, {15, 16, 17, 18, 19}},
                 {kFilter, {20, 21, 1}},
                 {kDistortion, {22, 23}},
                 {kDelay, {24, 25, 26, 27, 2, 3}},
                 {kStackOp, {1}}};
    chains[kGlobalVoice] = {{kAccumulate, {0}}, {kDelay, {30, 64, 31, 32, 0, 2}}, {kOut, {128, 0}}};
    return chains;
}

TestSong everyKindSong() {
    TestSong song(everyKindChains());
    song.delayTimes = {11, 12, 13, 14, 15};
    return song;
}

// Each chain's units in order, each with exactly its own bytes: nothing is taken for a Pan
// or for the end of a chain, slots count from 0 in every chain, and the stack depth each unit
// starts at follows from the kinds (and StackOp operations) before it.
TEST(MakeEngine, decodesEachUnitWithExactlyItsOwnBytes) {
    TestSong song = everyKindSong();
    auto engine = makeEngine(song.data());
    const auto chains = everyKindChains();

    // Starting depths, chain by chain.
    const std::vector<std::vector<int>> depths = {
        {0, 1, 2, 1, 2}, {}, {0, 1, 1, 2, 0, 1, 1, 1}, {}, {}, {0, 1, 1, 1, 1}, {}, {}, {}, {}, {},
        {0, 2, 2}};
    size_t next = 0;
    for (int record = 0; record < kVoiceCount; ++record) {
        SCOPED_TRACE("record " + std::to_string(record));
        const ChainRange& range = engine->chains[record];
        ASSERT_EQ(range.begin, static_cast<int>(next));
        ASSERT_EQ(range.end - range.begin, static_cast<int>(chains[record].size()));
        for (size_t slot = 0; slot < chains[record].size(); ++slot, ++next) {
            SCOPED_TRACE("slot " + std::to_string(slot));
            const TestUnit& written = chains[record][slot];
            const PreparedUnit& unit = engine->units[next];
            EXPECT_EQ(unit.opcode, written.opcode);
            EXPECT_EQ(unit.slotIndex, slot);
            EXPECT_EQ(unit.stackDepth, depths[record][slot]);
            for (size_t k = 0; k < written.params.size(); ++k) {
                EXPECT_EQ(unit.raw[k], written.params[k]) << "byte " << k;
                EXPECT_EQ(unit.param[k], written.params[k] / 128.0f) << "byte " << k;
            }
        }
    }
    EXPECT_EQ(engine->units.size(), next);

    // What the bytes name. Delay lines are handed out in the order the Delay units run.
    const PreparedUnit* units = engine->units.data();
    const int chain2 = engine->chains[2].begin;
    EXPECT_EQ(units[chain2 + 1].target, &engine->record(2).slots[8].fields[2]);
    EXPECT_EQ(units[chain2 + 5].target, &engine->record(4).slots[10].fields[7]);
    EXPECT_EQ(units[chain2 + 6].target, &engine->record(2).slots[31].fields[7]);
    const PreparedUnit& delay5 = units[engine->chains[5].begin + 3];
    const PreparedUnit& delay11 = units[engine->chains[kGlobalVoice].begin + 1];
    EXPECT_EQ(delay5.lineCount, 3);
    EXPECT_EQ(delay5.lines, &engine->delayLines[0]);
    EXPECT_EQ(delay11.lineCount, 2);
    EXPECT_EQ(delay11.lines, &engine->delayLines[3]);
    EXPECT_GE(engine->delayLines.size(), 5u);
}

// One sample of the twelve chains, as the render runs it. Every value below depends on a unit
// having read its own bytes: Out after a Pan takes 100 and 50, the Stores and the GlobalStore
// their own scale and target, the global Delay its dry share of 0.5.
TEST(RunChain, everyUnitUsesItsOwnBytesInASample) {
    TestSong song = everyKindSong();
    auto engine = makeEngine(song.data());
    engine->record(0).output.mainLeft.setF(0.7f);  // a silent voice's Out still writes
    engine->record(1).slots[3].fields[4].setF(-2.5f);
    engine->record(1).output.auxRight.setF(0.125f);
    engine->record(2).note.setI(64);  // PushNote gives 0.5
    engine->record(2).slots[31].fields[7].setF(9.0f);
    const auto record1 = recordCells(engine->record(1));

    for (int record = 0; record < kInstrumentCount; ++record) runChain(*engine, record);
    std::array<OutputBlock, kInstrumentCount> mix;
    for (int record = 0; record < kInstrumentCount; ++record) {
        mix[record] = engine->record(record).output;
    }
    engine->record(kGlobalVoice).note.setI(kGlobalVoice);
    runChainWithMix(*engine, kGlobalVoice, {mix.data(), 1});

    const OutputBlock& out0 = engine->record(0).output;
    EXPECT_EQ(out0.mainLeft.f(), 0.0f);
    EXPECT_EQ(out0.auxLeft.f(), 0.0f);
    EXPECT_EQ(recordCells(engine->record(1)), record1) << "an empty chain changed its record";

    VoiceRecord& voice2 = engine->record(2);
    EXPECT_EQ(voice2.slots[8].fields[2].f(), 0.5f);
    EXPECT_EQ(voice2.slots[31].fields[7].f(), 0.0f);
    EXPECT_EQ(engine->record(4).slots[10].fields[7].f(), 1.0f);  // (2 * 1.5 - 1) * 0.5
    // Pan halves 0.5; Out scales by 100/128 (main) and 50/128 (aux).
    EXPECT_EQ(voice2.output.mainLeft.f(), 0.1953125f);
    EXPECT_EQ(voice2.output.mainRight.f(), 0.1953125f);
    EXPECT_EQ(voice2.output.auxLeft.f(), 0.09765625f);
    EXPECT_EQ(voice2.output.auxRight.f(), 0.09765625f);

    // The main pairs summed; the Delay's lines are still silent, so its first output is the
    // dry share of its input; the right value passes below it unchanged.
    const OutputBlock& global = engine->record(kGlobalVoice).output;
    EXPECT_EQ(global.mainLeft.f(), 0.09765625f);
    EXPECT_EQ(global.mainRight.f(), 0.1953125f);
    EXPECT_EQ(global.auxLeft.f(), 0.0f);
}

// The silent-voice probe for every kind: the units between the probe's Accumulate and its
// Out, and the pair the Out then finds. A silent voice's Envelope, Oscillator, Filter and
// Distortion leave their slot as it was; no unit of a silent voice draws noise; a Delay works
// as always, its input entering its line.
TEST(SilentVoice, everyKindStillTakesItsParameterBytes) {
    constexpr uint8_t kHighPass = 2;
    const struct {
        const char* kind;
        TestChain units;
        double left;
        double right;
        bool slotKept;  // the slot of the first unit under test
        // A cell the units under test write, or must leave at zero: record, slot, field.
        std::optional<std::array<int, 3>> cell = std::nullopt;
        float cellValue = 0.0f;
    } cases[] = {
        // The Envelope and the Oscillator push 0.0, which the AddPop adds to the left channel.
        {"Envelope", {{kEnvelope, {32, 16, 64, 16, 200}}, kAddPop}, kProbeLeft, kProbeRight, true},
        {"Oscillator", {{kOscillator, {70, 80, 90, 100, 110, 120, 130, kOscNoise}}, kAddPop}, kProbeLeft, kProbeRight, true},
        {"Filter", {{kFilter, {64, 32, kHighPass}}}, kProbeLeft, kProbeRight, true},
        {"Distortion", {{kDistortion, {96, 64}}}, kProbeLeft, kProbeRight, true},
        // Pregain 1, dry share 0.5, one line.
        {"Delay", {{kDelay, {128, 64, 0, 0, 0, 1}}}, 0.5 * kProbeLeft, kProbeRight, false},
        {"StackOp", {{kStackOp, {9}}, kAddPop}, kProbeLeft, kProbeRight, false},  // pushes 0.0
        // A silent voice's Store writes (into its own slot here), its GlobalStore does not.
        {"Store", {{kStore, {255, 10}}}, kProbeLeft, kProbeRight, false, {{0, 1, 2}},
         static_cast<float>(2.984375 * kProbeLeft)},
        {"GlobalStore", {{kGlobalStore, {128, 0xC4, 0x11, 0, 0}}}, kProbeLeft, kProbeRight, false,
         {{4, 10, 7}}, 0.0f},
        {"Pan", {{kPan, {}}, kAddPop}, kProbeLeft, kProbeRight, false},  // two halves added again
        {"Out", {{kOut, {128, 128}}, {kAccumulate, {kSelectAux}}}, kProbeAuxLeft, kProbeAuxRight, false},
        {"Accumulate", {{kAccumulate, {kSelectAux}}, kAddPair},
         kProbeLeft + kProbeAuxLeft, kProbeRight + kProbeAuxRight, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TestSong song({silentVoiceProbe(c.units)});
        auto engine = makeCheckedEngine(song);
        UnitSlot& slot = engine->record(0).slots[1];
        for (int field = 0; field < kCellsPerSlot; ++field) slot.setF(field, 0.25f + field);
        const UnitSlot before = slot;
        TestMix mix = probeMix();
        runSilentProbe(*engine, mix);
        expectProbeOutput(*engine, c.left, c.right);
        if (c.slotKept) {
            for (int field = 0; field < kCellsPerSlot; ++field) {
                EXPECT_EQ(slot.fields[field].bits, before.fields[field].bits) << "field " << field;
            }
        }
        if (c.cell) {
            auto [record, slotIndex, field] = *c.cell;
            EXPECT_TRUE(sameBits(engine->record(record).slots[slotIndex].f(field), c.cellValue));
        }
        EXPECT_EQ(engine->noiseState, 1) << "a silent voice drew noise";
        for (size_t line = 0; line + 1 < engine->delayLines.size(); ++line) {
            EXPECT_EQ(engine->delayLines[line].writeIndex, 1) << "line " << line;
            EXPECT_TRUE(sameBits(engine->delayLines[line].ring[0], kProbeLeft)) << "line " << line;
        }
    }
}

}  // namespace
