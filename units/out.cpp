// Out: takes the stereo pair off the stack into the voice's OutputBlock, scaled by the main
// and the aux send.
#include "units/units.h"

namespace {

constexpr int kMainGain = 0;
constexpr int kAuxGain = 1;

}  // namespace

void runOut(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine&) {
    double left = stack.pop();
    double right = stack.pop();
    double aux = unit.param[kAuxGain];
    double main = unit.param[kMainGain];
    voice.output.auxLeft.setF(static_cast<float>(aux * left));
    voice.output.auxRight.setF(static_cast<float>(aux * right));
    voice.output.mainLeft.setF(static_cast<float>(main * left));
    voice.output.mainRight.setF(static_cast<float>(main * right));
}
