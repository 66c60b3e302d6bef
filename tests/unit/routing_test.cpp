// The stack and routing units: StackOp, Store, GlobalStore, Pan, Out and Accumulate.
#include <vector>

#include <gtest/gtest.h>

#include "units/units.h"

#include "engine/chain.h"
#include "song/timing.h"
#include "tests/support/float_bits.h"
#include "tests/support/record_cells.h"
#include "tests/support/unit_rig.h"

namespace {


// Runs single units on a prepared signal stack and checks what they leave on the stack, in the
// voice records and in the output blocks. Stacks are written top first, and expectStack compares
// them bit for bit. The store tests also compare memory: allCells takes a snapshot before the run,
// and expectOnlyCellChanged holds the state after it against that snapshot. Where the record or
// its note matters, a test builds a song with the unit's chain in that record, makes the engine,
// sets the note and only then runs the unit.
void expectStack(const SignalStack& stack, const std::vector<double>& expected) {
    std::vector<double> actual = topFirst(stack);
    // A fatal check, because the loop indexes actual by the expected size. It returns from this
    // helper only, so the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size()) << "stack depth";
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(sameBits(actual[i], expected[i])) << "value " << i << " from the top";
    }
}

// Every cell of every record, to show that a unit wrote the one cell it names and no other.
std::vector<uint32_t> allCells(Engine& engine) {
    std::vector<uint32_t> cells;
    for (int record = 0; record < kVoiceCount; ++record) {
        auto recordOnly = recordCells(engine.record(record));
        // Records are appended in order, so a cell lies at record * kVoiceRecordCells + cell, the
        // index expectOnlyCellChanged computes.
        cells.insert(cells.end(), recordOnly.begin(), recordOnly.end());
    }
    return cells;
}

// Patches one cell in a copy of the snapshot and compares everything, so a missing write and a
// stray write both fail. The cell must hold something other than value beforehand, or a missing
// write would go unnoticed.
void expectOnlyCellChanged(const std::vector<uint32_t>& before, Engine& engine, int record,
                           int cell, float value) {
    std::vector<uint32_t> expected = before;
    expected[record * kVoiceRecordCells + cell] = bitsOf(value);
    std::vector<uint32_t> after = allCells(engine);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i], expected[i]) << "record " << i / kVoiceRecordCells << ", cell "
                                         << i % kVoiceRecordCells;
    }
}

TEST(StackOp, EachOperationOnTheStack1234) {
    // The operations run on 1, 2, 3, 4 with 1 on top. AddPair adds two pairs place by place: 1 + 3
    // = 4 and 2 + 4 = 6.
    const struct {
        uint8_t operation;
        const char* name;
        std::vector<double> after;  // top first
    } cases[] = {
        {1, "Pop", {2, 3, 4}},
        {2, "AddPop", {3, 3, 4}},
        {3, "MulPop", {2, 3, 4}},
        {4, "Dup", {1, 1, 2, 3, 4}},
        {5, "Swap", {2, 1, 3, 4}},
        {6, "Add", {3, 2, 3, 4}},
        {7, "Mul", {2, 2, 3, 4}},
        {8, "AddPair", {4, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitRig rig(stackOp(c.operation), 4);
        expectStack(rig.run({1, 2, 3, 4}), c.after);
    }
}

TEST(StackOp, SumsAndProductsStayInDoublePrecision) {
    // These decimals have no exact binary form, so a detour through float32 would change the low
    // bits that expectStack compares. The small integers of the test above could not show that.
    const struct {
        uint8_t operation;
        std::vector<double> before;
        std::vector<double> after;
    } cases[] = {
        {2, {0.1, 0.2}, {0.2 + 0.1}},
        {3, {0.1, 0.3}, {0.3 * 0.1}},
        {6, {0.1, 0.2}, {0.1 + 0.2, 0.2}},
        {7, {0.1, 0.3}, {0.1 * 0.3, 0.3}},
        {8, {0.1, 0.7, 0.2, 0.9}, {0.2 + 0.1, 0.9 + 0.7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << int{c.operation});
        UnitRig rig(stackOp(c.operation), static_cast<int>(c.before.size()));
        expectStack(rig.run(c.before), c.after);
    }
}

TEST(StackOp, ZeroAndNineTo255PushTheNoteOver128) {
    // The pushed value is note / 128: 60 / 128 = 0.46875, and 11 / 128 = 0.0859375 for the global
    // voice.
    const struct {
        int record;
        int note;
        double pushed;
    } voices[] = {
        {kGlobalVoice, kGlobalVoice, 0.0859375},
        {0, 0, 0.0},  // a silent voice
        {0, 60, 0.46875},
    };
    for (uint8_t operation : {0, 9, 100, 255}) {
        for (const auto& v : voices) {
            SCOPED_TRACE(testing::Message() << "operation " << int{operation} << ", record "
                                            << v.record << ", note " << v.note);
            std::vector<TestChain> chains(kVoiceCount);
            // The depth given to atDepth, the unit index given to runUnitAt and the number of
            // starting values agree: here all are 2.
            chains[v.record] = atDepth(2, stackOp(operation));
            TestSong song(chains);
            auto engine = makeCheckedEngine(song);
            engine->record(v.record).note.setI(v.note);
            expectStack(runUnitAt(*engine, v.record, 2, {0.7, -0.3}), {v.pushed, 0.7, -0.3});
        }
    }
}

TestUnit store(uint8_t modAmount, uint8_t targetField) {
    return {kStore, {modAmount, targetField}};
}

// Store and GlobalStore scale the top alike: the factor is 2 * modAmount - 1, and the product
// is rounded to float32 once. (The top 0.3 times 2.984375 rounds differently when the top is
// rounded first.)
constexpr double kScaledTop = 0.3;
// The byte counts in 128ths before the factor is formed: 96 / 128 = 0.75 gives 2 * 0.75 - 1 = 0.5,
// and 255 gives 2.984375.
const struct {
    uint8_t modAmount;
    float written;
} kScaleCases[] = {
    {64, 0.0f},
    {0, static_cast<float>(-kScaledTop)},
    {128, static_cast<float>(kScaledTop)},
    {255, static_cast<float>(2.984375 * kScaledTop)},
    {96, static_cast<float>(0.5 * kScaledTop)},
};

TEST(Store, WritesTheScaledTopAndLeavesTheStack) {
    // Guards the test data: if rounding once and rounding twice gave the same float, the 255 case
    // could not tell them apart.
    ASSERT_NE(bitsOf(static_cast<float>(2.984375 * kScaledTop)),
              bitsOf(static_cast<float>(2.984375 * static_cast<float>(kScaledTop))));
    for (const auto& c : kScaleCases) {
        SCOPED_TRACE(testing::Message() << "modAmount byte " << int{c.modAmount});
        UnitRig rig(store(c.modAmount, 20), 1);
        expectStack(rig.run({kScaledTop}), {kScaledTop});
        // Field index 20 is slot 20 / 8 = 2, field 20 % 8 = 4.
        EXPECT_TRUE(sameBits(rig.voice().slots[2].f(4), c.written));
    }
}

TEST(Store, FieldIndexNamesACellOfItsOwnRecordAlsoWhileSilent) {
    const struct {
        uint8_t targetField;
        int slot;
        int field;
    } cases[] = {{66, 8, 2}, {255, 31, 7}, {0, 0, 0}, {9, 1, 1}};
    for (const auto& c : cases) {
        // Note 0 is a silent voice. Store must write then too, unlike GlobalStore.
        for (int note : {60, 0}) {
            SCOPED_TRACE(testing::Message() << "targetField " << int{c.targetField} << ", note "
                                            << note);
            std::vector<TestChain> chains(3);
            chains[2] = atDepth(1, store(128, c.targetField));
            TestSong song(chains);
            auto engine = makeCheckedEngine(song);
            engine->record(2).note.setI(note);
            // Taken after the note is set, so that setting it cannot count as a change made by the
            // unit.
            std::vector<uint32_t> before = allCells(*engine);
            runUnitAt(*engine, 2, 1, {0.1});
            int cell = slotCell(c.slot, c.field);
            expectOnlyCellChanged(before, *engine, 2, cell, 0.1f);
        }
    }
}

// A GlobalStore in record 8, as in the tune, with the engine made for it.
struct GlobalStoreRig {
    GlobalStoreRig(uint8_t modAmount, uint32_t offset)
        : song(chainsWith(atDepth(1, globalStoreAt(offset, modAmount)))),
          engine(makeCheckedEngine(song)) {}

    // Nine chains make record 8 the last one given, and the other eight stay empty.
    static std::vector<TestChain> chainsWith(const TestChain& chain) {
        std::vector<TestChain> chains(9);
        chains[8] = chain;
        return chains;
    }
    SignalStack run(double top) { return runUnitAt(*engine, 8, 1, {top}); }

    // Members are initialised in declaration order, and the engine is made from the song, so song
    // must stay first.
    TestSong song;
    std::unique_ptr<Engine> engine;
};

TEST(GlobalStore, ByteOffsetNamesACellOfAnyRecord) {
    // The offset is record * 1048 + 8 + slot * 32 + field * 4. For 4548: 4 * 1048 = 4192 leaves
    // 356, less 8 is 348, which is slot 10 (320) and field 7 (28).
    const struct {
        uint32_t offset;
        int record;
        int slot;
        int field;
    } cases[] = {
        {4548, 4, 10, 7},
        {4580, 4, 11, 7},
        {8, 0, 0, 0},
        {11 * 1048 + 8, kGlobalVoice, 0, 0},
        {9412, 8, 31, 7},  // the last field of its own record: 8 * 1048 + 1028
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset);
        GlobalStoreRig rig(128, c.offset);
        // The voice has to sound, since a silent one writes nothing.
        rig.engine->record(8).note.setI(60);
        std::vector<uint32_t> before = allCells(*rig.engine);
        expectStack(rig.run(0.1), {0.1});
        int cell = slotCell(c.slot, c.field);
        expectOnlyCellChanged(before, *rig.engine, c.record, cell, 0.1f);
    }
}

TEST(GlobalStore, ScalesLikeStore) {
    for (const auto& c : kScaleCases) {
        SCOPED_TRACE(testing::Message() << "modAmount byte " << int{c.modAmount});
        GlobalStoreRig rig(c.modAmount, 4548);
        rig.engine->record(8).note.setI(60);
        expectStack(rig.run(kScaledTop), {kScaledTop});
        EXPECT_TRUE(sameBits(rig.engine->record(4).slots[10].f(7), c.written));
    }
}

TEST(GlobalStore, SilentVoiceWritesNothing) {
    GlobalStoreRig rig(128, 4548);
    // A nonzero value different from 0.1f shows that the cell is kept, neither overwritten nor
    // cleared.
    rig.engine->record(4).slots[10].setF(7, 0.25f);  // what it wrote while sounding
    std::vector<uint32_t> before = allCells(*rig.engine);
    expectStack(rig.run(0.1), {0.1});
    EXPECT_EQ(allCells(*rig.engine), before);
}

TEST(Pan, HalvesTheTopIntoAPair) {
    UnitRig alone({kPan, {}}, 1);
    expectStack(alone.run({0.6}), {0.3, 0.3});
    // The 0.9 underneath must come through untouched, one place deeper than before.
    UnitRig onTopOfAnother({kPan, {}}, 2);
    expectStack(onTopOfAnother.run({0.6, 0.9}), {0.3, 0.3, 0.9});
}

TEST(Out, OverwritesTheOutputBlockWithTheGainsTimesThePair) {
    // Gains count in 128ths and the top is the left channel: 100 / 128 * 0.7 = 0.546875 and 50 /
    // 128 * -0.3 = -0.1171875.
    const struct {
        uint8_t mainGain;
        uint8_t auxGain;
        float auxLeft, auxRight, mainLeft, mainRight;
    } cases[] = {
        {100, 50, 0.2734375f, -0.1171875f, 0.546875f, -0.234375f},
        // aux gain 0 still writes the aux pair: 0 * -0.3 is -0.0
        {128, 0, 0.0f, -0.0f, 0.7f, -0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gains " << int{c.mainGain} << ", " << int{c.auxGain});
        UnitRig rig({kOut, {c.mainGain, c.auxGain}}, 3);
        OutputBlock& out = rig.voice().output;
        for (Cell* cell : {&out.auxLeft, &out.auxRight, &out.mainLeft, &out.mainRight}) {
            // A leftover 5 would show in the result if Out added to the block or skipped a pair
            // whose gain is 0.
            cell->setF(5.0f);
        }
        expectStack(rig.run({0.7, -0.3, 0.9}), {0.9});
        EXPECT_TRUE(sameBits(out.auxLeft.f(), c.auxLeft));
        // Comparing bits matters here: an ordinary float comparison takes 0.0 and -0.0 as equal.
        EXPECT_TRUE(sameBits(out.auxRight.f(), c.auxRight));
        EXPECT_TRUE(sameBits(out.mainLeft.f(), c.mainLeft));
        EXPECT_TRUE(sameBits(out.mainRight.f(), c.mainRight));
    }
}

// An Accumulate in the global chain, reading record i's OutputBlock at blocks[i * stride].
SignalStack accumulate(uint8_t selector, const OutputBlock* blocks, uint32_t stride = 1) {
    std::vector<TestChain> chains(kVoiceCount);
    chains[kGlobalVoice] = atDepth(0, {kAccumulate, {selector}});
    TestSong song(chains);
    auto engine = makeCheckedEngine(song);
    engine->record(kGlobalVoice).note.setI(kGlobalVoice);
    MixView mix{blocks, stride};
    // The unit starts on an empty stack, so the returned stack holds just the pair it pushed.
    return runUnitAt(*engine, kGlobalVoice, 0, {}, &mix);
}

TEST(Accumulate, SumsTheMainOrTheAuxPairsOfTheElevenInstruments) {
    TestMix mix;
    // Each of the four fields gets its own series, so reading the wrong one changes the sum. Main
    // left is 11 * 10 + (0 + ... + 10) = 165, and aux right is -0.5 * 55 = -27.5.
    for (int record = 0; record < kInstrumentCount; ++record) {
        mix.blocks[record].mainLeft.setF(10.0f + record);
        mix.blocks[record].mainRight.setF(20.0f + record);
        mix.blocks[record].auxLeft.setF(1.0f + record);
        mix.blocks[record].auxRight.setF(-0.5f * record);
    }
    // Where the global voice's block would stand: never part of the sum.
    OutputBlock& beyond = mix.blocks[kGlobalVoice];
    for (Cell* cell : {&beyond.auxLeft, &beyond.auxRight, &beyond.mainLeft, &beyond.mainRight}) {
        cell->setF(1000.0f);
    }
    expectStack(accumulate(kSelectMain, mix.blocks), {165, 275});
    expectStack(accumulate(kSelectAux, mix.blocks), {66, -27.5});
}

TEST(Accumulate, SumsStayInDoublePrecision) {
    // Ten values below half a float32 step of 1.0 still count.
    TestMix mix;
    mix.blocks[0].mainLeft.setF(1.0f);
    mix.blocks[0].mainRight.setF(-1.0f);
    for (int record = 1; record < kInstrumentCount; ++record) {
        // The float32 step above 1.0 is 2^-23, so adding 2^-30 in float32 would leave 1.0
        // unchanged each time. In double the whole sum is exact, which allows the comparison by
        // bits.
        mix.blocks[record].mainLeft.setF(0x1p-30f);
        mix.blocks[record].mainRight.setF(0x1p-30f);
    }
    expectStack(accumulate(kSelectMain, mix.blocks), {1.0 + 10 * 0x1p-30, -1.0 + 10 * 0x1p-30});
}

TEST(Accumulate, ReadsRecordIAtIndexITimesTheStride) {
    // The render keeps the blocks of many samples side by side.
    OutputBlock blocks[3 * kInstrumentCount] = {};
    for (int i = 0; i < 3 * kInstrumentCount; ++i) {
        // Only every third block belongs to the sample being read: 11 * 1 = 11 and 11 * 2 = 22.
        // Ignoring the stride would read blocks 0 to 10, giving 4 * 1 + 7 * 100 = 704 on the left.
        blocks[i].mainLeft.setF(i % 3 == 0 ? 1.0f : 100.0f);
        blocks[i].mainRight.setF(i % 3 == 0 ? 2.0f : 100.0f);
    }
    expectStack(accumulate(kSelectMain, blocks, 3), {11, 22});
}

}  // namespace
