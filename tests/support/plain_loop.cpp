/*
 * Renders a song by the plain loop or through renderSong, keeping the engine and the frames of
 * each, and compares such results by their bits. The forms that take a TestSong pass on its
 * data(), which is valid only while that song lives unchanged, so the song must outlive the use of
 * the engine returned.
 */
#include "tests/support/plain_loop.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>

#include "engine/render.h"
#include "tests/support/deadline.h"
#include "tests/support/record_cells.h"

Rendered renderSampleBySample(const SongData& song, uint32_t frames, const AfterFrame& afterFrame) {
    Rendered r{makeEngine(song), std::vector<float>(size_t{kChannels} * frames), {}};
    for (uint32_t frame = 0; frame < frames; ++frame) {
        // Each frame's channels lie side by side: with two channels, frame 3 is written to values
        // 6 and 7.
        runSample(*r.engine, frame, &r.output[size_t{kChannels} * frame]);
        if (afterFrame) afterFrame(*r.engine, frame);
    }
    return r;
}

Rendered renderSampleBySample(const TestSong& song, uint32_t frames) { return renderSampleBySample(song.data(), frames); }

std::vector<float> sampleBySample(const TestSong& song, uint32_t frames) {
    return renderSampleBySample(song, frames).output;
}

Rendered renderBlocks(const SongData& song, RenderOptions options, bool profiled) {
    Rendered r{makeEngine(song), std::vector<float>(size_t{kChannels} * options.frames), {}};
    // When no profile is asked for, options.profile stays as the caller set it.
    if (profiled) options.profile = &r.profile;
    renderWithDeadline(*r.engine, r.output.data(), options);
    return r;
}

Rendered renderBlocks(const TestSong& song, RenderOptions options, bool profiled) {
    return renderBlocks(song.data(), std::move(options), profiled);
}

std::vector<float> rendered(const TestSong& song, RenderOptions options) {
    return renderBlocks(song, std::move(options)).output;
}

std::optional<size_t> firstDifferentBits(const std::vector<float>& actual, const std::vector<float>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::bit_cast<uint32_t>(actual[i]) != std::bit_cast<uint32_t>(expected[i])) return i;
    }
    return std::nullopt;
}

std::string shownBits(float value) {
    char text[48];
    // Nine significant digits are enough to tell any two finite floats of different value apart;
    // the bits also show the sign of a zero and which NaN it is.
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", value, std::bit_cast<uint32_t>(value));
    return text;
}

std::string firstDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
    // firstDifferentBits indexes actual up to expected's size, so unequal sizes must be told here
    // first.
    if (actual.size() != expected.size()) {
        return std::to_string(actual.size()) + " values instead of " + std::to_string(expected.size());
    }
    std::optional<size_t> i = firstDifferentBits(actual, expected);
    if (!i) return {};
    // The index is split into frame and channel: with two channels, value 7 is frame 3, right.
    return "frame " + std::to_string(*i / kChannels) + (*i % kChannels == 0 ? " left: " : " right: ") +
           shownBits(actual[*i]) + " instead of " + shownBits(expected[*i]);
}

std::vector<VectorPath> vectorPathsRunHere() {
    std::vector<VectorPath> paths;
    for (VectorPath path : {VectorPath::kPortable, VectorPath::kAvx2}) {
        if (vectorPathRuns(path)) {
            paths.push_back(path);
        } else {
            std::printf("the %s path does not run here: not tested\n", vectorPathName(path));
        }
    }
    return paths;
}

void expectSameRecords(Engine& actual, Engine& expected, std::initializer_list<int> records) {
    for (int record : records) {
        // EXPECT rather than ASSERT, so that each record that differs is named, not just the
        // first.
        EXPECT_EQ(recordCells(actual.record(record)), recordCells(expected.record(record))) << "record " << record;
    }
}
