// Envelope: its stages and the fields of its UnitSlot, as other code names them.
#pragma once

#include <cstdint>

#include "units/unit_run.h"

// The stages, kept as an int32 in the slot's stage field. The render driver silences a voice
// whose first Envelope has reached kStageFinished.
constexpr int kStageAttack = 0;
constexpr int kStageDecay = 1;
constexpr int kStageSustain = 2;
constexpr int kStageRelease = 3;
constexpr int kStageFinished = 4;

// The Envelope's UnitSlot: stage (an int32), level and gainMod, which other units write to
// modulate its gain.
struct EnvelopeSlot {
    static constexpr int kStage = 0;
    static constexpr int kLevel = 1;
    static constexpr int kGainMod = 2;

    UnitSlot& cells;

    Cell& stage() const { return cells.fields[kStage]; }
    Cell& level() const { return cells.fields[kLevel]; }
    Cell& gainMod() const { return cells.fields[kGainMod]; }
};

// The stage rates, worked out once from the bytes.
void prepareEnvelope(PreparedUnit& unit);

// The Envelope over samples [run.first, run.end) of a sounding voice whose header stays the
// same through them (the caller keeps the headers), with its state in locals: the first
// Envelope of an instrument between two tick starts. With gainLoopModAmount set, a Store right
// behind it writes its output, scaled by that amount, into its own gainMod: a loop, which runs
// here too. Stops after the sample in which the Envelope finishes its release, and returns the
// samples it ran.
uint32_t runEnvelopeWhileSounding(const UnitRun& run, bool releasing, const float* gainLoopModAmount);

// At most how many samples a release of this Envelope takes, from full level to its end.
uint32_t releaseSamples(const DecodedUnit& unit);
