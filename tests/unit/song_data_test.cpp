// The tune's data as the engine takes it: the two unit streams, the chains they make, the
// delay lines the chains take, and the note sequence.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/chain.h"
#include "engine/render.h"
#include "tests/support/chain_rig.h"

namespace {

struct UnitRow {
    Opcode opcode;
    int depth;  // SignalStack values after the unit has run
};

struct ChainRow {
    int paramBytes;
    std::vector<UnitRow> units;  // in slot order
};

// The tune's twelve chains as they were designed: every unit with the stack depth it leaves.
// Each chain starts and ends empty; between units no chain holds more than five values.
const ChainRow kChains[kVoiceCount] = {
    // instrument 0: two sines, a second envelope driving the distortion, one echo
    {41, {{kEnvelope, 1}, {kOscillator, 2}, {kOscillator, 3}, {kStackOp, 2}, {kEnvelope, 3},
          {kStore, 3}, {kStackOp, 2}, {kStackOp, 1}, {kDistortion, 1}, {kDelay, 1}, {kPan, 2},
          {kOut, 0}}},
    // instrument 1: a pitch-swept triangle
    {28, {{kEnvelope, 1}, {kStore, 1}, {kEnvelope, 2}, {kDistortion, 2}, {kStore, 2},
          {kStackOp, 1}, {kOscillator, 2}, {kStackOp, 1}, {kPan, 2}, {kOut, 0}}},
    // instrument 2: two swept sines and two noises; the deepest chain
    {61, {{kEnvelope, 1}, {kStore, 1}, {kEnvelope, 2}, {kStore, 2}, {kStore, 2}, {kStackOp, 1},
          {kOscillator, 2}, {kOscillator, 3}, {kOscillator, 4}, {kFilter, 4}, {kOscillator, 5},
          {kStackOp, 4}, {kStackOp, 3}, {kStackOp, 2}, {kStackOp, 1}, {kFilter, 1}, {kPan, 2},
          {kOut, 0}}},
    // instrument 3: two saws climbing an octave, one echo
    {41, {{kEnvelope, 1}, {kOscillator, 2}, {kOscillator, 3}, {kStackOp, 2}, {kStackOp, 1},
          {kEnvelope, 2}, {kStore, 2}, {kStore, 2}, {kStackOp, 1}, {kDelay, 1}, {kPan, 2},
          {kOut, 0}}},
    // instrument 4: pulse times LFO, and a peak filter that instruments 8 and 9 steer
    {64, {{kEnvelope, 1}, {kOscillator, 2}, {kOscillator, 3}, {kStore, 3}, {kStackOp, 2},
          {kOscillator, 3}, {kStackOp, 2}, {kFilter, 2}, {kStackOp, 1}, {kDistortion, 1},
          {kOscillator, 2}, {kOscillator, 3}, {kStackOp, 2}, {kStore, 2}, {kStackOp, 1},
          {kFilter, 1}, {kPan, 2}, {kOut, 0}}},
    // instrument 5: band-passed noise with a different echo on each side
    {33, {{kEnvelope, 1}, {kOscillator, 2}, {kStackOp, 1}, {kFilter, 1}, {kPan, 2}, {kDelay, 2},
          {kStackOp, 2}, {kDelay, 2}, {kStackOp, 2}, {kOut, 0}}},
    // instrument 6: three LFOs detuning three saws; the longest chain
    {78, {{kEnvelope, 1}, {kOscillator, 2}, {kStore, 2}, {kStackOp, 1}, {kOscillator, 2},
          {kStore, 2}, {kStore, 2}, {kStackOp, 1}, {kOscillator, 2}, {kStore, 2}, {kStackOp, 1},
          {kOscillator, 2}, {kOscillator, 3}, {kOscillator, 4}, {kStackOp, 3}, {kStackOp, 2},
          {kStackOp, 1}, {kFilter, 1}, {kDelay, 1}, {kPan, 2}, {kOut, 0}}},
    // instrument 7: high- and low-passed noise
    {39, {{kEnvelope, 1}, {kEnvelope, 2}, {kStore, 2}, {kStackOp, 1}, {kOscillator, 2},
          {kFilter, 2}, {kOscillator, 3}, {kFilter, 3}, {kStackOp, 2}, {kStackOp, 1}, {kPan, 2},
          {kOut, 0}}},
    // instrument 8: silent, an LFO into instrument 4
    {24, {{kEnvelope, 1}, {kStackOp, 2}, {kStore, 2}, {kStackOp, 1}, {kOscillator, 2},
          {kGlobalStore, 2}, {kStackOp, 1}, {kStackOp, 0}}},
    // instrument 9: silent, its note into instrument 4
    {13, {{kEnvelope, 1}, {kStackOp, 2}, {kGlobalStore, 2}, {kStackOp, 1}, {kStackOp, 0}}},
    // instrument 10: two saws, one echo
    {31, {{kEnvelope, 1}, {kOscillator, 2}, {kOscillator, 3}, {kStackOp, 2}, {kStackOp, 1},
          {kDelay, 1}, {kPan, 2}, {kOut, 0}}},
    // global voice: reverb on the aux sums, plus the main sums
    {19, {{kAccumulate, 2}, {kDelay, 2}, {kStackOp, 2}, {kDelay, 2}, {kStackOp, 2},
          {kAccumulate, 4}, {kStackOp, 2}, {kOut, 0}}},
};

// The parameter bytes of each unit kind, by opcode, as the song format gives them.
constexpr int kParamBytesOf[] = {0, 5, 8, 3, 2, 6, 1, 2, 0, 2, 1, 5};

constexpr int kUnitCount = 142;
constexpr size_t kCommandBytes = 154;  // the units and one end byte per chain
constexpr size_t kParamBytes = 472;

// The note given by hand to the voices that tick 0 leaves silent.
constexpr int kHandSetNote = 60;

}  // namespace

TEST(SongData, tablesHaveTheSizesTheFormatGives) {
    const SongData& song = pelloquinSong();
    EXPECT_EQ(song.commands.size(), kCommandBytes);
    EXPECT_EQ(song.params.size(), kParamBytes);
    EXPECT_EQ(song.patternList.size(), size_t{kInstrumentCount} * kPatternsPerTrack);  // 1,716
    EXPECT_EQ(song.patternTable.size(), 113u * kTicksPerPattern);                      // 1,808
    EXPECT_EQ(song.delayTimes.size(), size_t{kMaxDelayTimes});
}

// Read the way the interpreter reads them for every sample, the two streams run out together:
// the twelfth chain's end byte is the last command byte and its last unit's bytes are the
// last parameter bytes; the units are the chains as designed. The engine's prepared units
// hold exactly the bytes of that reading, each decoded as byte / 128.
TEST(SongData, oneSampleConsumesBothStreamsExactly) {
    const SongData& song = pelloquinSong();
    auto engine = makeEngine(song);
    size_t commandCursor = 0;
    size_t paramCursor = 0;
    size_t unitIndex = 0;
    for (int chain = 0; chain < kVoiceCount; ++chain) {
        SCOPED_TRACE("chain " + std::to_string(chain));
        EXPECT_EQ(engine->chains[chain].begin, static_cast<int>(unitIndex));
        size_t chainStart = paramCursor;
        for (;;) {
            ASSERT_LT(commandCursor, song.commands.size());
            uint8_t opcode = song.commands[commandCursor++];
            if (opcode == kEndOfChain) break;
            ASSERT_LT(opcode, std::size(kParamBytesOf));
            const size_t slot = unitIndex - static_cast<size_t>(engine->chains[chain].begin);
            ASSERT_LT(slot, kChains[chain].units.size());
            EXPECT_EQ(opcode, kChains[chain].units[slot].opcode) << "slot " << slot;
            ASSERT_LT(unitIndex, engine->units.size());
            const PreparedUnit& unit = engine->units[unitIndex++];
            int count = kParamBytesOf[opcode];
            ASSERT_LE(paramCursor + count, song.params.size());
            EXPECT_EQ(unit.opcode, opcode);
            for (int k = 0; k < count; ++k, ++paramCursor) {
                uint8_t byte = song.params[paramCursor];
                EXPECT_EQ(unit.raw[k], byte) << "unit " << unitIndex - 1;
                EXPECT_EQ(unit.param[k], byte / 128.0f) << "unit " << unitIndex - 1;
            }
        }
        EXPECT_EQ(paramCursor - chainStart, size_t(kChains[chain].paramBytes));
        EXPECT_EQ(engine->chains[chain].end, static_cast<int>(unitIndex));
    }
    EXPECT_EQ(commandCursor, kCommandBytes);
    EXPECT_EQ(paramCursor, kParamBytes);
    EXPECT_EQ(unitIndex, size_t{kUnitCount});
    EXPECT_EQ(engine->units.size(), size_t{kUnitCount});
}

// Runs every chain of a fresh engine once, unit by unit, and compares the stack depth each
// unit leaves with the design: once with the voices as tick 0 leaves them (six sounding, five
// silent), once with every instrument sounding, so that both paths of every unit count.
TEST(SongData, stackDepthAfterEveryUnitIsTheDesignedOne) {
    for (bool everyVoiceSounding : {false, true}) {
        SCOPED_TRACE(everyVoiceSounding ? "every voice sounding" : "voices as after tick 0");
        auto engine = makeEngine(pelloquinSong());
        for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
            fetchNote(*engine, instrument, 0);
            if (everyVoiceSounding && engine->record(instrument).note.i() == 0) {
                engine->record(instrument).note.setI(kHandSetNote);
            }
        }
        OutputBlock mix[kInstrumentCount] = {};
        engine->record(kGlobalVoice).note.setI(kGlobalVoice);

        for (int record = 0; record < kVoiceCount; ++record) {
            const ChainRange& range = engine->chains[record];
            const std::vector<UnitRow>& design = kChains[record].units;
            ASSERT_EQ(range.end - range.begin, static_cast<int>(design.size())) << "chain " << record;
            SignalStack stack;
            int depthBefore = 0;
            for (size_t slot = 0; slot < design.size(); ++slot) {
                SCOPED_TRACE("chain " + std::to_string(record) + " slot " + std::to_string(slot));
                PreparedUnit& unit = engine->units[range.begin + slot];
                ASSERT_EQ(unit.opcode, design[slot].opcode);
                EXPECT_EQ(unit.slotIndex, slot);
                EXPECT_EQ(unit.stackDepth, depthBefore);
                runUnitOnStack(*engine, record, unit, stack, {mix, 1});
                EXPECT_EQ(stack.depth, design[slot].depth);
                depthBefore = design[slot].depth;
            }
        }
    }
}

namespace {

struct DelayRow {
    int record;
    int slot;
    int delayIndex;
    int lineCount;
    int firstLine;   // delay-line records the unit processes: firstLine to firstLine + lineCount - 1
    int tailRecord;  // the record after its last line, which holds its DC blocker
};

// The lines are handed out in the order the Delay units run, through all chains.
const DelayRow kDelayUnits[] = {
    {0, 9, 16, 1, 0, 1},           // instrument 0's echo
    {3, 9, 17, 1, 1, 2},           // instrument 3's echo
    {5, 5, 18, 1, 2, 3},           // instrument 5, left
    {5, 7, 17, 1, 3, 4},           // instrument 5, right
    {6, 18, 16, 1, 4, 5},          // instrument 6's echo
    {10, 5, 17, 1, 5, 6},          // instrument 10's echo
    {kGlobalVoice, 1, 0, 8, 6, 14},   // reverb, left
    {kGlobalVoice, 3, 8, 8, 14, 22},  // reverb, right
};

constexpr int kLinesTaken = 22;

int chainOf(const Engine& engine, size_t unitIndex) {
    for (int record = 0; record < kVoiceCount; ++record) {
        if (static_cast<int>(unitIndex) < engine.chains[record].end) return record;
    }
    return -1;
}

}  // namespace

TEST(SongData, delayUnitsTakeTheirLinesInChainOrder) {
    auto engine = makeEngine(pelloquinSong());
    ASSERT_GE(engine->delayLines.size(), size_t{kLinesTaken + 1});
    const DelayLine* area = engine->delayLines.data();
    size_t next = 0;
    for (size_t i = 0; i < engine->units.size(); ++i) {
        const PreparedUnit& unit = engine->units[i];
        if (unit.opcode != kDelay) continue;
        ASSERT_LT(next, std::size(kDelayUnits)) << "more Delay units than the tune has";
        const DelayRow& row = kDelayUnits[next++];
        SCOPED_TRACE("Delay unit " + std::to_string(next - 1));
        EXPECT_EQ(chainOf(*engine, i), row.record);
        EXPECT_EQ(unit.slotIndex, row.slot);
        EXPECT_EQ(unit.raw[4], row.delayIndex);
        EXPECT_EQ(unit.lineCount, row.lineCount);
        EXPECT_EQ(unit.lines - area, row.firstLine);
        EXPECT_EQ(unit.tail - area, row.tailRecord);
    }
    EXPECT_EQ(next, std::size(kDelayUnits));
}

// What the assignment does while the tune plays: every line advances once per sample and
// wraps at its own length, and the DC-blocker fields of a record serve only the unit whose
// tail it is. 23,000 samples wrap even the longest line once.
TEST(SongData, everyDelayLineRunsAtItsOwnLength) {
    constexpr uint32_t kSamples = 23000;
    // The length of each line record, by the unit that takes it.
    constexpr int kLineLength[kLinesTaken] = {
        22550, 15033, 7516, 15033, 22550, 15033,                // instruments 0, 3, 5, 5, 6, 10
        1116, 1188, 1276, 1356, 1422, 1492, 1556, 1618,  // reverb, left
        1140, 1212, 1300, 1380, 1446, 1516, 1580, 1642,  // reverb, right
    };
    std::set<int> tails;
    for (const DelayRow& row : kDelayUnits) tails.insert(row.tailRecord);

    auto engine = makeEngine(pelloquinSong());
    float frame[kChannels];
    for (uint32_t n = 0; n < kSamples; ++n) runSample(*engine, n, frame);

    for (int line = 0; line <= kLinesTaken; ++line) {
        SCOPED_TRACE("delay-line record " + std::to_string(line));
        const DelayLine& record = engine->delayLines[line];
        int expectedIndex = line < kLinesTaken ? static_cast<int>(kSamples % kLineLength[line]) : 0;
        EXPECT_EQ(record.writeIndex, expectedIndex);
        if (!tails.count(line)) {
            EXPECT_EQ(record.dcPrevInput, 0.0f) << "DC blocker state in a record that is no tail";
            EXPECT_EQ(record.dcPrevOutput, 0.0f) << "DC blocker state in a record that is no tail";
        }
    }
}

namespace {

struct OpeningRow {
    int note;          // 0: the voice stays silent
    int releaseCount;  // 1 for a release at tick 0
};

}  // namespace

TEST(NoteSequence, tickZeroStartsTheOpeningNotes) {
    constexpr OpeningRow kTickZero[kInstrumentCount] = {
        {58, 0}, {53, 0}, {0, 1}, {0, 1}, {58, 0}, {0, 1},
        {0, 1},  {53, 0}, {12, 0}, {72, 0}, {0, 1},
    };
    auto engine = makeEngine(pelloquinSong());
    for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
        fetchNote(*engine, instrument, 0);
        const VoiceRecord& voice = engine->record(instrument);
        EXPECT_EQ(voice.note.i(), kTickZero[instrument].note) << "instrument " << instrument;
        EXPECT_EQ(voice.releaseCount.i(), kTickZero[instrument].releaseCount)
            << "instrument " << instrument;
    }
}

// Instrument 10 rests for its first 40 positions: 640 release codes, counted one by one, and
// the first note-on clears the count.
TEST(NoteSequence, instrumentTenCountsItsReleasesUntilItsFirstNote) {
    constexpr int kInstrument = 10;
    constexpr uint32_t kFirstNoteTick = 640;
    constexpr int kFirstNote = 94;
    auto engine = makeEngine(pelloquinSong());
    const VoiceRecord& voice = engine->record(kInstrument);
    for (uint32_t tick = 0; tick < kFirstNoteTick; ++tick) {
        fetchNote(*engine, kInstrument, tick);
        runInstrument(*engine, kInstrument);
        ASSERT_EQ(voice.note.i(), 0) << "tick " << tick;
        ASSERT_EQ(voice.releaseCount.i(), static_cast<int>(tick + 1)) << "tick " << tick;
    }
    fetchNote(*engine, kInstrument, kFirstNoteTick);
    EXPECT_EQ(voice.note.i(), kFirstNote);
    EXPECT_EQ(voice.releaseCount.i(), 0);
}

namespace {

struct TrackRow {
    int noteOns;
    std::set<int> notes;  // the note numbers of those note-ons
};

// What each instrument plays over the whole tune.
const TrackRow kTracks[kInstrumentCount] = {
    {287, {49, 51, 53, 54, 55, 56, 57, 58, 60, 61, 63, 65}},
    {388, {53}},
    {311, {53}},
    {339, {70, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 89, 90, 91, 92}},
    {947, {51, 53, 54, 55, 56, 57, 58, 60, 61, 63, 65, 66, 68, 70, 72, 75, 77}},
    {536, {89}},
    {293, {84, 87, 89, 90, 91, 92, 93, 94, 99, 101}},
    {75, {53}},
    {90, {12, 26, 40}},
    {1287, {14, 16, 17, 19, 21, 22, 23, 24, 26, 28, 29, 31, 33, 34, 35, 36, 38, 40, 41, 43, 45,
            46, 47, 48, 50, 52, 53, 55, 57, 58, 59, 60, 67, 72}},
    {408, {89, 93, 94, 96, 98, 99, 101, 104, 106}},
};

}  // namespace

// The note sequence, instrument by instrument: how many notes start and on which numbers.
// Before each tick the release count is set to a mark; only a note-on sets it back to 0.
TEST(NoteSequence, everyInstrumentPlaysItsNotes) {
    constexpr int kMark = 1000;
    auto engine = makeEngine(pelloquinSong());
    for (int instrument = 0; instrument < kInstrumentCount; ++instrument) {
        VoiceRecord& voice = engine->record(instrument);
        int noteOns = 0;
        std::set<int> notes;
        for (uint32_t tick = 0; tick < kTotalTicks; ++tick) {
            voice.releaseCount.setI(kMark);
            fetchNote(*engine, instrument, tick);
            if (voice.releaseCount.i() != 0) continue;
            ++noteOns;
            notes.insert(voice.note.i());
        }
        EXPECT_EQ(noteOns, kTracks[instrument].noteOns) << "instrument " << instrument;
        EXPECT_EQ(notes, kTracks[instrument].notes) << "instrument " << instrument;
    }
}
