// Pan: makes a stereo pair of the mono value on top, half of it in each channel.
#include "units/units.h"

void runPan(VoiceRecord&, PreparedUnit&, SignalStack& stack, Engine&) {
    stack.top() *= 0.5;
    stack.push(stack.top());
}
