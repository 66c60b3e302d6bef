// Runs a render over blocks: the only code that starts threads or waits on another one.
#pragma once

#include "engine/engine.h"
#include "engine/render.h"
#include "engine/render_plan.h"

// Renders the first options.frames frames as the plan allows (not plan.lockstep), on as
// many of options.threads threads as the system grants; prepareBlocks must have run.
void runBlocks(Engine& engine, const RenderPlan& plan, float* output, const RenderOptions& options);

// Tells the caller that the first `frames` frames are final: framesDone and framesFinished,
// where set.
void publishFrames(const RenderOptions& options, uint32_t frames);
