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
// Once the device has played the last frame, how long its drain and close may take before
// the process ends without them: the drain passes on what a plugin still holds, which the
// device has played by then, and a device that stops answering must not hold the end.
constexpr auto kClosePatience = std::chrono::milliseconds(1000);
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
// Whether a progress line has been shown, which the end of playback ends.
bool progressShown = false;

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

// The progress line, "42% played" and a carriage return. On a terminal too narrow for it,
// the percentage alone, or nothing where not even that fits: a line that wraps leaves a
// fragment on each row, which the carriage return never goes back to. The form is the one
// that fits "100% played": one that changed in the run would leave a longer line's end.
void showPercent(uint32_t played, std::chrono::milliseconds patience) {
    static constexpr const char* kForms[] = {"%u%% played%c", "%u%%%c"};
    char line[32];
    int columns = outputTerminal().columns;
    for (const char* form : kForms) {
        int widest = std::snprintf(line, sizeof line, form, 100u, kCarriageReturn);
        if (columns > 0 && widest > columns) continue;
        int length = std::snprintf(line, sizeof line, form, percentPlayed(played), kCarriageReturn);
        showProgress(std::string_view(line, static_cast<size_t>(length)), patience);
        progressShown = true;
        return;
    }
}

// Ends the progress line on a terminal, so that what follows (the shell's prompt, a line on
// standard error) starts on a line of its own. A pipe or a file keeps the carriage returns
// alone, as callers that read them expect.
void endProgressLine() {
    if (progressShown && outputTerminal().isTerminal) showProgress("\n", kLastLinePatience);
}

// At the natural end the device is closed once the output thread is done with it, so that
// it plays out what it holds, for at most kClosePatience. On any other way out it is left for
// the process exit to end: a device that has failed or stopped answering (a stopped sound
// server) would hold its close, and Escape with it, for as long as it likes. Returns what a
// drain found wrong at the very end, a failure of the device all the same.
std::string closeAtTheEnd(AudioOutput& audio) {
    auto deadline = std::chrono::steady_clock::now() + kClosePatience;
    while (outputThread.stage.load(std::memory_order_acquire) != kPlayed) {
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(kPollInterval);
    }
    std::string failure = failureOf(audio);
    outputThread.audio.reset();
    return failure;
}

// Playback cannot go on: the progress line ended, then the reason in one line.
int failWith(const std::string& failure) {
    endProgressLine();
    std::fprintf(stderr, "pelloquin: %s\n", failure.c_str());
    return 1;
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
        if (std::string failure = failureOf(audio); !failure.empty()) return failWith(failure);
        uint32_t played = std::min(audio.framesPlayed(), kTotalFrames);
        // No newline: the carriage return lets the next line overwrite this one.
        if (played >= kTotalFrames) {
            showPercent(played, kLastLinePatience);
            if (std::string failure = closeAtTheEnd(audio); !failure.empty()) return failWith(failure);
            endProgressLine();
            return 0;
        }
        showPercent(played, kProgressPatience);
        if (escape->pressed() || escapePressed) {
            endProgressLine();
            return 0;
        }
    }
}
