#include "tests/support/plain_loop.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>

#include "engine/render.h"
#include "tests/support/record_cells.h"

Rendered renderSampleBySample(const TestSong& song, uint32_t frames) {
    Rendered r{makeEngine(song.data()), std::vector<float>(size_t{kChannels} * frames), {}};
    for (uint32_t frame = 0; frame < frames; ++frame) {
        runSample(*r.engine, frame, &r.output[size_t{kChannels} * frame]);
    }
    return r;
}

std::vector<float> sampleBySample(const TestSong& song, uint32_t frames) {
    return renderSampleBySample(song, frames).output;
}

Rendered renderBlocks(const TestSong& song, RenderOptions options, bool profiled) {
    Rendered r{makeEngine(song.data()), std::vector<float>(size_t{kChannels} * options.frames), {}};
    if (profiled) options.profile = &r.profile;
    renderSong(*r.engine, r.output.data(), options);
    return r;
}

std::vector<float> rendered(const TestSong& song, RenderOptions options) {
    return renderBlocks(song, std::move(options)).output;
}

std::string firstDifference(const std::vector<float>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size()) {
        return std::to_string(actual.size()) + " values instead of " + std::to_string(expected.size());
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::bit_cast<uint32_t>(actual[i]) != std::bit_cast<uint32_t>(expected[i])) {
            auto shown = [](float value) {
                char text[48];
                std::snprintf(text, sizeof text, "%.9g (0x%08x)", value, std::bit_cast<uint32_t>(value));
                return std::string(text);
            };
            return "frame " + std::to_string(i / kChannels) + (i % kChannels == 0 ? " left: " : " right: ") +
                   shown(actual[i]) + " instead of " + shown(expected[i]);
        }
    }
    return {};
}

void expectSameRecords(Engine& actual, Engine& expected, std::initializer_list<int> records) {
    for (int record : records) {
        EXPECT_EQ(recordCells(actual.record(record)), recordCells(expected.record(record))) << "record " << record;
    }
}
