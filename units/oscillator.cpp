// Oscillator: sine, triangle/saw, pulse, gate pattern or noise, shaped and scaled.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>

#include "units/oscillator.h"

#include "units/oscillator_noise.h"
#include "units/units.h"

#if PELLOQUIN_AVX2_PATH
// units/oscillator_avx2.cpp: noise over a block, four samples side by side.
void runNoiseInFourLanes(const UnitRun& run, bool fedGain);
#endif

namespace {

// Parameters (decoded) and raw byte positions.
constexpr int kTranspose = 0;
constexpr int kDetune = 1;
constexpr int kPhaseOffset = 2;
constexpr int kGatePatternLow = 3;
constexpr int kBreakPhase = 4;  // raw: the gate pattern's high half
constexpr int kShapeAmount = 5;
constexpr int kFlags = kOscFlagsByte;

// UnitSlot fields.
constexpr int kPhase = OscillatorSlot::kPhase;
constexpr int kTransposeMod = OscillatorSlot::kTransposeMod;
constexpr int kDetuneMod = OscillatorSlot::kDetuneMod;
constexpr int kBreakPhaseMod = OscillatorSlot::kBreakPhaseMod;
constexpr int kGateLevel = OscillatorSlot::kGateLevel;

// One float32 step below the float32 nearest to 1/12: part of the tune's tuning.
constexpr double kOneTwelfth = std::bit_cast<float>(0x3DAAAAAAu);
constexpr double kNoteRateScale = std::bit_cast<float>(0x38C265DCu);  // 4.0879 Hz at pitch 0
constexpr double kLfoRateScale = std::bit_cast<float>(0x388B7E74u);   // 2.9334 Hz at pitch 0
constexpr double kGateSteps = 16.0;
constexpr double kGateSmoothing = 0.99609375;  // 255/256

// Pitch in semitones, summed in this order.
double pitch(int32_t note, const PreparedUnit& unit, const UnitSlot& slot) {
    double transpose = (unit.param[kTranspose] - 0.5 + slot.f(kTransposeMod)) / 0.0078125;
    double detune = 2 * (unit.param[kDetune] - 0.5);
    double y = (transpose + detune) + slot.f(kDetuneMod);
    if (!(unit.raw[kFlags] & kOscLowFrequency)) y += note;
    return y;
}

// Phase advance per sample. The same pitch gives the same increment, so the last one is kept.
double increment(PreparedUnit& unit, double y) {
    PitchMemo& memo = unit.pitchMemo;
    if (y != memo.pitch) {
        double scale = (unit.raw[kFlags] & kOscLowFrequency) ? kLfoRateScale : kNoteRateScale;
        memo.increment = std::exp2(y * kOneTwelfth) * scale;
        memo.pitch = y;
    }
    return memo.increment;
}

// Fraction of v, with v positive: v less its truncation. The phase sums lie in [1, 3) but
// for the fastest pitches, and there the truncation is 1 or 2: the same exact difference
// without the slow general truncation, which would sit in every sample's phase update.
double fraction(double v) {
    if (v < 2.0) return v - 1.0;
    if (v < 3.0) return v - 2.0;
    return v - std::trunc(v);
}

// x rounded to the nearest integer, ties to even, for 0 <= x < 2^51: adding 2^52 leaves no
// fraction bits, so the sum is rounded exactly that way (the library call does the same).
double nearestEven(double x) {
    constexpr double kNoFractionBits = 4503599627370496.0;  // 2^52
    return (x + kNoFractionBits) - kNoFractionBits;
}

double triangle(double q, double breakPhase) {
    if (q <= breakPhase) return q == breakPhase ? 1.0 : 2 * (q / breakPhase) - 1;
    return 2 * ((1 - q) / (1 - breakPhase)) - 1;
}

double gate(const PreparedUnit& unit, UnitSlot& slot, double q) {
    int step = static_cast<int>(nearestEven(q * kGateSteps)) % 16;
    unsigned pattern = unit.raw[kGatePatternLow] | (unsigned{unit.raw[kBreakPhase]} << 8);
    double g = (pattern >> step) & 1 ? 1.0 : 0.0;
    double level = g + (slot.f(kGateLevel) - g) * kGateSmoothing;
    slot.setF(kGateLevel, static_cast<float>(level));
    return level;
}


// One sample of a sounding voice, before the gain: the shaped waveform at the phase advanced
// by inc. storedPhase is the slot's phase, kept by the caller between samples; the caller
// also puts it back into the slot. Not for noise (shapedNoise), which keeps no phase.
[[gnu::always_inline]] inline double shapedWaveform(const UnitRun& run, UnitSlot& slot, double inc, uint32_t j,
                                                    float& storedPhase) {
    PreparedUnit& unit = run.unit;
    double phase = fraction((inc + storedPhase) + 1.0);
    storedPhase = static_cast<float>(phase);
    // The waveform reads the unrounded phase.
    double q = fraction((phase + unit.param[kPhaseOffset]) + 1.0);
    double breakPhase = static_cast<double>(unit.param[kBreakPhase]) + slot.f(kBreakPhaseMod);

    uint8_t flags = unit.raw[kFlags];
    double w;
    if (flags & kOscSine) {
        w = std::sin(2 * std::numbers::pi * q);
    } else if (flags & kOscTriangle) {
        w = triangle(q, breakPhase);
    } else if (flags & kOscPulse) {
        w = q <= breakPhase ? 1.0 : -1.0;
    } else if (flags & kOscGate) {
        w = gate(unit, slot, q);
    } else {
        // No waveform bit: noise all the same, with the phase advanced.
        w = noiseDraw(run, j);
    }
    return shapedByCurve(w, unit.shapeCurve);
}

double gained(const PreparedUnit& unit, const UnitSlot& slot, double shaped) { return shaped * gain(unit, slot); }

// Applies the unit's own gain to a waveform computed over the same samples before (by the
// twin's first, or by the notes step), and takes the phase and gate level that went with it
// from `source`: the same arithmetic on the same state.
void applyGain(const UnitRun& run, const double* waveform, const UnitSlot& source) {
    UnitSlot& slot = run.voice.slots[run.unit.slotIndex];
    double* out = run.stack.row(run.unit.stackDepth);
    SampleStart start(run);
    for (uint32_t j = run.first; j < run.end; ++j) {
        start(slot, j);
        out[j] = run.header[j].note == 0 ? 0.0 : gained(run.unit, slot, waveform[j]);
    }
    slot.fields[kPhase] = source.fields[kPhase];
    slot.fields[kGateLevel] = source.fields[kGateLevel];
}

// A twin takes the waveform its first computed, and its first's phase and gate level.
void runTwin(const UnitRun& run) {
    applyGain(run, run.wiring.fast.twinOf->fast.waveform[run.set], run.voice.slots[run.unit.slotIndex - 1]);
}

// The fields a bit mask names that some unit feeds over the block.
bool feedsAny(const UnitWiring& wiring, unsigned fields) {
    return std::any_of(wiring.feeds, wiring.feeds + wiring.feedCount,
                       [&](const Feed& feed) { return fields & (1u << feed.field); });
}

constexpr unsigned kPitchFields = (1u << kTransposeMod) | (1u << kDetuneMod);

// One sample, as the unit is defined: the loop over blocks is checked against it.
void runOneSample(const UnitRun& run) {
    UnitSlot& slot = run.voice.slots[run.unit.slotIndex];
    uint32_t j = run.first;
    SampleStart{run}(slot, j);
    int32_t note = run.header[j].note;
    double* out = run.stack.row(run.unit.stackDepth);
    // A silent voice pushes 0, leaves its slot alone and draws no noise.
    if (note == 0) {
        out[j] = 0.0;
        return;
    }
    // Noise reads no phase, and nothing else reads a noise Oscillator's phase (a twin never
    // copies one), so its phase is left as it is: the output is the same, without a
    // recurrence in every sample.
    if (drawsNoise(run.unit)) {
        out[j] = gained(run.unit, slot, shapedNoise(run, j));
        return;
    }
    float phase = slot.f(kPhase);
    double shaped = shapedWaveform(run, slot, increment(run.unit, pitch(note, run.unit, slot)), j, phase);
    slot.setF(kPhase, phase);
    if (double* waveform = run.wiring.fast.waveform[run.set]) waveform[j] = shaped;
    out[j] = gained(run.unit, slot, shaped);
}

// Over a block. The increment and the gain take only the note and fields of the slot, and a
// field that no unit feeds changes only when a note-on clears the slot: where nothing feeds
// them (FedPitch, FedGain false), they are worked out again only then, or for a new note,
// and a sample's work is then its phase step and its waveform. The slot's phase is written
// once at the end: no unit reads it in between.
template <bool FedPitch, bool FedGain>
void runOverBlock(const UnitRun& run) {
    PreparedUnit& unit = run.unit;
    UnitSlot& slot = run.voice.slots[unit.slotIndex];
    double* out = run.stack.row(unit.stackDepth);
    double* waveform = run.wiring.fast.waveform[run.set];  // for a twin that follows
    // The phase stays in a local between samples: reading it back from the slot would put a
    // store and a load into every step of the phase's recurrence.
    float phase = slot.f(kPhase);
    int32_t incrementNote = 0;  // the note inc was worked out for; 0: none yet
    double inc = 0.0;
    double scale = gain(unit, slot);
    SampleStart start(run);
    for (uint32_t j = run.first; j < run.end; ++j) {
        unsigned changed = start(slot, j);
        if (changed & (1u << kPhase)) phase = slot.f(kPhase);
        int32_t note = run.header[j].note;
        // A silent voice pushes 0, leaves its slot alone and draws no noise; its waveform,
        // which nothing reads, is 0 too, so that the note memo sees it unchanged.
        if (note == 0) {
            out[j] = 0.0;
            if (waveform) waveform[j] = 0.0;
            continue;
        }
        if (FedPitch || (changed & kPitchFields) || note != incrementNote) {
            inc = increment(unit, pitch(note, unit, slot));
            incrementNote = note;
        }
        if (FedGain || (changed & kGainFields)) scale = gain(unit, slot);
        double shaped = shapedWaveform(run, slot, inc, j, phase);
        if (waveform) waveform[j] = shaped;
        out[j] = shaped * scale;
    }
    slot.setF(kPhase, phase);
}

// Noise over a block, four samples side by side where the render runs the AVX2 build of the
// vector loops, else two.
void runNoise(const UnitRun& run, bool fedGain) {
#if PELLOQUIN_AVX2_PATH
    if (run.wiring.vectorPath == VectorPath::kAvx2) {
        runNoiseInFourLanes(run, fedGain);
        return;
    }
#endif
    fedGain ? runNoiseOverBlock<2, true>(run) : runNoiseOverBlock<2, false>(run);
}

}  // namespace

void prepareOscillator(PreparedUnit& unit) {
    unit.shapeCurve = waveshapeCurve(unit.param[kShapeAmount]);
    unit.pitchMemo.pitch = std::numeric_limits<double>::quiet_NaN();  // no increment computed yet
}

void runOscillator(const UnitRun& run) {
    const PreparedUnit& unit = run.unit;
    if (run.wiring.fast.twinOf) {
        runTwin(run);
    } else if (const UnitSlot* given = run.wiring.fast.givenState[run.set]) {
        applyGain(run, run.wiring.fast.waveform[run.set], *given);
    } else if (run.end - run.first == 1) {
        runOneSample(run);
    } else {
        bool fedPitch = feedsAny(run.wiring, kPitchFields);
        bool fedGain = feedsAny(run.wiring, kGainFields);
        if (drawsNoise(unit)) {
            runNoise(run, fedGain);
        } else if (fedPitch) {
            fedGain ? runOverBlock<true, true>(run) : runOverBlock<true, false>(run);
        } else {
            fedGain ? runOverBlock<false, true>(run) : runOverBlock<false, false>(run);
        }
    }
}

double nextNoise(int32_t& noiseState) {
    // Multiplied in unsigned arithmetic: the state wraps around in 32 bits.
    uint32_t state = static_cast<uint32_t>(noiseState) * kNoiseMultiplier;
    noiseState = static_cast<int32_t>(state);
    return noiseValue(state);
}

double waveshapeCurve(double amount) {
    double s = 2 * (amount - 0.5);
    // The denominator takes s as a float32, the numerator unrounded.
    return 2 * s / (1 - static_cast<double>(static_cast<float>(s)));
}

double waveshapeWithCurve(double x, double curve) { return shapedByCurve(x, curve); }

DoublePair waveshapeWithCurve(DoublePair x, double curve) { return shapedByCurve(x, curve); }

double waveshape(double x, double amount) { return waveshapeWithCurve(x, waveshapeCurve(amount)); }
