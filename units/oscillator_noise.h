// The noise Oscillator's loop over a block and the pieces it shares with the rest of the
// Oscillator: the waveshaper, the draw, the gain. Included by units/oscillator.cpp, which
// builds the loop for every target (two samples side by side), and by
// units/oscillator_avx2.cpp, which builds it again for CPUs with AVX2 (four): the same
// source, so the same arithmetic. Everything here has internal linkage, so that each of the
// two files keeps its own build of it, and neither's code runs where the other's was meant to.
#pragma once

#include <cmath>

#include "units/oscillator.h"
#include "units/sample_pairs.h"
#include "units/units.h"

namespace {

constexpr int kGain = 6;  // parameter
constexpr int kGainMod = OscillatorSlot::kGainMod;
constexpr unsigned kGainFields = 1u << kGainMod;

// |x|, of one value or of each lane of a vector.
inline double magnitude(double x) { return std::fabs(x); }
template <typename Doubles>
[[gnu::always_inline]] inline Doubles magnitude(Doubles x) {
    Doubles m;
    for (int l = 0; l < static_cast<int>(sizeof x / sizeof x[0]); ++l) m[l] = std::fabs(x[l]);
    return m;
}

// The waveshaper on one value, or on a vector side by side with each lane the value's own
// arithmetic: x clamped to [-1, 1] (a NaN to 1), then shaped by the curve.
template <typename Value>
[[gnu::always_inline]] inline Value shapedByCurve(Value x, double curve) {
    Value xc = x < 1.0 ? x : Value{} + 1.0;
    xc = xc <= -1.0 ? Value{} - 1.0 : xc;
    // A curve of 0 (amount 0.5) leaves the clamped value as it is: xc * 1 / 1 is exact.
    if (curve == 0) return xc;
    return xc * (1 + curve) / (1 + curve * magnitude(xc));
}

// The next noise value: drawn ahead in the order the chains run, or from the generator
// right now.
[[gnu::always_inline]] inline double noiseDraw(const UnitRun& run, uint32_t j) {
    return run.wiring.noise[0] ? run.wiring.noise[run.set][j] : nextNoise(run.noiseState);
}

// The next noise value, shaped.
[[gnu::always_inline]] inline double shapedNoise(const UnitRun& run, uint32_t j) {
    return shapedByCurve(noiseDraw(run, j), run.unit.shapeCurve);
}

inline double gain(const PreparedUnit& unit, const UnitSlot& slot) {
    return static_cast<double>(unit.param[kGain]) + slot.f(kGainMod);
}

// Noise over a block: a sample's work is its draw, its shaping and its gain, each sample
// on its own (no phase: no waveform reads it, and the sample loop leaves it too). Where
// nothing feeds the unit and the noise was drawn ahead, Lanes samples of a sounding voice
// without a note-on at any of them run side by side, each lane one sample's arithmetic.
template <int Lanes, bool FedGain>
void runNoiseOverBlock(const UnitRun& run) {
    using Doubles = typename VectorLanes<Lanes>::Doubles;
    PreparedUnit& unit = run.unit;
    UnitSlot& slot = run.voice.slots[unit.slotIndex];
    double* out = run.stack.row(unit.stackDepth);
    const double* drawn = run.wiring.noise[run.set];
    double scale = gain(unit, slot);
    bool inLanes = run.wiring.feedCount == 0 && drawn;
    auto alike = [&](uint32_t j) {
        if (!inLanes || j + Lanes > run.end) return false;
        const VoiceHeader* h = run.header + j;
        for (int l = 0; l < Lanes; ++l) {
            if (h[l].note == 0 || h[l].noteOn) return false;
        }
        return true;
    };
    SampleStart start(run);
    for (uint32_t j = run.first; j < run.end;) {
        if (alike(j)) {
            storeLanes(out + j, shapedByCurve(loadLanes<Doubles>(drawn + j), unit.shapeCurve) * scale);
            j += Lanes;
            continue;
        }
        unsigned changed = start(slot, j);
        // A silent voice pushes 0, leaves its slot alone and draws no noise.
        if (run.header[j].note == 0) {
            out[j++] = 0.0;
            continue;
        }
        if (FedGain || (changed & kGainFields)) scale = gain(unit, slot);
        out[j] = shapedNoise(run, j) * scale;
        ++j;
    }
}

}  // namespace
