// StackOp: rearranges or combines values on the SignalStack, or pushes the note number.
#include <utility>

#include "units/units.h"

namespace {

enum Operation : uint8_t {
    kPop = 1,
    kAddPop = 2,
    kMulPop = 3,
    kDup = 4,
    kSwap = 5,
    kAdd = 6,
    kMul = 7,
    kAddPair = 8,
    // 0 and 9 to 255: PushNote
};

}  // namespace

void runStackOp(const UnitRun& run) {
    // x1 is the top, x2 the value below it, then x3 and x4.
    int x1 = run.unit.stackDepth - 1;
    int x2 = x1 - 1;
    switch (run.unit.raw[0]) {
        case kPop:
            break;
        case kAddPop:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x2)[j] = run.stack.row(x2)[j] + run.stack.row(x1)[j];
            break;
        case kMulPop:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x2)[j] = run.stack.row(x2)[j] * run.stack.row(x1)[j];
            break;
        case kDup:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x1 + 1)[j] = run.stack.row(x1)[j];
            break;
        case kSwap:
            for (uint32_t j = run.first; j < run.end; ++j) std::swap(run.stack.row(x1)[j], run.stack.row(x2)[j]);
            break;
        case kAdd:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x1)[j] = run.stack.row(x1)[j] + run.stack.row(x2)[j];
            break;
        case kMul:
            for (uint32_t j = run.first; j < run.end; ++j) run.stack.row(x1)[j] = run.stack.row(x1)[j] * run.stack.row(x2)[j];
            break;
        case kAddPair:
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
