// The eleven unit kinds. Each runs once per sample as a unit of its voice's chain: it finds
// its decoded parameters in its PreparedUnit, its state in its own UnitSlot, and passes
// values on through the SignalStack.
#pragma once

#include "engine/engine.h"
#include "engine/timing.h"

// Envelope stages, kept as an int32 in field 0 of the Envelope's slot. The render driver
// silences a voice whose first Envelope has reached kStageFinished.
constexpr int kStageAttack = 0;
constexpr int kStageDecay = 1;
constexpr int kStageSustain = 2;
constexpr int kStageRelease = 3;
constexpr int kStageFinished = 4;

void runEnvelope(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runOscillator(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runFilter(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runDistortion(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runDelay(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runStackOp(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runStore(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runPan(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runOut(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runAccumulate(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);
void runGlobalStore(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine& engine);

// What each kind works out once from its parameter bytes, when the engine is made.
void prepareEnvelope(PreparedUnit& unit);
void prepareOscillator(PreparedUnit& unit);

// The waveshaper of the Oscillator and the Distortion. The curve constant depends on the
// amount alone, so a unit with a fixed amount computes it once.
double waveshapeCurve(double amount);
double waveshapeWithCurve(double x, double curve);
double waveshape(double x, double amount);

// The one noise generator of the engine: advances the state and returns a value in (-1, 1).
double nextNoise(int32_t& noiseState);

// What Store and GlobalStore write: (2 * modAmount - 1) * top, as a float32.
inline float modulationValue(float modAmount, double top) {
    return static_cast<float>((2 * static_cast<double>(modAmount) - 1) * top);
}
