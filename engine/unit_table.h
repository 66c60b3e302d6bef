// The unit table: one row per opcode, and in it every fact about a unit kind that the engine's
// passes ask for. The interpreter runs a unit by its row, the decoding takes its bytes by it,
// the plan, the schedule and the note memo read their facts from it. Nothing else tells the
// kinds apart by a switch.
#pragma once

#include <cstdint>

#include "song/song.h"
#include "song/voice.h"
#include "units/unit_run.h"
#include "units/units.h"

constexpr uint8_t kEndOfChain = 0;
constexpr uint8_t kOpcodeCount = 12;

enum Opcode : uint8_t {
    kEnvelope = 1,
    kOscillator = 2,
    kFilter = 3,
    kDistortion = 4,
    kDelay = 5,
    kStackOp = 6,
    kStore = 7,
    kPan = 8,
    kOut = 9,
    kAccumulate = 10,
    kGlobalStore = 11,
};

// A cell of the record array: a record and a cell within it, 0 to 261.
struct CellAddress {
    int record;
    int cell;

    // The unit slot it belongs to and the field in it; -1 for a cell outside the slots.
    int slot() const { return cell >= kFirstSlotCell && cell < kOutputBlockCell ? (cell - kFirstSlotCell) / kCellsPerSlot : -1; }
    int field() const { return (cell - kFirstSlotCell) % kCellsPerSlot; }
};

struct UnitKind {
    const char* name;
    uint8_t paramBytes;
    // What it takes from the stack (or reads on it) and how it changes the depth; a StackOp's
    // by its operation, its first parameter byte.
    StackEffect stack;
    StackEffect (*stackByOperation)(uint8_t operation);
    // Whether the unit reads back what it left in its UnitSlot: what the block render must
    // clear at a note-on and feed with the values other units store there.
    bool keepsSlotState;
    // Whether its results depend on more than the note segment (its own lines, the shared
    // noise), or it acts outside its chain: the note memo's prefix ends before it. A kind that
    // may draw noise says so by drawsNoise.
    bool endsNotePrefix;
    bool (*drawsNoise)(const DecodedUnit& unit);  // null: never
    // What a sample of the unit costs, roughly, in one measure for every kind: the first
    // guess of the schedule, and the note memo's measure of what a replay saves.
    double (*cost)(const DecodedUnit& unit);
    // The cell the unit writes, from its bytes (Store: of its own record; GlobalStore: of any
    // record); null for kinds that write none.
    CellAddress (*writes)(const uint8_t* raw, int ownRecord);
    // The delay lines it takes from the area in every sample; null: none.
    int (*delayLines)(const uint8_t* raw);
    // The rules its bytes must meet for the engine to run it (song_check.h): null when they
    // do, else the rule broken; null for kinds whose every byte is good.
    const char* (*checkBytes)(const uint8_t* raw, const SongData& song);
    void (*prepare)(PreparedUnit& unit);  // per-kind constants, or null
    void (*run)(const UnitRun& run);
    // Two units of the kind, of different chains, over the same samples in one loop (their
    // recurrences overlap); null for kinds that gain nothing by it.
    void (*runTogether)(const UnitRun& first, const UnitRun& second);
};

// Indexed by opcode; entry 0 is the end of a chain.
extern const UnitKind kUnitTable[kOpcodeCount];

inline const UnitKind& kindOf(const DecodedUnit& unit) { return kUnitTable[unit.opcode]; }

StackEffect stackEffect(uint8_t opcode, uint8_t firstParamByte);
inline StackEffect stackEffect(const DecodedUnit& unit) { return stackEffect(unit.opcode, unit.raw[0]); }

inline bool keepsSlotState(const DecodedUnit& unit) { return kindOf(unit).keepsSlotState; }
inline bool drawsSharedNoise(const DecodedUnit& unit) {
    return kindOf(unit).drawsNoise && kindOf(unit).drawsNoise(unit);
}
inline bool endsNotePrefix(const DecodedUnit& unit) { return kindOf(unit).endsNotePrefix || drawsSharedNoise(unit); }
inline double guessedCost(const DecodedUnit& unit) { return kindOf(unit).cost(unit); }
inline int delayLinesTaken(const DecodedUnit& unit) { return kindOf(unit).delayLines ? kindOf(unit).delayLines(unit.raw) : 0; }

// Whether the unit writes a cell (a Store or a GlobalStore), and which: the one decoder of
// their targets.
inline bool writesCell(const DecodedUnit& unit) { return kindOf(unit).writes != nullptr; }
inline CellAddress writtenCell(const DecodedUnit& unit, int ownRecord) { return kindOf(unit).writes(unit.raw, ownRecord); }

// A GlobalStore's target as its bytes give it: a byte offset from the first byte of record 0.
uint32_t globalStoreOffset(const uint8_t* raw);
