// The unit table: one row per opcode, and in it every fact about a unit kind that a pass of
// the engine asks for. The interpreter runs a unit by its row, the decoding takes its bytes by
// it, and the plan, the fast paths, the note memo, the schedule, the steps and the page read
// their facts from it: no other code tells the kinds apart, by a switch or by name.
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

// A row of the table. Every field but the name, the bytes and the run has a default that
// means "not this kind": a row names only what its kind does.
struct UnitKind {
    const char* name;
    uint8_t paramBytes;

    // What it takes from the stack (or reads on it) and how it changes the depth; a StackOp's
    // by its operation, its first parameter byte.
    StackEffect stack;
    StackEffect (*stackByOperation)(uint8_t operation) = nullptr;
    // Whether its operation, by its bytes, swaps the top two values and nothing else.
    bool (*swapsTopTwo)(const uint8_t* raw) = nullptr;

    // Whether the unit reads back what it left in its UnitSlot: what the block render must
    // clear at a note-on and feed with the values other units store there.
    bool keepsSlotState = false;
    // Whether its results depend on more than the note segment (its own lines, the shared
    // noise, the mix), or it acts outside its chain: the note memo's prefix ends before it.
    // A kind that may draw noise says so by drawsNoise.
    bool endsNotePrefix = false;
    bool (*drawsNoise)(const DecodedUnit& unit) = nullptr;  // from the one shared generator
    // Whether it reads the instruments' OutputBlocks (the mix), and whether it writes its own
    // record's OutputBlock, through which its instrument is heard.
    bool readsMix = false;
    bool writesOutputBlock = false;

    // The cell the unit writes, from its bytes; null for kinds that write none. A kind that
    // writes any record (not only its own) writes only while its own voice sounds.
    CellAddress (*writes)(const uint8_t* raw, int ownRecord) = nullptr;
    bool writesAnyRecord = false;
    // Whether two units of the kind write the same value from the same top (their bytes but
    // for the target alike).
    bool (*writesSameValue)(const uint8_t* raw, const uint8_t* other) = nullptr;

    // The delay lines it takes from the area in every sample; null: none.
    int (*delayLines)(const uint8_t* raw) = nullptr;

    // The field of its slot that is added to its gain, which other units write; -1: none.
    int gainField = -1;
    // Whether its output is a waveform times its gain, the waveform a function of its bytes,
    // its note and its slot alone: another run may compute the waveform, and the unit only
    // apply its gain to it (the Oscillator).
    bool waveformBeforeGain = false;
    // As the first unit of an instrument, whose state the voice-finished check reads: its own
    // loop over samples of a sounding voice whose header stays the same, to the sample in
    // which it ends the note; with gainLoopModAmount, a Store right behind it writes its
    // output, so scaled, into its gainField. Returns the samples it ran. Null: none.
    uint32_t (*runAsLead)(const UnitRun& run, bool releasing, const float* gainLoopModAmount) = nullptr;
    // At most how many samples it takes, once released, to end the note; null: unknown.
    uint32_t (*releaseSamples)(const DecodedUnit& unit) = nullptr;

    // What a sample of the unit costs, roughly, in one measure for every kind: the first
    // guess of the schedule, and the note memo's measure of what a replay saves.
    double cost = 1;
    double costPerLine = 0;

    // The rules its bytes must meet for the engine to run it (song_check.h): null when they
    // do, else the rule broken; null for kinds whose every byte is good.
    const char* (*checkBytes)(const uint8_t* raw, const SongData& song) = nullptr;
    void (*prepare)(PreparedUnit& unit) = nullptr;  // per-kind constants
    void (*run)(const UnitRun& run) = nullptr;

    // Two units of the kind, of different chains, over the same samples in one loop (their
    // recurrences overlap); null for kinds that gain nothing by it.
    void (*runTogether)(const UnitRun& first, const UnitRun& second) = nullptr;
    // Two units of the kind on two rows of one chain's stack (a stereo pair), the first
    // running both in one loop, where their bytes allow it; and one of the two alone, so that
    // each may run on a worker of its own.
    bool (*pairsOnTwoRows)(const DecodedUnit& first, const DecodedUnit& second) = nullptr;
    void (*runHalfOfPair)(const UnitRun& run, bool second) = nullptr;
};

// Indexed by opcode; entry 0 is the end of a chain.
extern const UnitKind kUnitTable[kOpcodeCount];

inline const UnitKind& kindOf(const DecodedUnit& unit) { return kUnitTable[unit.opcode]; }

// A unit's stack effect by its opcode and first parameter byte; a decoded unit keeps its own
// (DecodedUnit::stack), as it keeps whether it draws noise.
StackEffect stackEffect(uint8_t opcode, uint8_t firstParamByte);
inline bool swapsTopTwo(const DecodedUnit& unit) {
    return kindOf(unit).swapsTopTwo && kindOf(unit).swapsTopTwo(unit.raw);
}

inline bool keepsSlotState(const DecodedUnit& unit) { return kindOf(unit).keepsSlotState; }
inline bool endsNotePrefix(const DecodedUnit& unit) { return kindOf(unit).endsNotePrefix || unit.drawsSharedNoise; }
inline bool readsMix(const DecodedUnit& unit) { return kindOf(unit).readsMix; }
inline bool writesOutputBlock(const DecodedUnit& unit) { return kindOf(unit).writesOutputBlock; }
inline double guessedCost(const DecodedUnit& unit) { return kindOf(unit).cost + kindOf(unit).costPerLine * unit.lineCount; }
inline int delayLinesTaken(const DecodedUnit& unit) { return kindOf(unit).delayLines ? kindOf(unit).delayLines(unit.raw) : 0; }

// Whether the unit writes a cell, of its own record only (a Store) or of any record (a
// GlobalStore, while its voice sounds), and which: the one decoder of their targets.
inline bool writesCell(const DecodedUnit& unit) { return kindOf(unit).writes != nullptr; }
inline bool writesOwnRecord(const DecodedUnit& unit) { return writesCell(unit) && !kindOf(unit).writesAnyRecord; }
inline bool writesAnyRecord(const DecodedUnit& unit) { return writesCell(unit) && kindOf(unit).writesAnyRecord; }
inline CellAddress writtenCell(const DecodedUnit& unit, int ownRecord) { return kindOf(unit).writes(unit.raw, ownRecord); }
inline bool writeSameValue(const DecodedUnit& unit, const DecodedUnit& other) {
    return unit.opcode == other.opcode && kindOf(unit).writesSameValue &&
           kindOf(unit).writesSameValue(unit.raw, other.raw);
}

// Whether the unit, the first of an instrument's chain, can run in its own loop over a tick.
inline bool leadsInItsOwnLoop(const DecodedUnit& unit) { return kindOf(unit).runAsLead != nullptr; }
// The unit's field that adds to its gain, -1 for none.
inline int gainField(const DecodedUnit& unit) { return kindOf(unit).gainField; }
inline bool waveformBeforeGain(const DecodedUnit& unit) { return kindOf(unit).waveformBeforeGain; }
// Whether two units of a chain, in this order, can run as a stereo pair in one loop.
inline bool pairOnTwoRows(const DecodedUnit& first, const DecodedUnit& second) {
    return first.opcode == second.opcode && kindOf(first).pairsOnTwoRows && kindOf(first).pairsOnTwoRows(first, second);
}
// Whether two units of the unit's kind, of any chains, can run in one loop.
inline bool runsTwoInOneLoop(const DecodedUnit& unit) { return kindOf(unit).runTogether != nullptr; }

// A GlobalStore's target as its bytes give it: a byte offset from the first byte of record 0.
uint32_t globalStoreOffset(const uint8_t* raw);
