// Distortion: waveshaping with sample-and-hold, which lowers the effective sample rate.
#include "units/units.h"

namespace {

// Parameters.
constexpr int kDrive = 0;
constexpr int kRefreshRate = 1;

// UnitSlot fields.
constexpr int kHeld = 0;
constexpr int kCountdown = 1;
constexpr int kDriveMod = 2;

}  // namespace

void runDistortion(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine&) {
    if (voice.note.i() == 0) return;  // a silent voice passes its input through
    UnitSlot& slot = voice.slots[unit.slotIndex];
    double rate = unit.param[kRefreshRate];
    double countdown = slot.f(kCountdown) - rate * rate;
    slot.setF(kCountdown, static_cast<float>(countdown));
    if (countdown > 0) {
        stack.top() = slot.f(kHeld);
        return;
    }
    // The part of the step that overshot zero carries over into the next interval.
    slot.setF(kCountdown, static_cast<float>(countdown + 1));
    double y = waveshape(stack.top(), static_cast<double>(unit.param[kDrive]) + slot.f(kDriveMod));
    slot.setF(kHeld, static_cast<float>(y));
    stack.top() = y;
}
