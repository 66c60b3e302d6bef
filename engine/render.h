// The render driver: the sequencer and the loop over every sample of the tune.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/engine.h"
#include "engine/timing.h"

struct RenderOptions {
    unsigned threads = 0;  // 0: every core this process may run on
    // When set, the count of finished frames is stored here (release) after every block,
    // so that a reader (acquire) may use every frame below it.
    std::atomic<uint32_t>* framesDone = nullptr;
};

// Renders the whole tune into output: kTotalFrames frames, left then right, in order.
// Runs once per engine; the result is the same for every thread count.
void renderSong(Engine& engine, float* output, const RenderOptions& options = {});

// The cores this process may use: the CPU affinity mask or the hardware count.
unsigned defaultThreadCount();

// Applies the NoteCode of instrument i at tick t to its record; true for a note-on.
bool fetchNote(Engine& engine, int instrument, uint32_t tick);

// The voice-finished check: a voice whose first unit has reached kStageFinished falls silent.
void silenceIfFinished(VoiceRecord& voice);

// Runs chain i, then silences the voice if its first unit has finished.
void runInstrument(Engine& engine, int instrument);

// The output clamp: [-1, 1], and a NaN counts as 1.
float clampSample(float value);
