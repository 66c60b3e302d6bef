// The page's WAV export: the file `pelloquin -wav` writes, byte for byte, made from the one
// render the page keeps (web_main.cpp) instead of a render of its own. The page renders the
// tune once, when it loads, and plays and writes from that render: a second render would
// only give the same frames again.
#pragma once

#include <atomic>
#include <cstdint>

// Prints what the export prints ("Writing WAV, please wait...", then "Done."), and writes
// fileName from output, each part once framesDone (acquire) says its frames are final: behind
// the render while it still runs. Stores the frames written so far in framesWritten (release)
// after every part, for the page's progress bar. Returns the exit status: 0, or 1 after one
// line on standard error that names what failed, no file left.
int writeRenderedWav(const float* output, const std::atomic<uint32_t>& framesDone,
                     std::atomic<uint32_t>& framesWritten, const char* fileName);
