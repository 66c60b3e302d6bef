// The plain sample loop, which defines the render: every other way of rendering (blocks,
// threads, the note memo) is compared with it to the bit, through what is here.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/render_options.h"
#include "engine/blocks/render_profile.h"
#include "units/vector_path.h"
#include "tests/support/test_song.h"

// A render of the first frames of a song: the engine it leaves, and its frames, left then
// right.
struct Rendered {
    std::unique_ptr<Engine> engine;
    std::vector<float> output;
    RenderProfile profile;  // filled by renderBlocks when asked for
};

// Called after each frame of the plain loop, to read what the engine holds then.
using AfterFrame = std::function<void(Engine& engine, uint32_t frame)>;

// The first `frames` frames as the plain sample loop gives them.
Rendered renderSampleBySample(const SongData& song, uint32_t frames, const AfterFrame& afterFrame = {});
Rendered renderSampleBySample(const TestSong& song, uint32_t frames);
std::vector<float> sampleBySample(const TestSong& song, uint32_t frames);

// The first `frames` frames of the plain sample loop with the output of the `muted`
// instruments left out of the mix: every instrument runs as ever, then the muted ones'
// OutputBlocks are made silence before the global chain sums them. With peaks, each
// instrument's peak per block as the meters take it (RenderOptions::instrumentPeaks).
Rendered renderSampleBySampleWithout(const SongData& song, uint32_t frames, InstrumentSet muted,
                                     std::vector<float>* peaks = nullptr);

// The first options.frames frames as renderSong gives them; profiled: into result.profile.
Rendered renderBlocks(const SongData& song, RenderOptions options, bool profiled = false);
Rendered renderBlocks(const TestSong& song, RenderOptions options, bool profiled = false);
std::vector<float> rendered(const TestSong& song, RenderOptions options);

// The index of the first value whose bits differ (the sizes must be the same); none where
// all are the same.
std::optional<size_t> firstDifferentBits(const std::vector<float>& actual, const std::vector<float>& expected);

// A value as its decimal and its bits, for a failure message.
std::string shownBits(float value);

// Empty when both hold the same bits; otherwise the first frame and channel that differ.
std::string firstDifference(const std::vector<float>& actual, const std::vector<float>& expected);

// The builds of the vector loops that this machine runs: each must give the plain loop's
// bytes. A path this CPU cannot run is named on standard output, not tested.
std::vector<VectorPath> vectorPathsRunHere();

// Every cell of the given records the same, bit for bit, in both engines.
void expectSameRecords(Engine& actual, Engine& expected, std::initializer_list<int> records);
