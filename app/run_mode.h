// What the program says first, and which of its two modes the command line selects.
#pragma once

enum class RunMode { Live, Wav };

extern const char kBanner[];
extern const char kWavFileName[];

// Only the first argument counts: "-wav" in any letter case selects the WAV export.
RunMode chooseMode(int argc, const char* const* argv);
