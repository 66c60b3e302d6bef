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
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/chain.h"
#include "engine/render.h"
#include "engine/blocks/render_plan.h"
#include "engine/blocks/schedule.h"
#include "engine/threads.h"
#include "tests/support/conformance.h"
#include "tests/support/sha256.h"
#include "engine/blocks/render_profile.h"
#include "bench/profile_report.h"
#include "units/vector_path.h"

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

// What the kernel counted for a process or a render: CPU time and context switches.
struct KernelCounts {
    double user = 0;
    double system = 0;
    long voluntary = 0;    // the process slept: waits, system calls that block
    long involuntary = 0;  // the kernel took a core from it
};

double secondsOf(const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; }

KernelCounts countsOf(const rusage& usage) {
    return {secondsOf(usage.ru_utime), secondsOf(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

// This process's counts, all its threads, those that have ended too.
KernelCounts processCounts() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return countsOf(usage);
}

KernelCounts operator-(const KernelCounts& a, const KernelCounts& b) {
    return {a.user - b.user, a.system - b.system, a.voluntary - b.voluntary, a.involuntary - b.involuntary};
}

// Per configuration: each timed run's wall time and kernel counts, and whether every digest
// was the reference.
struct RunFigures {
    static constexpr int kMaxRuns = 16;
    int runs = 0;
    double wall[kMaxRuns] = {};
    KernelCounts counts[kMaxRuns] = {};
    bool digestsOk = true;

    void add(double seconds, const KernelCounts& c) {
        if (runs == kMaxRuns) return;
        wall[runs] = seconds;
        counts[runs++] = c;
    }
    std::vector<double> of(double KernelCounts::*field) const {
        std::vector<double> values;
        for (int r = 0; r < runs; ++r) values.push_back(counts[r].*field);
        return values;
    }
    std::vector<double> of(long KernelCounts::*field) const {
        std::vector<double> values;
        for (int r = 0; r < runs; ++r) values.push_back(double(counts[r].*field));
        return values;
    }
};

// The line every configuration prints: wall median and range, the real-time factor, then
// per run the medians of user and system time and of context switches, and the peak memory.
void printFigures(const char* label, const RunFigures& f, long peakKiB, const char* path) {
    std::vector<double> walls(f.wall, f.wall + f.runs);
    double wall = median(walls);
    std::printf("%-16s wall %.3f s (%.3f-%.3f)  %4.0fx  user %.2f s  sys %.2f s  switches %6.0f vol %5.0f invol  "
                "peak RSS %5.1f MB  %s  %s\n",
                label, wall, *std::min_element(walls.begin(), walls.end()),
                *std::max_element(walls.begin(), walls.end()), kTuneSeconds / wall, median(f.of(&KernelCounts::user)),
                median(f.of(&KernelCounts::system)), median(f.of(&KernelCounts::voluntary)),
                median(f.of(&KernelCounts::involuntary)), peakKiB / 1024.0, path,
                f.digestsOk ? "every digest ok" : "DIGEST MISMATCH");
}

// One render on a fresh engine; false when its digest is not the reference.
bool timedRender(const RenderOptions& options, std::vector<float>& buffer, const std::string& reference,
                 double& wall, KernelCounts& counts) {
    auto engine = makeEngine(pelloquinSong());
    KernelCounts before = processCounts();
    auto start = Clock::now();
    renderSong(*engine, buffer.data(), options);
    wall = seconds(Clock::now() - start);
    counts = processCounts() - before;
    return sha256Hex(buffer.data(), buffer.size() * sizeof(float)) == reference;
}

// A warm-up, then the timed renders, every one's digest checked.
RunFigures measureThreads(const RenderOptions& options, const std::string& reference) {
    std::vector<float> buffer(size_t{kTotalFrames} * kChannels);
    RunFigures figures;
    double wall = 0;
    KernelCounts counts;
    figures.digestsOk = timedRender(options, buffer, reference, wall, counts);
    for (int run = 0; run < kRuns; ++run) {
        figures.digestsOk = timedRender(options, buffer, reference, wall, counts) && figures.digestsOk;
        figures.add(wall, counts);
    }
    return figures;
}

// Each thread count is measured in a child process of its own, so that the peak memory
// printed is that configuration's alone. The child sends its figures back through a pipe.
bool benchThreads(unsigned threads, std::optional<VectorPath> path, const std::string& reference) {
    RenderOptions options{.threads = threads, .vectorPath = path};
    int channel[2];
    if (pipe(channel) != 0) return false;
    std::fflush(stdout);  // or the child would inherit unwritten output
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        RunFigures figures = measureThreads(options, reference);
        bool sent = write(channel[1], &figures, sizeof figures) == sizeof figures;
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    RunFigures figures;
    bool received = pid > 0 && read(channel[0], &figures, sizeof figures) == sizeof figures;
    close(channel[0]);
    int status = 0;
    rusage usage{};
    if (pid > 0) wait4(pid, &status, 0, &usage);
    char label[32];
    std::snprintf(label, sizeof label, "%u thread%s:", threads, threads == 1 ? "" : "s");
    if (!received) {
        std::printf("%-16s FAILED RUN\n", label);
        return false;
    }
    printFigures(label, figures, usage.ru_maxrss, vectorPathName(vectorPathFor(options.vectorPath)));
    return figures.digestsOk;
}

// Runs `pelloquin -wav` in a scratch folder: its wall time, the kernel's counts and peak
// memory of the child.
bool runProgram(const std::filesystem::path& dir, double& wall, KernelCounts& counts, long& peakKiB) {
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
    counts = countsOf(usage);
    peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string fileDigest(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::vector<char> bytes(40u << 20);
    size_t size = file ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
    if (file) std::fclose(file);
    return sha256Hex(bytes.data(), size);
}

// The program end to end, each run's WAV checked against the reference and then removed,
// so that every run writes into an empty directory.
bool benchProgram(const std::string& reference) {
    auto dir = std::filesystem::temp_directory_path() / ("pelloquin-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    RunFigures figures;
    long peakKiB = 0;
    bool ran = true;
    for (int run = 0; run < kProgramRuns && ran; ++run) {
        double wall = 0;
        KernelCounts counts;
        long peak = 0;
        ran = runProgram(dir, wall, counts, peak);
        figures.add(wall, counts);
        peakKiB = std::max(peakKiB, peak);
        figures.digestsOk = ran && fileDigest(dir / "vardo-pelloquin.wav") == reference && figures.digestsOk;
        std::filesystem::remove(dir / "vardo-pelloquin.wav");
    }
    std::filesystem::remove_all(dir);
    if (!ran) {
        std::printf("pelloquin -wav:  FAILED RUN\n");
        return false;
    }
    printFigures("pelloquin -wav:", figures, peakKiB, vectorPathName(vectorPathFor({})));
    return figures.digestsOk;
}

// One render with the profile: each step's and each unit kind's time per frame (running,
// without waits), and each worker's busy and waiting share.
bool profileThreads(unsigned threads, std::optional<VectorPath> path, std::vector<float>& buffer,
                    const std::string& reference) {
    auto engine = makeEngine(pelloquinSong());
    RenderProfile profile;
    RenderOptions options{.threads = threads, .profile = &profile, .vectorPath = path};
    KernelCounts before = processCounts();
    auto start = Clock::now();
    renderSong(*engine, buffer.data(), options);
    double wall = seconds(Clock::now() - start);
    KernelCounts counts = processCounts() - before;
    bool ok = sha256Hex(buffer.data(), buffer.size() * sizeof(float)) == reference;
    double busiest = *std::max_element(profile.workerBusy.begin(), profile.workerBusy.end());
    std::printf("\nprofile, %u threads, %s path: wall %.3f s (%.1f ns a frame), %s\n", threads,
                vectorPathName(vectorPathFor(options.vectorPath)), wall, nsPerFrame(wall), ok ? "digest ok" : "DIGEST MISMATCH");
    std::printf("  the busiest worker busy %.3f s: wall / busiest %.2f; user %.2f s, sys %.2f s, switches %ld vol %ld invol\n",
                busiest, wall / busiest, counts.user, counts.system, counts.voluntary, counts.involuntary);
    printFloor(profile, threads, wall);
    printProfileTables(*engine, profile, wall);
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
// --path portable|avx2: that build of the vector loops (where the CPU runs it) instead of the
// fastest the CPU runs.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == kStartChildFlag) firstFramesChild(std::atoi(argv[2]));
    bool profile = false;
    std::vector<unsigned> counts;
    std::optional<VectorPath> path;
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
        } else if (arg == "--path" && i + 1 < argc && (std::string(argv[i + 1]) == "portable" ||
                                                        std::string(argv[i + 1]) == "avx2")) {
            path = std::string(argv[++i]) == "avx2" ? VectorPath::kAvx2 : VectorPath::kPortable;
        } else {
            std::fprintf(stderr, "usage: render_bench [--profile] [--threads 2,3,8] [--path portable|avx2]\n");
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
    for (unsigned threads : counts) ok = benchThreads(threads, path, digests["buffer.f32"]) && ok;
    ok = benchProgram(digests["vardo-pelloquin.wav"]) && ok;
    ok = benchStart("/proc/self/exe") && ok;
    if (profile) {
        std::vector<float> buffer(size_t{kTotalFrames} * kChannels);
        for (unsigned threads : chosen ? counts : std::vector<unsigned>{1, all}) {
            ok = profileThreads(threads, path, buffer, digests["buffer.f32"]) && ok;
        }
    }
    return ok ? 0 : 1;
}
