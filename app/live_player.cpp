#include "app/live_player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/platform.h"
#include "app/render_thread.h"
#include "app/run_mode.h"
#include "engine/render.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr char kCarriageReturn = '\r';
// A progress line the output cannot take at once is dropped: the next one is due in 10 ms,
// and the loop, Escape with it, must not wait on a pipe nobody reads. The last line, which
// shows the end, waits a little for a slow reader.
constexpr auto kProgressPatience = std::chrono::milliseconds(0);
constexpr auto kLastLinePatience = std::chrono::milliseconds(1000);

// Both outlive playLive: the render thread may still be using them when the process ends.
std::atomic<uint32_t> framesRendered{0};
RenderFailure renderFailure;

// The render runs on a thread that is never joined; the process exit ends it.
void startRender(Engine& engine, float* output) {
    RenderOptions options;
    options.framesDone = &framesRendered;
    startRenderThread(engine, output, options, renderFailure).detach();
}

// Why playback cannot go on, or empty while it can.
std::string failureOf(AudioOutput& audio) {
    if (renderFailure.failed.load(std::memory_order_acquire)) return renderFailure.shortage;
    std::string reason = audio.failure();
    return reason.empty() ? reason : "audio output failed: " + reason;
}

void showPercent(uint32_t played, std::chrono::milliseconds patience) {
    char line[32];
    int length = std::snprintf(line, sizeof line, "%u%% played%c", percentPlayed(played),
                               kCarriageReturn);
    showProgress(std::string_view(line, static_cast<size_t>(length)), patience);
}

// Left for the process exit to end: a device that has failed or stopped answering (a
// stopped sound server) would hold its close, and Escape with it, for as long as it likes.
void leaveOpen(std::unique_ptr<AudioOutput> audio) { static_cast<void>(audio.release()); }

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
    // Each way out returns, so that the terminal is restored (escape goes first) before
    // the process ends.
    for (;;) {
        std::this_thread::sleep_for(kPollInterval);
        if (std::string failure = failureOf(*audio); !failure.empty()) {
            std::fprintf(stderr, "pelloquin: %s\n", failure.c_str());
            leaveOpen(std::move(audio));
            return 1;
        }
        uint32_t played = std::min(audio->framesPlayed(), kTotalFrames);
        // No newline: the carriage return lets the next line overwrite this one.
        if (played >= kTotalFrames) {
            showPercent(played, kLastLinePatience);
            return 0;  // the device has played everything, and is closed
        }
        showPercent(played, kProgressPatience);
        if (escape->pressed()) {
            leaveOpen(std::move(audio));
            return 0;
        }
    }
}
