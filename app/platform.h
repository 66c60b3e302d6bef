// The system calls live playback needs, behind an interface of our own. Each platform
// (app/linux/, app/windows/) implements it; app/live_player.cpp uses nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The default audio output, open for 44,100 Hz interleaved stereo float32. It is opened,
// played and closed on one thread, live playback's output thread (app/live_player.cpp);
// framesPlayed and failure may be asked from any thread.
class AudioOutput {
public:
    // Closes the device; only once play has returned.
    virtual ~AudioOutput() = default;

    // Plays buffer from frame 0, each frame once, in order, on the calling thread. Only
    // frames below framesDone (read with acquire) are ever handed to the device; when
    // playback catches up with the render it waits for more, it never plays unrendered
    // data. Returns once every frame has been played, or when the output has failed.
    virtual void play(const float* buffer, uint32_t totalFrames,
                      const std::atomic<uint32_t>& framesDone) = 0;

    // Frames the device has actually played so far (not merely been given).
    virtual uint32_t framesPlayed() = 0;

    // Empty while the device plays or has played to the end; once it has failed beyond
    // recovery (the sound server is gone, writes fail), the reason, in the system's words.
    virtual std::string failure() = 0;
};

// Opens the default output on the calling thread. The open may block for as long as the
// device likes (a file that is a FIFO nobody reads, a sound server that does not answer).
// On failure returns null and the reason in error.
std::unique_ptr<AudioOutput> openAudioOutput(std::string& error);

// The Escape key, polled without blocking and without Enter. While it exists the console
// is set up for that; it is left as it was found when this ends, also on a fatal signal.
class EscapeKey {
public:
    virtual ~EscapeKey() = default;

    // True when Escape was pressed since the previous call.
    virtual bool pressed() = 0;
};

std::unique_ptr<EscapeKey> openEscapeKey();

// Writes text to standard output at once, past the C library's buffer, waiting at most
// patience for an output that cannot take it now (a full pipe nobody reads); when it still
// cannot, the text is dropped.
void showProgress(std::string_view text, std::chrono::milliseconds patience);

// What standard output is, for the progress line: a terminal, with its width in columns (0
// where it does not say), or not (a pipe, a file).
struct OutputTerminal {
    bool isTerminal = false;
    int columns = 0;
};
OutputTerminal outputTerminal();

// Opens the null device onto each of standard input, output and error that is closed, so
// that no file the program or a library opens later takes its place.
void claimStandardStreams();

// Ends the process with status: no static destructors, no waiting for threads.
[[noreturn]] void exitProcess(int status);
