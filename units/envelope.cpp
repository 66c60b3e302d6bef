// Envelope: a level through attack, decay, sustain and release, times a gain.
#include <cmath>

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

}  // namespace

void prepareEnvelope(PreparedUnit& unit) {
    for (int stage : {kStageAttack, kStageDecay, kStageRelease}) {
        unit.stageRate[stage] = std::exp2(-kEnvelopeRateScale * unit.param[stage]);
    }
}

void runEnvelope(VoiceRecord& voice, PreparedUnit& unit, SignalStack& stack, Engine&) {
    if (voice.note.i() == 0) {
        stack.push(0.0);
        return;
    }
    UnitSlot& slot = voice.slots[unit.slotIndex];
    Cell& stage = slot.fields[kStage];
    // Every run during a release re-enters the release stage, whatever came before.
    if (voice.releaseCount.i() != 0) stage.setI(kStageRelease);

    double level = slot.f(kLevel);
    switch (stage.i()) {
        case kStageAttack:
            level += unit.stageRate[kStageAttack];
            if (level >= 1.0) {
                level = 1.0;
                stage.setI(kStageDecay);
            }
            slot.setF(kLevel, static_cast<float>(level));
            break;
        case kStageDecay:
            level -= unit.stageRate[kStageDecay];
            if (level <= unit.param[kSustainLevel]) {
                level = unit.param[kSustainLevel];
                stage.setI(kStageSustain);
            }
            slot.setF(kLevel, static_cast<float>(level));
            break;
        case kStageRelease:
            level -= unit.stageRate[kStageRelease];
            if (level <= 0.0) {
                level = 0.0;
                stage.setI(kStageFinished);
            }
            slot.setF(kLevel, static_cast<float>(level));
            break;
        default:  // sustain holds the stored level
            break;
    }
    // The pushed value uses the unrounded level.
    stack.push(level * (static_cast<double>(unit.param[kGain]) + slot.f(kGainMod)));
}
