// StackOp: its operations, by its parameter byte.
#pragma once

#include <cstdint>

#include "units/units.h"

// Every other value pushes the note, as 0 does.
enum StackOperation : uint8_t {
    kStackPushNote = 0,
    kStackPop = 1,
    kStackAddPop = 2,
    kStackMulPop = 3,
    kStackDup = 4,
    kStackSwap = 5,
    kStackAdd = 6,
    kStackMul = 7,
    kStackAddPair = 8,
};

// What an operation takes from the stack and how it changes the depth.
StackEffect stackOpEffect(uint8_t operation);

// Whether a StackOp's bytes make it a Swap of the top two values.
inline bool isSwap(const uint8_t* raw) { return raw[0] == kStackSwap; }
