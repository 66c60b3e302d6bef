// The WAV export: the rendered tune as a 16-bit stereo PCM file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/render.h"

constexpr int kWavHeaderBytes = 44;

// The fixed header of a complete file of kTotalFrames frames.
std::array<uint8_t, kWavHeaderBytes> wavHeader();

// v * 32767, truncated toward zero, limited to [-32767, 32767].
int16_t toPcm16(float sample);

// Writes header and samples to a temporary file beside fileName and renames it over
// fileName only when every byte is written. On failure returns false with the reason
// (the system's text) in error, leaves no temporary file and leaves fileName untouched.
bool saveWav(const char* fileName, const float* samples, std::string& error);

// The export as the user sees it: status lines, render, save. Returns the exit status.
int writeWavFile(Engine& engine, float* output, const char* fileName,
                 const RenderOptions& options = {});
