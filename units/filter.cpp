// Filter: a resonant two-integrator state-variable filter with a mix of its outputs.
#include "units/filter.h"

#include "units/units.h"

namespace {

// Parameters.
constexpr int kFrequency = 0;
constexpr int kDamping = 1;
constexpr int kFlags = 2;

// UnitSlot fields.
constexpr int kLow = FilterSlot::kLow;
constexpr int kHigh = FilterSlot::kHigh;
constexpr int kBand = FilterSlot::kBand;
constexpr int kCoefficient = FilterSlot::kCoefficient;
constexpr int kFrequencyMod = FilterSlot::kFrequencyMod;

constexpr unsigned kStateFields = (1u << kLow) | (1u << kHigh) | (1u << kBand) | (1u << kCoefficient);

// The fields the filter writes, as float32 in locals while it runs over a block: kept in the
// slot, each sample's recurrence would wait on the stores of the sample before.
struct FilterState {
    float low;
    float high;
    float band;
    float coefficient;
};

FilterState stateIn(const UnitSlot& slot) {
    return {slot.f(kLow), slot.f(kHigh), slot.f(kBand), slot.f(kCoefficient)};
}

void putState(UnitSlot& slot, const FilterState& state) {
    slot.setF(kLow, state.low);
    slot.setF(kHigh, state.high);
    slot.setF(kBand, state.band);
    slot.setF(kCoefficient, state.coefficient);
}

// The state fields that SampleStart changed (a note-on's clear, or a feed) take their new
// value; the others keep the one in the locals.
void takeChanged(FilterState& state, const UnitSlot& slot, unsigned changed) {
    if (changed & (1u << kLow)) state.low = slot.f(kLow);
    if (changed & (1u << kHigh)) state.high = slot.f(kHigh);
    if (changed & (1u << kBand)) state.band = slot.f(kBand);
    if (changed & (1u << kCoefficient)) state.coefficient = slot.f(kCoefficient);
}

// One sample of a sounding voice: updates the state and returns the output mix.
[[gnu::always_inline]] inline double filterSample(const PreparedUnit& unit, FilterState& state, float frequencyMod,
                                                  double x) {
    double band = state.band;
    double frequency = static_cast<double>(unit.param[kFrequency]) + frequencyMod;
    double k = frequency * frequency;
    state.coefficient = static_cast<float>(k);
    // The low-pass update takes the coefficient unrounded, the band-pass update as stored.
    double low = k * band + state.low;
    state.low = static_cast<float>(low);
    double high = (x - low) - unit.param[kDamping] * band;
    state.high = static_cast<float>(high);
    state.band = static_cast<float>(high * state.coefficient + band);

    // The output is built from the values just stored.
    uint8_t flags = unit.raw[kFlags];
    double y = 0.0;
    if (flags & kFilterLowPass) y += state.low;
    if (flags & kFilterHighPass) y += state.high;
    if (flags & kFilterBandPass) y += state.band;
    if (flags & kFilterPeak) {
        y += state.low;
        y -= state.high;
    }
    return y;
}

// A Filter over a block, its state in locals: each sample as the unit defines it.
struct FilterRun {
    const UnitRun& run;
    UnitSlot& slot;
    double* row;
    FilterState state;
    SampleStart start;

    explicit FilterRun(const UnitRun& unitRun)
        : run(unitRun), slot(unitRun.voice.slots[unitRun.unit.slotIndex]),
          row(unitRun.stack.row(unitRun.unit.stackDepth - 1)), state(stateIn(slot)), start(unitRun) {}

    [[gnu::always_inline]] void sample(uint32_t j) {
        unsigned changed = start(slot, j);
        if (changed & kStateFields) takeChanged(state, slot, changed);
        // A silent voice passes the top through and leaves the slot alone.
        if (run.header[j].note != 0) row[j] = filterSample(run.unit, state, slot.f(kFrequencyMod), row[j]);
    }

    void finish() { putState(slot, state); }
};

}  // namespace

void runFilter(const UnitRun& run) {
    FilterRun filter(run);
    for (uint32_t j = run.first; j < run.end; ++j) filter.sample(j);
    filter.finish();
}

void runFiltersTogether(const UnitRun& first, const UnitRun& second) {
    FilterRun one(first);
    FilterRun other(second);
    for (uint32_t j = first.first; j < first.end; ++j) {
        one.sample(j);
        other.sample(j);
    }
    one.finish();
    other.finish();
}
