#include "app/live_player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/platform.h"
#include "app/run_mode.h"
#include "engine/render.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr char kCarriageReturn = '\r';

// Both outlive playLive: the render thread may still be using them when the process ends.
std::atomic<uint32_t> framesRendered{0};
RenderOptions renderOptions;

// The render runs on a thread that is never joined; the process exit ends it.
void startRender(Engine& engine, float* output) {
    renderOptions.framesDone = &framesRendered;
    std::thread([&engine, output] { renderSong(engine, output, renderOptions); }).detach();
}

}  // namespace

uint32_t percentPlayed(uint32_t framesPlayed) { return framesPlayed * 100u / kTotalFrames; }

int playLive(Engine& engine, float* output) {
    startRender(engine, output);
    std::string error;
    std::unique_ptr<AudioOutput> audio = openAudioOutput(error);
    if (!audio) {
        std::fflush(stdout);
        std::fprintf(stderr, "pelloquin: %s (use -wav to write a WAV file)\n", error.c_str());
        return 1;
    }
    audio->start(output, kTotalFrames, framesRendered);
    std::unique_ptr<EscapeKey> escape = openEscapeKey();
    std::fputs(kPlayingText, stdout);
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(kPollInterval);
        uint32_t played = std::min(audio->framesPlayed(), kTotalFrames);
        // No newline: the carriage return lets the next line overwrite this one, so it
        // must be flushed to be seen at all.
        std::printf("%u%% played%c", percentPlayed(played), kCarriageReturn);
        std::fflush(stdout);
        if (played >= kTotalFrames || escape->pressed()) break;
    }
    // The terminal is restored (escape goes first), then the device is let go.
    return 0;
}
