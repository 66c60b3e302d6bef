// Small songs for tests: chains written as units with their parameter bytes, and a note
// sequence in which every instrument holds on every tick until a test gives it notes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/unit_table.h"
#include "song/song.h"
#include "song/voice.h"
#include "units/stack_op.h"

// One unit: its opcode and exactly the parameter bytes its kind takes.
struct TestUnit {
    uint8_t opcode;
    std::vector<uint8_t> params;
};

using TestChain = std::vector<TestUnit>;

// The units that move values, by what they do.
inline TestUnit stackOp(uint8_t operation) { return {kStackOp, {operation}}; }
inline const TestUnit kPushNote = stackOp(kStackPushNote);
inline const TestUnit kPop = stackOp(kStackPop);
inline const TestUnit kAddPop = stackOp(kStackAddPop);
inline const TestUnit kMulPop = stackOp(kStackMulPop);
inline const TestUnit kSwap = stackOp(kStackSwap);
inline const TestUnit kAddPair = stackOp(kStackAddPair);

// A Store of the top, scaled by modAmount, into field `field` of slot `slot` of its record.
inline TestUnit store(uint8_t modAmount, int slot, int field) {
    return {kStore, {modAmount, static_cast<uint8_t>(storeFieldIndex(slot, field))}};
}

// A GlobalStore of the top, scaled by modAmount, into the cell at byte `offset` of the
// record array, or into a field of a slot of a record.
inline TestUnit globalStoreAt(uint32_t offset, uint8_t modAmount = 128) {
    return {kGlobalStore, {modAmount, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                           static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)}};
}
inline TestUnit globalStore(int record, int slot, int field, uint8_t modAmount = 128) {
    return globalStoreAt(recordArrayOffset(record, slotCell(slot, field)), modAmount);
}

class TestSong {
public:
    // chains[r] is the chain of record r; records without one get an empty chain. The line
    // lengths are the tune's unless others are given.
    explicit TestSong(const std::vector<TestChain>& chains = {}, std::vector<uint16_t> delayTimes = {});

    // The engine keeps spans into this object, so a copy would leave them dangling.
    TestSong(const TestSong&) = delete;
    TestSong& operator=(const TestSong&) = delete;
    TestSong(TestSong&&) = default;

    // Sets the sixteen NoteCodes of pattern n, adding hold patterns up to n as needed.
    // Pattern 0 holds on every tick and is what every position plays at first.
    void setPattern(int n, const std::vector<uint8_t>& codes);
    // Instrument i plays pattern n at pattern position p (ticks 16p to 16p + 15).
    void play(int instrument, int position, int pattern);
    void playEverywhere(int instrument, int pattern);

    std::vector<uint16_t> delayTimes;

    // The song as the engine reads it; valid while this object lives and is not changed.
    SongData data() const;

private:
    std::vector<uint8_t> commands_;
    std::vector<uint8_t> params_;
    std::vector<uint8_t> patternList_;
    std::vector<uint8_t> patternTable_;
};
