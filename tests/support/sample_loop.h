// The render driver's order, one sample at a time on the calling thread, so that a test can
// look at every record between two samples.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/timing.h"

struct SampleLoop {
    Engine& engine;
    uint32_t frame = 0;  // the sample that runs next
    // The instruments' OutputBlocks of the current sample, where the global chain reads them.
    OutputBlock mix[kInstrumentCount] = {};
};

// One sample: at a tick's first sample each instrument's NoteCode right before its chain,
// instruments 0 to 10, then the global chain with note 11. Advances loop.frame.
void runSample(SampleLoop& loop);
