// Audio output through ALSA's "default" PCM. Live playback's output thread opens it, hands
// the device only frames the render has finished, and follows the device's delay to know
// what has actually been played: it is the only thread that touches the PCM handle.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/platform.h"
#include "song/timing.h"

namespace {

constexpr const char* kDeviceName = "default";
// The device buffer: long enough to ride out the output thread going without the CPU for a
// while (a busy machine, a CPU quota that the render's threads use up: at 40 ms of CPU in
// 200 ms, a tenth of a second ran dry some thirty times in twelve seconds of playback, half a
// second never). An underrun costs more than its silence: a sound server may drop the frames
// it had taken but not played when it ran dry (PulseAudio does). Escape does not wait for the
// buffer, and the position subtracts the device's delay, so neither suffers.
constexpr unsigned kLatencyMicroseconds = 500000;
// The longest the output thread sleeps between looks at the device, so the published position is
// never older than this (plus the device's own reporting granularity).
constexpr int kWaitMilliseconds = 5;
// How long playback waits for the render when it has caught up with it.
constexpr auto kRenderWait = std::chrono::milliseconds(1);
// At the end, how long past the time the frames still queued take to play the device may be
// late in saying so: its reporting granularity and this thread's scheduling.
constexpr auto kEndSlack = std::chrono::milliseconds(250);
// An open that fails while fewer descriptors than this are left under the open-file limit
// failed for want of them, whatever the library made of it (a refused connection, an
// input/output error): the PulseAudio client takes 7 to open, more than any other device.
constexpr rlim_t kDescriptorsAnOpenNeeds = 16;

// ALSA reports every failure on standard error as well as in its result; we report the
// result ourselves in one line, so its own diagnostics are dropped.
void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The sound server's client library, which ALSA's pulse PCM loads, writes its own warnings
// and errors on standard error at every log level: sent to the system log instead, they
// never come before our line. Set before the library is loaded, which reads it once; a
// setting of the user's own is left as it is.
void quietPulseClient() { ::setenv("PULSE_LOG_SYSLOG", "1", 0); }

// Whether fewer than kDescriptorsAnOpenNeeds descriptors are free under the open-file limit.
bool descriptorsRunOut() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    rlim_t free = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur && free < kDescriptorsAnOpenNeeds; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) < 0 && errno == EBADF) ++free;
    }
    return free < kDescriptorsAnOpenNeeds;
}

std::chrono::microseconds playingTime(snd_pcm_sframes_t frames) {
    return std::chrono::microseconds(frames * 1000000 / kSampleRate);
}

class AlsaOutput : public AudioOutput {
public:
    explicit AlsaOutput(snd_pcm_t* pcm) : pcm_(pcm) {}

    ~AlsaOutput() override { snd_pcm_close(pcm_); }

    void play(const float* buffer, uint32_t totalFrames,
              const std::atomic<uint32_t>& framesDone) override {
        if (feed(buffer, totalFrames, framesDone)) finish(totalFrames);
    }

    uint32_t framesPlayed() override { return played_.load(std::memory_order_acquire); }

    std::string failure() override {
        if (!failed_.load(std::memory_order_acquire)) return {};
        return snd_strerror(failure_);
    }

private:
    bool feed(const float* buffer, uint32_t totalFrames, const std::atomic<uint32_t>& framesDone);
    void finish(uint32_t totalFrames);
    snd_pcm_sframes_t publishPosition(uint32_t written);
    bool recoverOrFail(int err);
    void fail(int err);

    snd_pcm_t* pcm_;
    std::atomic<uint32_t> played_{0};
    int failure_ = 0;  // written once, before failed_
    std::atomic<bool> failed_{false};
};

// Hands over every finished frame exactly once, in order. A failed call that ALSA can
// recover from (an underrun, a suspend) is recovered and the stream goes on with the next
// frame not yet accepted: nothing is skipped, nothing is written twice. False once the
// output has failed.
bool AlsaOutput::feed(const float* buffer, uint32_t totalFrames,
                      const std::atomic<uint32_t>& framesDone) {
    uint32_t written = 0;
    while (written < totalFrames) {
        uint32_t ready = std::min(framesDone.load(std::memory_order_acquire), totalFrames);
        snd_pcm_sframes_t room = snd_pcm_avail(pcm_);
        if (room < 0) {
            if (!recoverOrFail(static_cast<int>(room))) return false;
            continue;
        }
        if (ready > written && room > 0) {
            auto count = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(room),
                                                     ready - written);
            snd_pcm_sframes_t accepted =
                snd_pcm_writei(pcm_, buffer + size_t{written} * kChannels, count);
            if (accepted < 0) {
                if (!recoverOrFail(static_cast<int>(accepted))) return false;
                continue;
            }
            written += static_cast<uint32_t>(accepted);
        } else if (ready > written) {
            snd_pcm_wait(pcm_, kWaitMilliseconds);  // the device is full
        } else {
            std::this_thread::sleep_for(kRenderWait);  // the render is behind
        }
        publishPosition(written);
    }
    return true;
}

// Everything is handed over: follow the device until it has played it all, then drain it,
// which also makes plugins that buffer (a file writer) pass on their last bytes. The wait has
// a bound, the time the frames still queued take to play at the tune's rate: a device behind
// a rate converter never reports the last few frames played, and none may hold the end. A
// drain that never returns is the main thread's to leave behind.
void AlsaOutput::finish(uint32_t totalFrames) {
    // A stream shorter than the start threshold has not started by itself.
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    auto deadline = std::chrono::steady_clock::now() +
                    playingTime(publishPosition(totalFrames)) + kEndSlack;
    while (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && publishPosition(totalFrames) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMilliseconds));
    }
    played_.store(totalFrames, std::memory_order_release);
    // At the end an underrun only means the device has played everything.
    int err = snd_pcm_drain(pcm_);
    if (err < 0 && err != -EPIPE) fail(err);
}

// An underrun or a suspend is recovered from, and the stream goes on; anything else (the
// server gone, a write that fails) ends playback for good, with the error that did it
// (a server that is gone shows as a broken pipe that no restart can mend).
bool AlsaOutput::recoverOrFail(int err) {
    bool recovered = snd_pcm_recover(pcm_, err, 1) >= 0;
    if (!recovered) fail(err);
    return recovered;
}

void AlsaOutput::fail(int err) {
    failure_ = err;
    failed_.store(true, std::memory_order_release);
}

// Stores frames actually played (handed over minus the device's delay) and returns the
// delay. It never goes back: a device's estimate may wobble by a few frames.
snd_pcm_sframes_t AlsaOutput::publishPosition(uint32_t written) {
    snd_pcm_sframes_t delay = 0;
    // An error here is an underrun: the device has played all it was given.
    if (snd_pcm_delay(pcm_, &delay) < 0) delay = 0;
    delay = std::clamp<snd_pcm_sframes_t>(delay, 0, written);
    uint32_t position = written - static_cast<uint32_t>(delay);
    if (position > played_.load(std::memory_order_relaxed)) {
        played_.store(position, std::memory_order_release);
    }
    return delay;
}

// The line for a device that cannot be opened or set up, with the reason. An open-file limit
// that the library ran into is named as such.
std::string describe(const char* what, int err) {
    if (descriptorsRunOut()) err = -EMFILE;
    return std::string("cannot ") + what + " audio output \"" + kDeviceName + "\": " +
           snd_strerror(err);
}

}  // namespace

std::unique_ptr<AudioOutput> openAudioOutput(std::string& error) {
    snd_lib_error_set_handler(quietAlsaError);
    quietPulseClient();
    snd_pcm_t* pcm = nullptr;
    // Opened without blocking so that a busy device fails at once instead of hanging.
    int err = snd_pcm_open(&pcm, kDeviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        error = describe("open", err);
        return nullptr;
    }
    err = snd_pcm_nonblock(pcm, 0);
    if (err >= 0) {
        // Float32 stereo at the tune's rate; ALSA converts (and resamples) where the
        // device needs it.
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                 kChannels, kSampleRate, 1, kLatencyMicroseconds);
    }
    if (err < 0) {
        error = describe("set up", err);
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaOutput>(pcm);
}
