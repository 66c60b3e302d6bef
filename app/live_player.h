// Live playback: renders on a thread of its own while the audio device plays what is done.
#pragma once

#include "engine/engine.h"

// Plays the tune until it ends or Escape is pressed. Returns the process exit status.
int playLive(Engine& engine, float* output);
