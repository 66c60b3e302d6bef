// StackOp: rearranges or combines values on the SignalStack, or pushes the note number.
#include <utility>

#include "units/units.h"

StackEffect stackOpEffect(uint8_t operation) {
    switch (operation) {
        case kStackPop: return {1, -1};
        case kStackAddPop: return {2, -1};
        case kStackMulPop: return {2, -1};
        case kStackDup: return {1, +1};
        case kStackSwap: return {2, 0};
        case kStackAdd: return {2, 0};
        case kStackMul: return {2, 0};
        case kStackAddPair: return {4, -2};
        default: return {0, +1};  // PushNote
    }
}

void runStackOp(const UnitRun& run) {
    // x1 is the top, x2 the value below it, then x3 and x4.
    int x1 = run.unit.stackDepth - 1;
    int x2 = x1 - 1;
    switch (run.unit.raw[0]) {
        case kStackPop:
            break;
        case kStackAddPop:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x2)[j] = run.stack.row(x2)[j] + run.stack.row(x1)[j];
            break;
        case kStackMulPop:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x2)[j] = run.stack.row(x2)[j] * run.stack.row(x1)[j];
            break;
        case kStackDup:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x1 + 1)[j] = run.stack.row(x1)[j];
            break;
        case kStackSwap:
            for (uint32_t j = run.first; j < run.end; ++j) std::swap(run.stack.row(x1)[j], run.stack.row(x2)[j]);
            break;
        case kStackAdd:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x1)[j] = run.stack.row(x1)[j] + run.stack.row(x2)[j];
            break;
        case kStackMul:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x1)[j] = run.stack.row(x1)[j] * run.stack.row(x2)[j];
            break;
        case kStackAddPair:
            // (x1, x2) and (x3, x4) are stereo pairs, left on top: x3 + x1 on top, x4 + x2 below.
            for (uint32_t j = run.first; j < run.end; ++j) {
                run.stack.row(x2 - 1)[j] = run.stack.row(x2 - 1)[j] + run.stack.row(x1)[j];
                run.stack.row(x2 - 2)[j] = run.stack.row(x2 - 2)[j] + run.stack.row(x2)[j];
            }
            break;
        default:  // PushNote: the note number as a control value
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x1 + 1)[j] = run.header[j].note * 0.0078125;
            break;
    }
}
