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

namespace {

// One sample of a sounding voice.
double distortionSample(const PreparedUnit& unit, UnitSlot& slot, double x) {
    double rate = unit.param[kRefreshRate];
    double countdown = slot.f(kCountdown) - rate * rate;
    slot.setF(kCountdown, static_cast<float>(countdown));
    if (countdown > 0) return slot.f(kHeld);
    // The part of the step that overshot zero carries over into the next interval.
    slot.setF(kCountdown, static_cast<float>(countdown + 1));
    double y = waveshape(x, static_cast<double>(unit.param[kDrive]) + slot.f(kDriveMod));
    slot.setF(kHeld, static_cast<float>(y));
    return y;
}

}  // namespace

void runDistortion(const UnitRun& run) {
    UnitSlot& slot = run.voice.slots[run.unit.slotIndex];
    int top = run.unit.stackDepth - 1;
    for (uint32_t j = run.first; j < run.end; ++j) {
        beginSample(run, slot, j);
        // A silent voice passes its input through and leaves its state alone.
        if (run.header[j].note != 0) run.stack[j][top] = distortionSample(run.unit, slot, run.stack[j][top]);
    }
}
