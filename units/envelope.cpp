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

}  // namespace

void prepareEnvelope(PreparedUnit& unit) {
    for (int stage : {kStageAttack, kStageDecay, kStageRelease}) {
        unit.stageRate[stage] = std::exp2(-kEnvelopeRateScale * unit.param[stage]);
    }
}

namespace {

// One sample of a sounding voice: advances the level and returns the output.
double envelopeSample(const PreparedUnit& unit, UnitSlot& slot, int32_t releaseCount) {
    Cell& stage = slot.fields[kStage];
    // Every run during a release re-enters the release stage, whatever came before.
    if (releaseCount != 0) stage.setI(kStageRelease);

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
    return level * (static_cast<double>(unit.param[kGain]) + slot.f(kGainMod));
}

}  // namespace

void runEnvelope(const UnitRun& run) {
    UnitSlot& slot = run.voice.slots[run.unit.slotIndex];
    int push = run.unit.stackDepth;
    for (uint32_t j = run.first; j < run.end; ++j) {
        beginSample(run, slot, j);
        const VoiceHeader& header = run.header[j];
        // A silent voice pushes 0 and leaves its slot alone.
        run.stack.row(push)[j] = header.note == 0 ? 0.0 : envelopeSample(run.unit, slot, header.releaseCount);
    }
}
