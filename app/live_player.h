// Live playback: renders on a thread of its own while the audio device plays what is done.
#pragma once

#include <cstdint>

#include "engine/engine.h"

// Plays the tune until it ends or Escape is pressed. Returns the process exit status: 0,
// or 1 when there is no audio output to play on.
int playLive(Engine& engine, float* output);

// The progress shown for a play position: (frames × 100) / kTotalFrames, truncated, in
// unsigned 32-bit arithmetic (exact for every position up to kTotalFrames).
uint32_t percentPlayed(uint32_t framesPlayed);
