// The WAV export: the rendered tune as a 16-bit stereo PCM file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/render.h"

constexpr int kWavHeaderBytes = 44;

// The fixed header of a complete file of kTotalFrames frames.
std::array<uint8_t, kWavHeaderBytes> wavHeader();

// v * 32767, truncated toward zero, limited to [-32767, 32767].
int16_t toPcm16(float sample);

// The export as the user sees it: status lines, then the render (with options) on a thread of
// its own while this one writes each finished part of it to a new file beside fileName
// (app/file_replace.h: without a name where the system allows), which takes the place of
// fileName once every byte is written. The memory of the frames written is given back to the
// system as the writing goes on (app/memory_release.h): output holds no tune afterwards, and
// the render is held while it is a few MiB of frames ahead of the writing, so that a slow
// disk does not leave the rendered tune in memory. With
// one thread the render runs on the calling thread, which writes each part as the render
// finishes it. On failure: one line on standard error, no temporary file left, fileName
// untouched. Returns the exit status; when this thread is refused memory, the exception is
// thrown on, the file discarded.
int writeWavFile(Engine& engine, float* output, const char* fileName,
                 const RenderOptions& options = {});
