#include "engine/render.h"

#include <thread>

void renderSong(Engine&, float*, const RenderOptions& options) {
    if (options.framesDone) options.framesDone->store(kTotalFrames, std::memory_order_release);
}

unsigned defaultThreadCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void fetchNote(Engine&, int, uint32_t) {}
void runInstrument(Engine&, int) {}
float clampSample(float value) { return value; }
