// The render on a thread of its own, as both run modes start it: the thread that started it
// goes on (writing the file, or playing), and learns of a render that the system refused
// memory or a thread from what the render left here.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/render_options.h"

// What a failed render says: what ran out ("out of memory", "out of threads: ..."), written
// once before failed is set (release).
struct RenderFailure {
    std::string shortage;
    std::atomic<bool> failed{false};
};

// Starts renderSong(engine, output, options) on a new thread. Should the render fail for want
// of memory or threads, the thread records it in `failure` and then calls failed(), if given.
// Throws std::system_error when the system refuses the thread. The engine, output and
// failure must outlive the thread.
std::thread startRenderThread(Engine& engine, float* output, const RenderOptions& options, RenderFailure& failure,
                              std::function<void()> failed = nullptr);
