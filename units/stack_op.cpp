// StackOp: rearranges or combines values on the SignalStack, or pushes the note number.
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

void runStackOp(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine&) {
    switch (unit.raw[0]) {
        case kPop:
            stack.pop();
            break;
        case kAddPop: {
            double x1 = stack.pop();
            stack.top() = stack.top() + x1;
            break;
        }
        case kMulPop: {
            double x1 = stack.pop();
            stack.top() = stack.top() * x1;
            break;
        }
        case kDup:
            stack.push(stack.top());
            break;
        case kSwap:
            std::swap(stack.top(), stack.below());
            break;
        case kAdd:
            stack.top() = stack.top() + stack.below();
            break;
        case kMul:
            stack.top() = stack.top() * stack.below();
            break;
        case kAddPair: {
            // (x1, x2) and (x3, x4) are stereo pairs, left on top.
            double left = stack.pop();
            double right = stack.pop();
            stack.top() = stack.top() + left;
            stack.below() = stack.below() + right;
            break;
        }
        default:  // PushNote: the note number as a control value
            stack.push(voice.note.i() * 0.0078125);
            break;
    }
}
