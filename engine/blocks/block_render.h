// A render over blocks, on threads: the program of the plan, the note memos, the pipeline of
// steps the runner follows, and what is left in the records when it ends.
#pragma once

#include "engine/engine.h"
#include "engine/render_options.h"
#include "engine/blocks/render_plan.h"

// Renders the first options.frames frames as the plan allows (not plan.lockstep), on as
// many of options.threads threads as the system grants.
void renderBlocks(Engine& engine, const RenderPlan& plan, float* output, const RenderOptions& options);
