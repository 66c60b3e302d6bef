/*
 * Maps a schedule step's kind to the constant that labels its line in the render profile.
 */
#include "engine/blocks/render_profile.h"

#include "engine/blocks/schedule.h"

const char* stepLabel(StepKind kind) {
    switch (kind) {
        case StepKind::kSampleMajor: return RenderProfile::kNotesAndMemo;
        case StepKind::kNoise: return RenderProfile::kNoise;
        case StepKind::kBlockPart: return RenderProfile::kBlockPart;
        case StepKind::kGlobal: return RenderProfile::kGlobalChain;
        case StepKind::kDelayHalf: return RenderProfile::kDelayHalf;
    }
    // With no default case above, a kind the switch does not list ends up here.
    return "";
}
