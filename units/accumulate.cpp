// Accumulate: the sum of the main or the aux pairs of the eleven instruments, as a pair.
#include "units/units.h"

namespace {

constexpr uint8_t kSelectMain = 0;

}  // namespace

void runAccumulate(VoiceRecord&, PreparedUnit& unit, SignalStack& stack, Engine& engine) {
    bool main = unit.raw[0] == kSelectMain;
    double left = 0.0;
    double right = 0.0;
    for (int i = 0; i < kInstrumentCount; ++i) {
        const OutputBlock& block = engine.mix[i * engine.mixStride];
        left += (main ? block.mainLeft : block.auxLeft).f();
        right += (main ? block.mainRight : block.auxRight).f();
    }
    stack.push(right);
    stack.push(left);
}
