// Where a profiled render's time went, as the benchmarks print it: the native one
// (render_bench) and the one in a browser (bench/web/): each step's time, each unit kind's,
// each worker's busy and waiting share, and what the note memo replayed.
#pragma once

#include "engine/blocks/render_profile.h"
#include "engine/engine.h"

// Nanoseconds per frame of the whole tune: 1 ns a frame is 9.4 ms of render.
double nsPerFrame(double seconds);

// What the render's pieces allow beside what a render on `threads` threads took (`wall`): per
// window of blocks the larger of the measured work shared evenly and the costliest step.
void printFloor(const RenderProfile& profile, unsigned threads, double wall);

// The tables of a profile filled by a render of the tune on `engine` (its units, by index)
// that took `wall` seconds.
void printProfileTables(const Engine& engine, const RenderProfile& profile, double wall);
