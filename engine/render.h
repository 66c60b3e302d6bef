// The render driver: the sequencer, the plain sample loop that defines the render, and the
// entry that runs it, over blocks and threads where the song allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "engine/engine.h"
#include "engine/timing.h"

// Starts a thread that runs body. Throws std::system_error when the system refuses, as
// std::thread's constructor does.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct RenderOptions {
    unsigned threads = 0;  // 0: every core this process may run on
    // When set, the count of finished frames is stored here (release) after every block,
    // so that a reader (acquire) may use every frame below it.
    std::atomic<uint32_t>* framesDone = nullptr;
    uint32_t frames = kTotalFrames;  // how much of the tune, from its first frame
    ThreadStarter startThread = nullptr;  // null: std::thread
};

// Renders the first options.frames frames of the tune into output, left then right, in
// order. Runs once per engine; the result is the same for every thread count.
void renderSong(Engine& engine, float* output, const RenderOptions& options = {});

// One sample of the tune, the plain way that defines the result: each instrument's NoteCode
// (at a tick's first sample) and its chain, in record order, then the global chain; the
// global voice's main pair, clamped, goes into frame[0] (left) and frame[1] (right).
void runSample(Engine& engine, uint32_t frame, float* out);

// Applies the NoteCode of instrument i at tick t to its record; true for a note-on.
bool fetchNote(Engine& engine, int instrument, uint32_t tick);

// The voice-finished check: a voice whose first unit has reached kStageFinished falls silent.
void silenceIfFinished(VoiceRecord& voice);

// Runs chain i, then silences the voice if its first unit has finished.
void runInstrument(Engine& engine, int instrument);

// The output clamp: [-1, 1], and a NaN counts as 1.
float clampSample(float value);
