// A song's engine with what a render over blocks would make of it: the ties (the plan) and
// the fast paths the options switch on.
#pragma once

#include <memory>

#include "engine/blocks/fast_paths.h"
#include "engine/blocks/render_plan.h"
#include "engine/engine.h"
#include "engine/render_options.h"

struct Planned {
    std::unique_ptr<Engine> engine;
    RenderPlan plan;
    FastPaths fast;
};

Planned planned(const SongData& song, const RenderOptions& options = {});
