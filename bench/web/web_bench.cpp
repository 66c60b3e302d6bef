// The render benchmark in a browser: the module, as the page's is built, renders the whole
// tune several times per thread count on fresh engines and prints the wall times, each render
// checked against the reference digest; with --profile, one profiled render per thread count
// and where its time went, in the tables the native benchmark prints (bench/profile_report.h).
// bench/web_bench.py serves it and runs it in headless Chromium (`make bench-web`); main runs
// on a thread of its own, so that the page's thread is free to start the render's workers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/profile_report.h"
#include "engine/chain.h"
#include "engine/render.h"
#include "tests/support/sha256.h"

namespace {

constexpr int kRuns = 5;
constexpr double kTuneSeconds = double(kTotalFrames) / kSampleRate;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One render on a fresh engine: its wall time, and whether its bytes are the reference.
double timedRender(const RenderOptions& options, std::vector<float>& buffer, const std::string& reference, bool& ok) {
    auto engine = makeEngine(pelloquinSong());
    auto start = Clock::now();
    renderSong(*engine, buffer.data(), options);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    ok = ok && sha256Hex(buffer.data(), buffer.size() * sizeof(float)) == reference;
    if (options.profile) {
        printFloor(*options.profile, options.threads, wall);
        printProfileTables(*engine, *options.profile, wall);
    }
    return wall;
}

}  // namespace

// web_bench DIGEST THREADS... [--profile]: the reference digest of the buffer, and the thread
// counts to measure.
int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: web_bench DIGEST THREADS... [--profile]\n";
    if (argc < 3) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::string reference = argv[1];
    std::vector<unsigned> counts;
    bool profile = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--profile") {
            profile = true;
        } else if (std::atoi(argv[i]) > 0) {
            counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    std::vector<float> buffer(size_t{kTotalFrames} * kChannels);
    bool ok = true;
    std::printf("whole tune in the browser: %d timed renders each, after a warm-up\n", kRuns);
    for (unsigned threads : counts) {
        std::vector<double> walls;
        RenderOptions options{.threads = threads};
        timedRender(options, buffer, reference, ok);
        for (int run = 0; run < kRuns; ++run) walls.push_back(timedRender(options, buffer, reference, ok));
        double wall = median(walls);
        std::printf("%u threads: wall %.3f s (%.3f-%.3f)  %4.0fx  %.1f ns a frame  %s\n", threads, wall,
                    *std::min_element(walls.begin(), walls.end()), *std::max_element(walls.begin(), walls.end()),
                    kTuneSeconds / wall, nsPerFrame(wall), ok ? "every digest ok" : "DIGEST MISMATCH");
        std::fflush(stdout);
    }
    if (profile) {
        for (unsigned threads : counts) {
            RenderProfile report;
            std::printf("\nprofile, %u threads:\n", threads);
            timedRender({.threads = threads, .profile = &report}, buffer, reference, ok);
            std::fflush(stdout);
        }
    }
    std::printf("%s\n", ok ? "web_bench: done" : "web_bench: DIGEST MISMATCH");
    return ok ? 0 : 1;
}
