// Distortion: waveshaping with sample-and-hold, which lowers the effective sample rate.
#include "units/distortion.h"

#include "units/units.h"

namespace {

// Parameters.
constexpr int kDrive = 0;
constexpr int kRefreshRate = 1;

// UnitSlot fields.
constexpr int kHeld = DistortionSlot::kHeld;
constexpr int kCountdown = DistortionSlot::kCountdown;
constexpr int kDriveMod = DistortionSlot::kDriveMod;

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
    replaceTopWhileSounding(run, [&](UnitSlot& slot, double x) { return distortionSample(run.unit, slot, x); });
}
