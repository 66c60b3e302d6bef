// What the program says first, and which of its two modes the command line selects.
#pragma once

#include <memory>

#include "engine/engine.h"

enum class RunMode { Live, Wav };

extern const char kBanner[];
extern const char kWavFileName[];
// The two lines live playback begins with.
extern const char kPlayingText[];

// The exit status when the embedded song data breaks a rule the engine relies on.
constexpr int kBrokenSongStatus = 70;

// The start of every run: the banner, then the check of the song data. Returns the engine
// for the song, or null when the data is broken (the rule is named on standard error).
std::unique_ptr<Engine> startProgram(const SongData& song = pelloquinSong());

// The program after its process set-up: the start above, then the mode the command line
// selects, rendering `song` into outputBuffer (room for the whole tune). Returns the exit
// status. The engine is left in `engine`, which the caller keeps until the process exits: a
// render thread may still be using it.
int runProgram(int argc, const char* const* argv, const SongData& song, float* outputBuffer,
               std::unique_ptr<Engine>& engine);

// Only the first argument counts: "-wav" in any letter case selects the WAV export.
RunMode chooseMode(int argc, const char* const* argv);
