#include "app/live_player.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/platform.h"
#include "app/render_thread.h"
#include "app/resource_shortage.h"
#include "app/run_mode.h"
#include "engine/render.h"
#include "engine/threads.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr char kCarriageReturn = '\r';
// A progress line the output cannot take at once is dropped: the next one is due in 10 ms,
// and the loop, Escape with it, must not wait on a pipe nobody reads. The last line, which
// shows the end, waits a little for a slow reader.
constexpr auto kProgressPatience = std::chrono::milliseconds(0);
constexpr auto kLastLinePatience = std::chrono::milliseconds(1000);
// An open that takes longer than this is no longer busy starting the threads of the audio
// library, it is held up (a FIFO nobody reads, a sound server that does not answer): from
// then on, whether a thread can still be had says whether playback can, and Escape ends the
// wait. Escape pressed before then ends the run at the first poll of playback, as any
// Escape pressed before it does, or here once the open is found held up.
constexpr auto kOpenHeldUp = std::chrono::milliseconds(300);

// All of these outlive playLive: the render thread and the output thread may still be using
// them when the process ends.
std::atomic<uint32_t> framesRendered{0};
RenderFailure renderFailure;

// The output thread opens the device, waits for the render to start, plays, and ends. Its
// stages, raised one after another (the main thread raises kPlay).
enum OutputStage : uint32_t { kOpening, kOpenFailed, kOpened, kPlay, kPlayed };
struct OutputThread {
    std::atomic<uint32_t> stage{kOpening};
    std::unique_ptr<AudioOutput> audio;  // set before kOpened
    std::string failure;                 // set before kOpenFailed: the line to show
};
OutputThread outputThread;

// The device is opened first, before the render's threads: the audio library starts
// threads of its own in the open, and the render then takes what the system has left. The
// thread is never joined; the process exit ends it, also in an open that never returns.
void startOutputThread(const float* output) {
    std::thread([output] {
        OutputThread& out = outputThread;
        try {
            std::string error;
            out.audio = openAudioOutput(error);
            if (!out.audio) out.failure = error + " (use -wav to write a WAV file)";
        } catch (...) {
            out.failure = whatRanOut();  // the system refused memory for the open
        }
        publishCount(out.stage, out.audio ? kOpened : kOpenFailed);
        if (!out.audio) return;
        waitForCount(out.stage, kPlay);
        out.audio->play(output, kTotalFrames, framesRendered);
        publishCount(out.stage, kPlayed);
    }).detach();
}

// Whether the system would start one more thread now: the render needs one. Throws the
// system's refusal on.
void checkThreadAvailable() { std::thread([] {}).join(); }

enum class OpenOutcome { kOpened, kFailed, kEscape };

// Waits for the open with Escape armed: an open may block for as long as the device likes.
// An audio library that could not start its own thread may wait for it for ever (the
// PulseAudio client's does): once the open is held up, a system that refuses the thread the
// render needs means that nothing can play, and the refusal is thrown on. escapePressed
// tells whether Escape was pressed while the device opened.
OpenOutcome awaitOpenOutput(EscapeKey& escape, bool& escapePressed) {
    auto heldUp = std::chrono::steady_clock::now() + kOpenHeldUp;
    bool checked = false;
    for (;;) {
        uint32_t stage = outputThread.stage.load(std::memory_order_acquire);
        if (stage != kOpening) return stage == kOpened ? OpenOutcome::kOpened : OpenOutcome::kFailed;
        escapePressed = escape.pressed() || escapePressed;
        if (std::chrono::steady_clock::now() >= heldUp) {
            if (escapePressed) return OpenOutcome::kEscape;
            if (!checked) checkThreadAvailable();
            checked = true;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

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

// At the natural end the device is closed once the output thread is done with it, so that
// it plays out what it holds. On any other way out it is left for the process exit to end:
// a device that has failed or stopped answering (a stopped sound server) would hold its
// close, and Escape with it, for as long as it likes.
void closeAtTheEnd() {
    waitForCount(outputThread.stage, kPlayed);
    outputThread.audio.reset();
}

}  // namespace

uint32_t percentPlayed(uint32_t framesPlayed) { return framesPlayed * 100u / kTotalFrames; }

int playLive(Engine& engine, float* output) {
    // Armed first: nothing after this may hold the program where Escape cannot end it.
    std::unique_ptr<EscapeKey> escape = openEscapeKey();
    startOutputThread(output);
    bool escapePressed = false;
    switch (awaitOpenOutput(*escape, escapePressed)) {
        case OpenOutcome::kEscape: return 0;
        case OpenOutcome::kFailed:
            std::fflush(stdout);
            std::fprintf(stderr, "pelloquin: %s\n", outputThread.failure.c_str());
            return 1;
        case OpenOutcome::kOpened: break;
    }
    AudioOutput& audio = *outputThread.audio;
    startRender(engine, output);
    publishCount(outputThread.stage, kPlay);
    std::fputs(kPlayingText, stdout);
    std::fflush(stdout);
    // Each way out returns, so that the terminal is restored (escape goes first) before
    // the process ends.
    for (;;) {
        std::this_thread::sleep_for(kPollInterval);
        if (std::string failure = failureOf(audio); !failure.empty()) {
            std::fprintf(stderr, "pelloquin: %s\n", failure.c_str());
            return 1;
        }
        uint32_t played = std::min(audio.framesPlayed(), kTotalFrames);
        // No newline: the carriage return lets the next line overwrite this one.
        if (played >= kTotalFrames) {
            showPercent(played, kLastLinePatience);
            closeAtTheEnd();
            return 0;
        }
        showPercent(played, kProgressPatience);
        if (escape->pressed() || escapePressed) return 0;
    }
}
