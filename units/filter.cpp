// Filter: a resonant two-integrator state-variable filter with a mix of its outputs.
#include "units/units.h"

namespace {

// Output bits of the flags byte.
constexpr uint8_t kFilterLowPass = 1;
constexpr uint8_t kFilterHighPass = 2;
constexpr uint8_t kFilterBandPass = 4;
constexpr uint8_t kFilterPeak = 8;  // low minus high

// Parameters.
constexpr int kFrequency = 0;
constexpr int kDamping = 1;
constexpr int kFlags = 2;

// UnitSlot fields.
constexpr int kLow = 0;
constexpr int kHigh = 1;
constexpr int kBand = 2;
constexpr int kCoefficient = 3;
constexpr int kFrequencyMod = 4;

// One sample of a sounding voice: updates the state and returns the output mix.
double filterSample(const PreparedUnit& unit, UnitSlot& slot, double x) {
    double band = slot.f(kBand);
    double frequency = static_cast<double>(unit.param[kFrequency]) + slot.f(kFrequencyMod);
    double k = frequency * frequency;
    slot.setF(kCoefficient, static_cast<float>(k));
    // The low-pass update takes the coefficient unrounded, the band-pass update as stored.
    double low = k * band + slot.f(kLow);
    slot.setF(kLow, static_cast<float>(low));
    double high = (x - low) - unit.param[kDamping] * band;
    slot.setF(kHigh, static_cast<float>(high));
    slot.setF(kBand, static_cast<float>(high * slot.f(kCoefficient) + band));

    // The output is built from the values just stored.
    uint8_t flags = unit.raw[kFlags];
    double y = 0.0;
    if (flags & kFilterLowPass) y += slot.f(kLow);
    if (flags & kFilterHighPass) y += slot.f(kHigh);
    if (flags & kFilterBandPass) y += slot.f(kBand);
    if (flags & kFilterPeak) {
        y += slot.f(kLow);
        y -= slot.f(kHigh);
    }
    return y;
}

}  // namespace

void runFilter(const UnitRun& run) {
    replaceTopWhileSounding(run, [&](UnitSlot& slot, double x) { return filterSample(run.unit, slot, x); });
}
