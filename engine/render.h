// The render driver: the plain sample loop that defines the render, made of the sequencer's
// pieces, and the entry that runs the render, over blocks and threads where the song allows.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/render_options.h"
#include "engine/sequencer.h"
#include "song/timing.h"

// Renders the first options.frames frames of the tune into output, left then right, in
// order, from the engine's state as it stands: on a fresh engine, the tune from its start.
// The result is the same for every thread count, and for every render on a fresh engine.
void renderSong(Engine& engine, float* output, const RenderOptions& options = {});

// One sample of the tune, the plain way that defines the result: each instrument's NoteCode
// (at a tick's first sample) and its chain, in record order, then the global chain; the
// global voice's main pair, clamped, goes into frame[0] (left) and frame[1] (right). The
// muted instruments' output is left out of the mix (RenderOptions::mutedInstruments).
void runSample(Engine& engine, uint32_t frame, float* out, InstrumentSet muted = 0);

// The render driver's fetchNote: applies the NoteCode of instrument i at tick t to its record;
// true for a note-on.
bool fetchNote(Engine& engine, int instrument, uint32_t tick);

// Runs chain i, then the voice-finished check; muted: its output left out of the mix.
void runInstrument(Engine& engine, int instrument, bool muted = false);
