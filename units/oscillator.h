// Oscillator: its flags, the fields of its UnitSlot and the one noise generator, as other code
// names them.
#pragma once

#include <cstdint>

#include "units/unit_run.h"

// Oscillator flags, its last parameter byte. Each Oscillator sets one waveform bit; the bits
// are tested in the order of kOscWaveforms.
constexpr int kOscFlagsByte = 7;
constexpr uint8_t kOscSine = 0x01;
constexpr uint8_t kOscTriangle = 0x02;
constexpr uint8_t kOscPulse = 0x04;
constexpr uint8_t kOscNoise = 0x08;
constexpr uint8_t kOscLowFrequency = 0x10;
constexpr uint8_t kOscGate = 0x20;
constexpr uint8_t kOscWaveforms[] = {kOscSine, kOscTriangle, kOscPulse, kOscGate, kOscNoise};

// Whether an Oscillator's waveform is noise: it draws from the shared generator.
inline bool drawsNoise(const DecodedUnit& unit) {
    uint8_t flags = unit.raw[kOscFlagsByte];
    return (flags & kOscNoise) && !(flags & (kOscSine | kOscTriangle | kOscPulse | kOscGate));
}

// The Oscillator's UnitSlot. Its phase, and the fields other units write to modulate it.
struct OscillatorSlot {
    static constexpr int kPhase = 0;
    static constexpr int kTransposeMod = 1;
    static constexpr int kDetuneMod = 2;
    static constexpr int kBreakPhaseMod = 5;  // the gate waveform keeps its smoothed level here instead
    static constexpr int kGateLevel = 5;
    static constexpr int kGainMod = 7;
};

// The waveshape curve of its fixed amount, worked out once from the bytes.
void prepareOscillator(PreparedUnit& unit);

// The one noise generator of the engine: advances the state and returns a value in (-1, 1).
double nextNoise(int32_t& noiseState);

// Each draw multiplies the state by kNoiseMultiplier in 32 bits, so the state n draws on is
// the state times kNoiseMultiplier to the n-th power: a run of draws need not wait on one
// another. noiseValue is what the draw that leaves the generator at `state` returns.
constexpr uint32_t kNoiseMultiplier = 16007;
inline double noiseValue(uint32_t state) { return static_cast<int32_t>(state) / -2147483648.0; }

