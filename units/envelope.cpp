// Envelope: a level through attack, decay, sustain and release, times a gain.
#include <cmath>
#include <initializer_list>

#include "units/envelope.h"

#include "units/units.h"

namespace {

// Parameters. A stage's number is also the index of the parameter holding its rate.
constexpr int kSustainLevel = 2;
constexpr int kGain = 4;

constexpr double kEnvelopeRateScale = 24;


// Envelope state in locals: stage as the int32 of field 0, level as the float32 of field 1.
struct EnvelopeState {
    int32_t stage;
    float level;
};

// One sample of a sounding voice: advances the level and returns the output. The stored
// level is the float32 of the level; the pushed value uses it unrounded.
inline double envelopeStep(const PreparedUnit& unit, EnvelopeState& state, bool releasing, double gain) {
    // Every run during a release re-enters the release stage, whatever came before.
    if (releasing) state.stage = kStageRelease;
    double level = state.level;
    switch (state.stage) {
        case kStageAttack:
            level += unit.stageRate[kStageAttack];
            if (level >= 1.0) {
                level = 1.0;
                state.stage = kStageDecay;
            }
            state.level = static_cast<float>(level);
            break;
        case kStageDecay:
            level -= unit.stageRate[kStageDecay];
            if (level <= unit.param[kSustainLevel]) {
                level = unit.param[kSustainLevel];
                state.stage = kStageSustain;
            }
            state.level = static_cast<float>(level);
            break;
        case kStageRelease:
            level -= unit.stageRate[kStageRelease];
            if (level <= 0.0) {
                level = 0.0;
                state.stage = kStageFinished;
            }
            state.level = static_cast<float>(level);
            break;
        default:  // sustain holds the stored level
            break;
    }
    return level * gain;
}

}  // namespace

void prepareEnvelope(PreparedUnit& unit) {
    for (int stage : {kStageAttack, kStageDecay, kStageRelease}) {
        unit.stageRate[stage] = std::exp2(-kEnvelopeRateScale * unit.param[stage]);
    }
}

void runEnvelope(const UnitRun& run) {
    UnitSlot& slot = run.voice.slots[run.unit.slotIndex];
    double* out = run.stack.row(run.unit.stackDepth);
    SampleStart start(run);
    for (uint32_t j = run.first; j < run.end; ++j) {
        start(slot, j);
        const VoiceHeader& header = run.header[j];
        // A silent voice pushes 0 and leaves its slot alone.
        if (header.note == 0) {
            out[j] = 0.0;
            continue;
        }
        EnvelopeSlot fields{slot};
        EnvelopeState state{fields.stage().i(), fields.level().f()};
        double gain = static_cast<double>(run.unit.param[kGain]) + fields.gainMod().f();
        out[j] = envelopeStep(run.unit, state, header.releaseCount != 0, gain);
        fields.stage().setI(state.stage);
        fields.level().setF(state.level);
    }
}

uint32_t runEnvelopeWhileSounding(const UnitRun& run, bool releasing, const float* gainLoopModAmount) {
    const PreparedUnit& unit = run.unit;
    EnvelopeSlot fields{run.voice.slots[unit.slotIndex]};
    double* out = run.stack.row(unit.stackDepth);
    // Only the Store of the loop writes gainMod during the stretch: any other Store that did
    // would run sample by sample with the Envelope, and then this loop is not used.
    float gainMod = fields.gainMod().f();
    EnvelopeState state{fields.stage().i(), fields.level().f()};
    uint32_t j = run.first;
    while (j < run.end) {
        double gain = static_cast<double>(unit.param[kGain]) + gainMod;
        out[j] = envelopeStep(unit, state, releasing, gain);
        if (gainLoopModAmount) gainMod = modulationValue(*gainLoopModAmount, out[j]);
        ++j;
        if (state.stage == kStageFinished) break;
    }
    fields.stage().setI(state.stage);
    fields.level().setF(state.level);
    fields.gainMod().setF(gainMod);
    return j - run.first;
}

uint32_t releaseSamples(const DecodedUnit& unit) {
    return static_cast<uint32_t>(1.0 / unit.stageRate[kStageRelease]) + 2;
}
