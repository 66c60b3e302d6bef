// Live output through the Windows wave output (waveOut) of the system's chosen device.
// The tune is queued in blocks, each written only once the render has finished it, so the
// device never reads a frame that is not yet rendered.
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>

#include <algorithm>

#include "app/platform.h"
#include "app/windows/system_error.h"
#include "engine/threads.h"
#include "song/timing.h"

namespace {

constexpr uint32_t kBytesPerFrame = kChannels * sizeof(float);
// A block is 186 ms of sound; the queue of a few blocks keeps the device fed across the
// moments a returned block waits to be written again.
constexpr uint32_t kBlockFrames = 8192;
constexpr int kQueuedBlocks = 4;
// How long the feeder waits for the device's signal before it looks at the blocks anyway.
constexpr DWORD kDeviceWaitMs = 50;

WAVEFORMATEX floatStereoFormat() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = kChannels;
    format.nSamplesPerSec = kSampleRate;
    format.nAvgBytesPerSec = kSampleRate * kBytesPerFrame;
    format.nBlockAlign = kBytesPerFrame;
    format.wBitsPerSample = 32;
    format.cbSize = 0;
    return format;
}

// Silence queued after the tune. The position a device reports can run ahead of what has
// left its own buffers; this tail pushes the tune's last frames out before the device is
// closed.
constexpr uint32_t kTailFrames = kBlockFrames;
const float kSilence[kTailFrames * kChannels] = {};
// How long a close after the whole tune waits for the tail at most.
constexpr DWORD kTailWaitMs = 1000;
constexpr DWORD kPositionPollMs = 10;

class WaveOutput final : public AudioOutput {
public:
    WaveOutput(HWAVEOUT device, HANDLE blockDone) : device_(device), blockDone_(blockDone) {}

    ~WaveOutput() override {
        uint32_t total = totalFrames_.load(std::memory_order_relaxed);
        if (total > 0 && framesPlayed() >= total) awaitTail();
        waveOutReset(device_);  // returns every queued block
        for (WAVEHDR& header : headers_) {
            if (flagsOf(header) & WHDR_PREPARED) {
                waveOutUnprepareHeader(device_, &header, sizeof header);
            }
        }
        waveOutClose(device_);
        CloseHandle(blockDone_);
    }

    void play(const float* buffer, uint32_t totalFrames,
              const std::atomic<uint32_t>& framesDone) override {
        totalFrames_.store(totalFrames, std::memory_order_release);
        if (feedTune(buffer, totalFrames, framesDone)) {
            WAVEHDR& next = headers_[blockCount(totalFrames) % kQueuedBlocks];
            queueBlock(next, kSilence, kTailFrames);
        }
    }

    uint32_t framesPlayed() override {
        return std::min(position(), totalFrames_.load(std::memory_order_acquire));
    }

    std::string failure() override {
        if (!failed_.load(std::memory_order_acquire)) return {};
        return waveOutErrorText(failure_);
    }

private:
    static uint32_t blockCount(uint32_t frames) {
        return (frames + kBlockFrames - 1) / kBlockFrames;
    }

    // The device sets a header's flags from a thread of its own.
    static DWORD flagsOf(const WAVEHDR& header) {
        return static_cast<const volatile DWORD&>(header.dwFlags);
    }

    // The device's count of frames played, the tail included.
    uint32_t position() {
        MMTIME time{};
        time.wType = TIME_SAMPLES;
        if (!succeeded(waveOutGetPosition(device_, &time, sizeof time))) return 0;
        // A device that cannot count samples may answer in bytes instead.
        return time.wType == TIME_BYTES ? time.u.cb / kBytesPerFrame : time.u.sample;
    }

    // Queues the tune block after block, each written once rendered; false once failed.
    bool feedTune(const float* buffer, uint32_t totalFrames,
                  const std::atomic<uint32_t>& framesDone) {
        for (uint32_t block = 0; block < blockCount(totalFrames); ++block) {
            uint32_t first = block * kBlockFrames;
            uint32_t end = std::min(first + kBlockFrames, totalFrames);
            // The render publishes often, so this wait is short even at the very start.
            waitForCount(framesDone, end);
            WAVEHDR& header = headers_[block % kQueuedBlocks];
            if (!queueBlock(header, buffer + kChannels * first, end - first)) return false;
        }
        return true;
    }

    // Writes frames to the device through header, once the device has returned it; false
    // when failed.
    bool queueBlock(WAVEHDR& header, const float* frames, uint32_t count) {
        awaitReturned(header);
        if (flagsOf(header) & WHDR_PREPARED) {
            waveOutUnprepareHeader(device_, &header, sizeof header);
        }
        header = WAVEHDR{};
        header.lpData = reinterpret_cast<LPSTR>(const_cast<float*>(frames));
        header.dwBufferLength = count * kBytesPerFrame;
        return succeeded(waveOutPrepareHeader(device_, &header, sizeof header)) &&
               succeeded(waveOutWrite(device_, &header, sizeof header));
    }

    // A device that refuses a block or its position has failed for good (it was removed,
    // its driver ended): the reason is kept for the one line that ends the run.
    bool succeeded(MMRESULT result) {
        if (result == MMSYSERR_NOERROR) return true;
        bool first = false;
        if (failing_.compare_exchange_strong(first, true)) {
            failure_ = result;
            failed_.store(true, std::memory_order_release);
        }
        return false;
    }

    // Waits until the device is done with a header that was written.
    void awaitReturned(const WAVEHDR& header) {
        while ((flagsOf(header) & WHDR_PREPARED) && !(flagsOf(header) & WHDR_DONE)) {
            WaitForSingleObject(blockDone_, kDeviceWaitMs);
        }
    }

    void awaitTail() {
        uint32_t end = totalFrames_.load(std::memory_order_relaxed) + kTailFrames;
        for (DWORD waited = 0; waited < kTailWaitMs && position() < end;
             waited += kPositionPollMs) {
            Sleep(kPositionPollMs);
        }
    }

    HWAVEOUT device_;
    HANDLE blockDone_;  // set by the device each time it returns a block
    WAVEHDR headers_[kQueuedBlocks] = {};
    std::atomic<uint32_t> totalFrames_{0};  // set by play, read by framesPlayed
    std::atomic<bool> failing_{false};  // the first failure is kept: two threads may fail
    MMRESULT failure_ = MMSYSERR_NOERROR;  // written once, before failed_
    std::atomic<bool> failed_{false};
};

// The wave mapper stands for the system's default output, as "default" does on Linux.
std::string openError(const std::string& reason) {
    return "cannot open audio output \"default\": " + reason;
}

}  // namespace

std::unique_ptr<AudioOutput> openAudioOutput(std::string& error) {
    HANDLE blockDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (blockDone == nullptr) {
        error = openError(systemErrorText(GetLastError()));
        return nullptr;
    }
    WAVEFORMATEX format = floatStereoFormat();
    HWAVEOUT device = nullptr;
    MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format,
                                  reinterpret_cast<DWORD_PTR>(blockDone), 0, CALLBACK_EVENT);
    if (result != MMSYSERR_NOERROR) {
        CloseHandle(blockDone);
        error = openError(waveOutErrorText(result));
        return nullptr;
    }
    return std::make_unique<WaveOutput>(device, blockDone);
}
