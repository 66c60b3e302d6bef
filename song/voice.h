// A voice's working storage. Its byte layout is part of the song format: Store units name
// cells by index and GlobalStore units by byte offset into the array of all records. The
// engine and the units both work on it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

constexpr int kVoiceCount = 12;  // eleven instruments and the global voice
constexpr int kInstrumentCount = 11;  // records 0 to 10
constexpr int kGlobalVoice = 11;
constexpr int kSlotsPerVoice = 32;
constexpr int kCellsPerSlot = 8;
constexpr int kVoiceRecordCells = 262;
constexpr int kVoiceRecordBytes = kVoiceRecordCells * 4;  // 1,048
constexpr int kRecordArrayBytes = kVoiceCount * kVoiceRecordBytes;  // 12,576

// Cell indexes within a record, as Store and GlobalStore count them.
constexpr int kReleaseCountCell = 0;
constexpr int kNoteCell = 1;
constexpr int kFirstSlotCell = 2;
constexpr int kOutputBlockCell = 258;  // auxLeft, auxRight, mainLeft, mainRight

// The cell of field f of UnitSlot s; the index a Store names it by (its targetField, the
// cell counted from the first slot's); and the byte offset of a cell in the record array, as
// a GlobalStore names it.
constexpr int slotCell(int slot, int field) { return kFirstSlotCell + kCellsPerSlot * slot + field; }
constexpr int storeFieldIndex(int slot, int field) { return slotCell(slot, field) - kFirstSlotCell; }
constexpr uint32_t recordArrayOffset(int record, int cell) {
    return static_cast<uint32_t>(record * kVoiceRecordBytes + 4 * cell);
}

// A 32-bit cell holds a float32 or an int32 bit pattern; each unit knows which.
struct Cell {
    uint32_t bits;

    float f() const { return std::bit_cast<float>(bits); }
    int32_t i() const { return static_cast<int32_t>(bits); }
    void setF(float value) { bits = std::bit_cast<uint32_t>(value); }
    void setI(int32_t value) { bits = static_cast<uint32_t>(value); }
};

// One unit's eight fields. The unit kind at that chain position decides what they mean.
struct UnitSlot {
    Cell fields[kCellsPerSlot];

    float f(int field) const { return fields[field].f(); }
    void setF(int field, float value) { fields[field].setF(value); }
};

// The four cells an Out unit writes and the global chain's Accumulate units read.
struct OutputBlock {
    Cell auxLeft;
    Cell auxRight;
    Cell mainLeft;
    Cell mainRight;
};

struct VoiceRecord {
    Cell releaseCount;
    Cell note;
    UnitSlot slots[kSlotsPerVoice];
    OutputBlock output;

    // Cell by index, 0 to 261, for resolving Store and GlobalStore targets.
    Cell& cell(int index);
};

static_assert(sizeof(VoiceRecord) == kVoiceRecordBytes);
static_assert(offsetof(VoiceRecord, output) == kOutputBlockCell * 4);
