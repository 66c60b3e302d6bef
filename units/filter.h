// Filter: its output bits and the fields of its UnitSlot, as other code names them.
#pragma once

#include <cstdint>

// Output bits of the flags byte, its last parameter byte.
constexpr uint8_t kFilterLowPass = 1;
constexpr uint8_t kFilterHighPass = 2;
constexpr uint8_t kFilterBandPass = 4;
constexpr uint8_t kFilterPeak = 8;  // low minus high

// The Filter's UnitSlot: its state, its coefficient as last stored, and frequencyMod, which
// other units write to modulate its frequency.
struct FilterSlot {
    static constexpr int kLow = 0;
    static constexpr int kHigh = 1;
    static constexpr int kBand = 2;
    static constexpr int kCoefficient = 3;
    static constexpr int kFrequencyMod = 4;
};
