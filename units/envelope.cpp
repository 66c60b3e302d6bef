// Envelope: a level through attack, decay, sustain and release, times a gain.
#include <cmath>
#include <initializer_list>

#include "units/units.h"

namespace {

// UnitSlot fields.
constexpr int kStage = 0;  // int32
constexpr int kLevel = 1;
constexpr int kGainMod = 2;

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
    for (uint32_t j = run.first; j < run.end; ++j) {
        beginSample(run, slot, j);
        const VoiceHeader& header = run.header[j];
        // A silent voice pushes 0 and leaves its slot alone.
        if (header.note == 0) {
            out[j] = 0.0;
            continue;
        }
        EnvelopeState state{slot.fields[kStage].i(), slot.f(kLevel)};
        double gain = static_cast<double>(run.unit.param[kGain]) + slot.f(kGainMod);
        out[j] = envelopeStep(run.unit, state, header.releaseCount != 0, gain);
        slot.fields[kStage].setI(state.stage);
        slot.setF(kLevel, state.level);
    }
}

Cell& envelopeGainCell(UnitSlot& slot) { return slot.fields[kGainMod]; }

void runLeadEnvelope(const UnitRun& run, VoiceHeader* header, bool noteOn, const PreparedUnit* gainStore) {
    const PreparedUnit& unit = run.unit;
    VoiceRecord& voice = run.voice;
    UnitSlot& slot = voice.slots[unit.slotIndex];
    double* out = run.stack.row(unit.stackDepth);
    int32_t note = voice.note.i();
    int32_t releaseCount = voice.releaseCount.i();
    // Only the Store behind it writes gainMod during the stretch: any other Store that did
    // would run sample by sample with the Envelope, and then this loop is not used.
    float gainMod = slot.f(kGainMod);
    float modAmount = gainStore ? gainStore->param[0] : 0.0f;
    EnvelopeState state{slot.fields[kStage].i(), slot.f(kLevel)};
    uint32_t j = run.first;
    for (; j < run.end && note != 0; ++j) {
        header[j] = {note, releaseCount, noteOn && j == run.first};
        double gain = static_cast<double>(unit.param[kGain]) + gainMod;
        out[j] = envelopeStep(unit, state, releaseCount != 0, gain);
        if (gainStore) gainMod = modulationValue(modAmount, out[j]);
        // The voice-finished check, right after the chain's sample.
        if ((state.stage & 0xFF) == kStageFinished) note = 0;
    }
    // A silent voice pushes 0 and leaves the slot alone; the Store still writes.
    if (gainStore && j < run.end) gainMod = modulationValue(modAmount, 0.0);
    for (; j < run.end; ++j) {
        header[j] = {0, releaseCount, noteOn && j == run.first};
        out[j] = 0.0;
    }
    slot.fields[kStage].setI(state.stage);
    slot.setF(kLevel, state.level);
    if (gainStore) gainStore->target->setF(gainMod);
    voice.note.setI(note);
}
