// Renders the whole tune several times per thread count and prints wall times, speed and
// peak memory, each thread count in a process of its own; every render is checked against
// the reference digest. Then runs the program's WAV export end to end a few times, and times
// live mode's start: from a new process to the first finished frames. With --profile, also
// where the time goes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/chain.h"
#include "engine/render.h"
#include "engine/render_plan.h"
#include "engine/threads.h"
#include "tests/support/conformance.h"
#include "tests/support/sha256.h"
#include "engine/render_profile.h"

namespace {

constexpr int kRuns = 7;
constexpr int kProgramRuns = 5;
constexpr int kStartRuns = 15;
constexpr const char* kStartChildFlag = "--first-frames-to";  // the start's child process
constexpr double kTuneSeconds = double(kTotalFrames) / kSampleRate;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One render on a fresh engine; false when its digest is not the reference.
bool timedRender(unsigned threads, std::vector<float>& buffer, const std::string& reference,
                 double& wall) {
    auto engine = makeEngine(pelloquinSong());
    auto start = Clock::now();
    renderSong(*engine, buffer.data(), {.threads = threads});
    wall = seconds(Clock::now() - start);
    return sha256Hex(buffer.data(), buffer.size() * sizeof(float)) == reference;
}

struct ThreadsResult {
    bool digestOk = false;
    double median = 0;
    double best = 0;
};

// A warm-up, then the timed renders.
ThreadsResult measureThreads(unsigned threads, const std::string& reference) {
    std::vector<float> buffer(size_t{kTotalFrames} * kChannels);
    ThreadsResult result;
    double wall = 0;
    if (!timedRender(threads, buffer, reference, wall)) return result;
    std::vector<double> walls;
    for (int run = 0; run < kRuns; ++run) {
        if (!timedRender(threads, buffer, reference, wall)) return result;
        walls.push_back(wall);
    }
    result = {true, median(walls), *std::min_element(walls.begin(), walls.end())};
    return result;
}

// Each thread count is measured in a child process of its own, so that the peak memory
// printed is that configuration's alone. The child sends its figures back through a pipe.
bool benchThreads(unsigned threads, const std::string& reference) {
    int channel[2];
    if (pipe(channel) != 0) return false;
    std::fflush(stdout);  // or the child would inherit unwritten output
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        ThreadsResult result = measureThreads(threads, reference);
        bool sent = write(channel[1], &result, sizeof result) == sizeof result;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    ThreadsResult result;
    bool received = pid > 0 && read(channel[0], &result, sizeof result) == sizeof result;
    close(channel[0]);
    int status = 0;
    rusage usage{};
    if (pid > 0) wait4(pid, &status, 0, &usage);
    if (!received || !result.digestOk) {
        std::printf("%2u threads: DIGEST MISMATCH OR FAILED RUN\n", threads);
        return false;
    }
    std::printf("%2u threads: median %.3f s  min %.3f s  %6.1f Mframes/s  %5.0fx real time  "
                "peak RSS %.1f MB  digest ok\n",
                threads, result.median, result.best, kTotalFrames / result.median / 1e6,
                kTuneSeconds / result.median, usage.ru_maxrss / 1024.0);
    return true;
}

// Runs `pelloquin -wav` in a scratch folder; wall time and the child's peak memory.
bool runProgram(const std::filesystem::path& dir, double& wall, long& peakKiB) {
    std::fflush(stdout);  // or the child would inherit unwritten output
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(127);
        execl(PELLOQUIN_EXE, PELLOQUIN_EXE, "-wav", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    wall = seconds(Clock::now() - start);
    peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool benchProgram(const std::string& reference) {
    auto dir = std::filesystem::temp_directory_path() / ("pelloquin-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<double> walls;
    long peakKiB = 0;
    bool ok = true;
    for (int run = 0; run < kProgramRuns && ok; ++run) {
        double wall = 0;
        long peak = 0;
        ok = runProgram(dir, wall, peak);
        walls.push_back(wall);
        peakKiB = std::max(peakKiB, peak);
    }
    std::FILE* file = std::fopen((dir / "vardo-pelloquin.wav").c_str(), "rb");
    std::vector<char> wav(40u << 20);
    size_t size = file ? std::fread(wav.data(), 1, wav.size(), file) : 0;
    if (file) std::fclose(file);
    ok = ok && sha256Hex(wav.data(), size) == reference;
    std::filesystem::remove_all(dir);
    std::printf("pelloquin -wav: median %.3f s  min %.3f s  peak RSS %.1f MB  %s\n", median(walls),
                *std::min_element(walls.begin(), walls.end()), peakKiB / 1024.0,
                ok ? "WAV digest ok" : "FAILED OR WAV DIGEST MISMATCH");
    return ok;
}

// Nanoseconds per frame of the whole tune: 1 ns a frame is 9.4 ms of render.
double nsPerFrame(double seconds) { return seconds * 1e9 / kTotalFrames; }

// One render with the profile: each step's and each unit kind's time per frame (running,
// without waits), and each worker's busy and waiting share.
bool profileThreads(unsigned threads, std::vector<float>& buffer, const std::string& reference) {
    auto engine = makeEngine(pelloquinSong());
    RenderProfile profile;
    auto start = Clock::now();
    renderSong(*engine, buffer.data(), {.threads = threads, .profile = &profile});
    double wall = seconds(Clock::now() - start);
    bool ok = sha256Hex(buffer.data(), buffer.size() * sizeof(float)) == reference;
    std::printf("\nprofile, %u threads: wall %.3f s (%.1f ns a frame), %s\n", threads, wall, nsPerFrame(wall),
                ok ? "digest ok" : "DIGEST MISMATCH");
    std::printf("  steps (ns a frame, running):\n");
    RenderPlan plan = planRender(*makeEngine(pelloquinSong()));
    for (const RenderProfile::StepTime& step : profile.steps) {
        const ChainPlan& chain = plan.chains[step.record];
        char units[32] = "";  // a noise step runs no units
        if (step.unitEnd > step.unitBegin) {
            std::snprintf(units, sizeof units, "units %2d-%-2d", step.unitBegin - chain.begin, step.unitEnd - chain.begin - 1);
        }
        // The note handling's step also runs its chain's early units over the block.
        bool early = std::string(step.kind) == RenderProfile::kNotesAndMemo && chain.earlyBegin() < chain.earlyEnd();
        if (early) {
            std::snprintf(units + std::strlen(units), sizeof units - std::strlen(units), " +%d-%d",
                          chain.earlyBegin() - chain.begin, chain.earlyEnd() - chain.begin - 1);
        }
        std::printf("    worker %2d  %-16s chain %2d %-15s %7.1f\n", step.worker, step.kind, step.record, units,
                    nsPerFrame(step.seconds));
    }
    // Units over blocks by kind, wherever they ran; the note handling's steps less the units
    // they ran over blocks (the units the memo covers, in the pieces it rendered, and the
    // early units), which leaves the note handling, the units run sample by sample and the
    // memo's copies; and the noise as it is.
    double byKind[kOpcodeCount] = {};
    for (size_t i = 0; i < engine->units.size(); ++i) byKind[engine->units[i].opcode] += profile.unitSeconds[i];
    double notesAndMemo = 0;
    double noise = 0;
    for (const RenderProfile::StepTime& step : profile.steps) {
        if (std::string(step.kind) == RenderProfile::kNotesAndMemo) {
            const ChainPlan& chain = plan.chains[step.record];
            notesAndMemo += step.seconds;
            for (int i = step.unitBegin; i < step.unitEnd; ++i) notesAndMemo -= profile.unitSeconds[i];
            for (int i = chain.earlyBegin(); i < chain.earlyEnd(); ++i) {
                if (i < step.unitBegin || i >= step.unitEnd) notesAndMemo -= profile.unitSeconds[i];
            }
        }
        if (std::string(step.kind) == RenderProfile::kNoise) noise += step.seconds;
    }
    std::printf("  by kind (ns a frame, summed over workers):\n    %-16s %7.1f\n    %-16s %7.1f\n",
                RenderProfile::kNotesAndMemo, nsPerFrame(notesAndMemo), "noise drawn ahead", nsPerFrame(noise));
    for (int opcode = 1; opcode < kOpcodeCount; ++opcode) {
        if (byKind[opcode] > 0) std::printf("    %-16s %7.1f\n", kUnitTable[opcode].name, nsPerFrame(byKind[opcode]));
    }
    std::printf("  workers (share of the wall time; waits that slept, per block):\n");
    double blocks = std::ceil(double(kTotalFrames) / kBlockFrames);
    for (size_t w = 0; w < profile.workerBusy.size(); ++w) {
        std::printf("    worker %2zu  busy %5.1f %%  waiting %5.1f %%  sleeps %5.2f\n", w,
                    100 * profile.workerBusy[w] / wall, 100 * profile.workerWaiting[w] / wall,
                    profile.workerSleeps[w] / blocks);
    }
    std::printf("  note memo (replayed of all note segments, and of their frames; peak memory):\n");
    for (int record = 0; record < kVoiceCount; ++record) {
        const NoteMemoCounts& memo = profile.memo[record];
        if (memo.segments == 0) continue;
        std::printf("    chain %2d  segments %4u of %4u  frames %5.1f %%  peak %6.0f KB\n", record,
                    memo.replayedSegments, memo.segments, 100.0 * memo.replayedFrames / memo.frames,
                    memo.peakBytes / 1024.0);
    }
    return ok;
}

// Live mode's output: like the program's, in zeroed memory that costs nothing until written.
float liveOutput[size_t{kTotalFrames} * kChannels];

// The start's child: makes the engine and starts the whole render on a thread, as live mode
// does, and says on `channel` when the first frames are finished, which is when live mode
// gives them to the device. Ends there, the render with it.
[[noreturn]] void firstFramesChild(int channel) {
    auto engine = makeEngine(pelloquinSong());
    std::atomic<uint32_t> framesDone{0};
    std::thread([&] { renderSong(*engine, liveOutput, {.framesDone = &framesDone}); }).detach();
    waitForCount(framesDone, 1);
    char done = 1;
    _exit(write(channel, &done, 1) == 1 ? 0 : 1);
}

// Live mode's start, each run a new process of this program (so that its memory is new, as
// the program's is): from before the process starts to the first finished frames.
bool benchStart(const char* self) {
    std::vector<double> walls;
    for (int run = 0; run < kStartRuns; ++run) {
        int channel[2];
        if (pipe(channel) != 0) return false;
        std::fflush(stdout);  // or the child would inherit unwritten output
        auto start = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            close(channel[0]);
            std::string fd = std::to_string(channel[1]);
            execl(self, self, kStartChildFlag, fd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(channel[1]);
        char done = 0;
        bool started = pid > 0 && read(channel[0], &done, 1) == 1;
        double wall = seconds(Clock::now() - start);
        close(channel[0]);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        if (!started || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("live start: FAILED RUN\n");
            return false;
        }
        walls.push_back(wall);
    }
    std::printf("live start: first frames after median %.1f ms  min %.1f ms  (%d new processes, all cores)\n",
                median(walls) * 1e3, *std::min_element(walls.begin(), walls.end()) * 1e3, kStartRuns);
    return true;
}

}  // namespace

// Thread counts from a list such as "2,3,8"; empty when it holds anything but counts.
std::vector<unsigned> threadCounts(const std::string& list) {
    std::vector<unsigned> counts;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, comma - at);
        if (item.empty() || item.size() > 4 || item.find_first_not_of("0123456789") != std::string::npos) return {};
        unsigned count = static_cast<unsigned>(std::stoul(item));
        if (count == 0) return {};
        counts.push_back(count);
        at = comma + 1;
    }
    return counts;
}

// --profile: after the figures, one profiled render with one thread and one with all cores.
// --threads 2,3,8: these thread counts instead of 1, 2 and all cores (and in the profile).
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kStartChildFlag) firstFramesChild(std::atoi(argv[2]));
    bool profile = false;
    std::vector<unsigned> counts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--profile") {
            profile = true;
        } else if (arg == "--threads" && i + 1 < argc) {
            counts = threadCounts(argv[++i]);
            if (counts.empty()) {
                std::fprintf(stderr, "render_bench: --threads takes counts such as 2,3,8\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: render_bench [--profile] [--threads 2,3,8]\n");
            return 2;
        }
    }
    auto digests = referenceDigests();
    if (digests.empty()) {
        std::fprintf(stderr, "render_bench: no reference digests in %s\n", CONFORMANCE_DIR);
        return 1;
    }
    unsigned all = defaultThreadCount();
    bool chosen = !counts.empty();
    if (!chosen) {
        counts = {1};
        if (all >= 2) counts.push_back(2);
        if (all > 2) counts.push_back(all);
    }
    std::printf("whole tune: %u frames, %.1f s of music; %d timed renders each, after a warm-up\n",
                kTotalFrames, kTuneSeconds, kRuns);
    bool ok = true;
    for (unsigned threads : counts) ok = benchThreads(threads, digests["buffer.f32"]) && ok;
    ok = benchProgram(digests["vardo-pelloquin.wav"]) && ok;
    ok = benchStart("/proc/self/exe") && ok;
    if (profile) {
        std::vector<float> buffer(size_t{kTotalFrames} * kChannels);
        for (unsigned threads : chosen ? counts : std::vector<unsigned>{1, all}) {
            ok = profileThreads(threads, buffer, digests["buffer.f32"]) && ok;
        }
    }
    return ok ? 0 : 1;
}
