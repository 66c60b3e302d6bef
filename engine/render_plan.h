// Which chains may run apart from one another. Chains interact only through what the song
// data shows: the one noise generator (its draw order), GlobalStore writes into other
// records, and Accumulate reading every instrument's OutputBlock. Chains tied by the first
// two form a group that runs interleaved, sample by sample, in record order; groups are
// independent of one another and the global chain follows them, sample by sample.
#pragma once

#include <vector>

#include "engine/engine.h"

struct RenderPlan {
    std::vector<std::vector<int>> groups;  // instrument records, each group in record order
    // True when the global chain is tied to an instrument (or an instrument reads the
    // others' outputs): then everything runs one sample at a time, in record order.
    bool lockstep = false;
};

RenderPlan planRender(const Engine& engine);
