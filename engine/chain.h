// The unit table and the decoding of the song's streams into prepared chains.
#pragma once

#include <cstddef>
#include <span>

#include "engine/engine.h"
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

struct UnitKind {
    const char* name;
    uint8_t paramBytes;
    uint8_t stackNeeds;  // values the unit takes or reads (StackOp: by operation)
    int8_t stackChange;  // net change of the stack depth (StackOp: by operation)
    // Whether the unit reads back what it left in its UnitSlot: what the block render must
    // clear at a note-on and feed with the values other units store there.
    bool keepsSlotState;
    void (*prepare)(PreparedUnit& unit);  // per-kind constants, or null
};

// Indexed by opcode; entry 0 is the end of a chain.
extern const UnitKind kUnitTable[kOpcodeCount];

// Takes count bytes from stream at cursor into paramBlock as byte / 128 (exact in float32)
// and advances the cursor.
void decodeParams(std::span<const uint8_t> stream, size_t& cursor, int count, float* paramBlock);

// What a unit of this kind takes from the stack and how it changes the depth; for a StackOp,
// its operation's (its first parameter byte).
StackEffect stackEffect(uint8_t opcode, uint8_t firstParamByte);

// A GlobalStore's target, from its parameter bytes: a byte offset from the first byte of
// record 0, and the cell it names.
uint32_t globalStoreOffset(const uint8_t* raw);

struct CellAddress {
    int record;
    int cell;  // within the record, 0 to 261
};

CellAddress globalStoreTarget(const uint8_t* raw);

// The unit slot a cell of a voice record belongs to, or -1 for a cell outside the slots.
int slotOfCell(int cell);
