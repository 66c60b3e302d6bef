// The unit table and the decoding of the song's streams into prepared chains.
#pragma once

#include <cstddef>
#include <span>

#include "engine/engine.h"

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
    void (*prepare)(PreparedUnit& unit);  // per-kind constants, or null
};

// Indexed by opcode; entry 0 is the end of a chain.
extern const UnitKind kUnitTable[kOpcodeCount];

// Takes count bytes from stream at cursor into paramBlock as byte / 128 (exact in float32)
// and advances the cursor.
void decodeParams(std::span<const uint8_t> stream, size_t& cursor, int count, float* paramBlock);

// What a StackOp operation takes from the stack and how it changes the depth.
int stackOpNeeds(uint8_t operation);
int stackOpChange(uint8_t operation);

// A GlobalStore's target: a byte offset from the first byte of record 0.
uint32_t globalStoreOffset(const PreparedUnit& unit);
