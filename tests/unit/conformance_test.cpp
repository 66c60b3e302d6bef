// The whole tune against the reference digests: the float buffer and the WAV file for every
// thread count, and every voice's OutputBlock sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "app/wav_export.h"
#include "engine/render.h"
#include "units/vector_path.h"
#include "tests/support/conformance.h"
#include "tests/support/deadline.h"
#include "tests/support/plain_loop.h"
#include "tests/support/sha256.h"

namespace {

constexpr size_t kSampleCount = size_t{kTotalFrames} * kChannels;
constexpr size_t kFrameBytes = kChannels * sizeof(float);
constexpr const char* kBufferDigest = "buffer.f32";
constexpr const char* kWavDigest = "vardo-pelloquin.wav";

// The WAV file as the export writes it, the header and then every sample as a little-endian
// int16, hashed piece by piece rather than built.
std::string wavDigest(const std::vector<float>& samples) {
    Sha256 hash;
    auto header = wavHeader();
    hash.update(header.data(), header.size());
    constexpr size_t kChunkSamples = 4096;
    uint8_t chunk[2 * kChunkSamples];
    for (size_t first = 0; first < samples.size(); first += kChunkSamples) {
        size_t count = std::min(kChunkSamples, samples.size() - first);
        for (size_t i = 0; i < count; ++i) {
            auto pcm = static_cast<uint16_t>(toPcm16(samples[first + i]));
            chunk[2 * i] = static_cast<uint8_t>(pcm);
            chunk[2 * i + 1] = static_cast<uint8_t>(pcm >> 8);
        }
        hash.update(chunk, 2 * count);
    }
    return hash.hexDigest();
}

// Empty when the buffer is the reference; otherwise where it first differs.
std::string bufferMismatch(const std::vector<float>& buffer, const Digests& reference) {
    if (sha256Hex(buffer.data(), buffer.size() * sizeof(float)) == reference.at(kBufferDigest)) {
        return {};
    }
    int second = firstDifferingSecond(buffer.data(), kFrameBytes, reference, kBufferDigest);
    if (second < 0) return "every second matches, but the whole does not";
    return "first differing " + describeSecond(second);
}

// The tune rendered on a fresh engine into buffer: empty when it is the reference, otherwise
// where it first differs.
std::string renderedMismatch(const RenderOptions& options, std::vector<float>& buffer, const Digests& reference) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    auto engine = makeEngine(pelloquinSong());
    renderWithDeadline(*engine, buffer.data(), options);
    return bufferMismatch(buffer, reference);
}

// One render after another on fresh engines in this process, one per thread count, each
// the reference.
void expectTheReferenceAt(std::initializer_list<unsigned> threadCounts, RenderOptions options) {
    Digests reference = referenceDigests();
    ASSERT_TRUE(reference.count(kBufferDigest)) << "no reference digests in " << CONFORMANCE_DIR;
    std::vector<float> buffer(kSampleCount);
    for (unsigned threads : threadCounts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        options.threads = threads;
        std::string where = renderedMismatch(options, buffer, reference);
        EXPECT_TRUE(where.empty()) << "the render differs from the reference: " << where;
    }
}

class WholeRender : public testing::TestWithParam<unsigned> {};

// One render per thread count, checked twice: the float buffer, and the WAV file made from
// it, whose digest also covers the header and the conversion to 16 bits.
TEST_P(WholeRender, matchesTheReferenceDigests) {
    Digests reference = referenceDigests();
    ASSERT_TRUE(reference.count(kBufferDigest) && reference.count(kWavDigest))
        << "no reference digests in " << CONFORMANCE_DIR;
    auto engine = makeEngine(pelloquinSong());
    std::vector<float> buffer(kSampleCount);
    renderWithDeadline(*engine, buffer.data(), {.threads = GetParam()});

    std::string where = bufferMismatch(buffer, reference);
    EXPECT_TRUE(where.empty()) << "the render differs from the reference: " << where;
    EXPECT_EQ(wavDigest(buffer), reference.at(kWavDigest))
        << (where.empty() ? "the render matches, so the WAV header or the 16-bit conversion differs"
                          : "the render differs already");
}

std::string threadCountName(const testing::TestParamInfo<unsigned>& info) {
    switch (info.param) {
        case 0: return "defaultThreads";
        case 1: return "oneThread";
        case 2: return "twoThreads";
        default: return std::to_string(info.param) + "Threads";
    }
}

// 0 is the default: every core the process may use. 3 threads share the global chain's worker
// with instruments; 7 and 8 give it one of its own, 15 and 16 three parts and its stereo pair
// as two steps; 24 leave threads without work.
INSTANTIATE_TEST_SUITE_P(ThreadCounts, WholeRender, testing::Values(1u, 2u, 3u, 7u, 8u, 15u, 16u, 24u, 0u),
                         threadCountName);

// Each fast path switched off (engine/blocks/fast_paths.h), the note memo too: the units it
// covers run the plain way, and the tune is the same, on one thread and on sixteen (where the
// global chain's stereo pair would run as two steps).
struct FastPathOff {
    const char* name;
    RenderOptions options;
};

void PrintTo(const FastPathOff& off, std::ostream* os) { *os << off.name; }

RenderOptions withoutFastPath(bool FastPathSwitches::*path) {
    RenderOptions options;
    options.fastPaths.*path = false;
    return options;
}

class WholeRenderWithout : public testing::TestWithParam<FastPathOff> {};

TEST_P(WholeRenderWithout, matchesTheReferenceDigest) { expectTheReferenceAt({1u, 16u}, GetParam().options); }

INSTANTIATE_TEST_SUITE_P(
    FastPaths, WholeRenderWithout,
    testing::Values(FastPathOff{"leadLoop", withoutFastPath(&FastPathSwitches::leadLoop)},
                    FastPathOff{"gainLoop", withoutFastPath(&FastPathSwitches::gainLoop)},
                    FastPathOff{"noteMemo", {.noteMemoBytes = 0}},
                    FastPathOff{"memoWaveform", withoutFastPath(&FastPathSwitches::memoWaveform)},
                    FastPathOff{"twins", withoutFastPath(&FastPathSwitches::twins)},
                    FastPathOff{"sameValueStores", withoutFastPath(&FastPathSwitches::sameValueStores)},
                    FastPathOff{"stereoDelays", withoutFastPath(&FastPathSwitches::stereoDelays)},
                    FastPathOff{"delayHalves", withoutFastPath(&FastPathSwitches::delayHalves)},
                    FastPathOff{"sharedSums", withoutFastPath(&FastPathSwitches::sharedSums)},
                    FastPathOff{"chainPairs", withoutFastPath(&FastPathSwitches::chainPairs)},
                    FastPathOff{"dynamicDispatch", {.dynamicDispatch = false}}),
    [](const testing::TestParamInfo<FastPathOff>& info) { return std::string(info.param.name); });

// A mix without some instruments, as the page renders and writes it when they are muted:
// the plain sample loop with their output left out of the mix gives the digests kept for it
// ("buffer.f32:without-4"; the page's file name "vardo-pelloquin-without-4.wav"), which the
// page's tests hold its renders and files against, and the render with those instruments
// muted, on two threads, gives the same bytes.
struct Mix {
    const char* name;
    InstrumentSet muted;
};

void PrintTo(const Mix& mix, std::ostream* os) { *os << mix.name; }

class WholeRenderOfAMix : public testing::TestWithParam<Mix> {};

TEST_P(WholeRenderOfAMix, isThePlainLoopsWithoutThoseInstruments) {
    const Mix& mix = GetParam();
    Digests reference = referenceDigests();
    std::string bufferName = std::string(kBufferDigest) + ":" + mix.name;
    std::string wavName = "vardo-pelloquin-" + std::string(mix.name) + ".wav";
    ASSERT_TRUE(reference.count(bufferName) && reference.count(wavName)) << "no digests of " << mix.name;
    std::vector<float> plain = renderSampleBySampleWithout(pelloquinSong(), kTotalFrames, mix.muted).output;
    EXPECT_EQ(sha256Hex(plain.data(), plain.size() * sizeof(float)), reference.at(bufferName));
    EXPECT_EQ(wavDigest(plain), reference.at(wavName));
    std::vector<float> muted(kSampleCount);
    renderWithDeadline(*makeEngine(pelloquinSong()), muted.data(), {.threads = 2, .mutedInstruments = mix.muted});
    EXPECT_EQ(firstDifference(muted, plain), "");
}

// Instrument 4, which 8 and 9 modulate: left out, and played alone.
INSTANTIATE_TEST_SUITE_P(Mixes, WholeRenderOfAMix,
                         testing::Values(Mix{"without-4", 1u << 4},
                                         Mix{"only-4", ((1u << kInstrumentCount) - 1) & ~(1u << 4) & ~(3u << 8)}),
                         [](const testing::TestParamInfo<Mix>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The fast paths that are off unless asked for, switched on: the tune is the reference at
// every thread count of the test above (the notes stages cut instrument 6's prefix from 7
// threads on, and more instruments' at 15, 16 and 24).
TEST(WholeRenderWithTheFastPathsOffByDefault, matchesTheReferenceAtEveryThreadCount) {
    for (bool FastPathSwitches::*path : {&FastPathSwitches::mixOnTheWay, &FastPathSwitches::notesStages}) {
        SCOPED_TRACE(path == &FastPathSwitches::mixOnTheWay ? "the mix on the way" : "the notes stages");
        RenderOptions options;
        options.fastPaths.*path = true;
        expectTheReferenceAt({1u, 2u, 3u, 7u, 8u, 15u, 16u, 24u}, options);
    }
}

// A render leaves nothing behind in the process that the next one would see: two renders on
// fresh engines, one after the other in this process and each as the program's live mode would
// run it (every core) or with two threads, both give the reference bytes.
TEST(WholeRenderTwiceInOneProcess, givesTheReferenceBothTimes) { expectTheReferenceAt({0u, 2u}, {}); }

// Every build of the vector loops this CPU runs gives the reference bytes, each forced in
// turn (the program takes the fastest; the others must not drift from it). A path that does
// not run here is named, not tested.
TEST(WholeRenderOnEveryVectorPath, givesTheReference) {
    Digests reference = referenceDigests();
    ASSERT_TRUE(reference.count(kBufferDigest)) << "no reference digests in " << CONFORMANCE_DIR;
    std::vector<float> buffer(kSampleCount);
    for (VectorPath path : vectorPathsRunHere()) {
        SCOPED_TRACE(std::string("the ") + vectorPathName(path) + " path");
        RenderOptions options{.threads = 3, .vectorPath = path};
        ASSERT_EQ(vectorPathFor(options.vectorPath), path);
        std::string where = renderedMismatch(options, buffer, reference);
        EXPECT_TRUE(where.empty()) << "the render differs from the reference: " << where;
    }
}

static_assert(sizeof(OutputBlock) == 16, "the reference hashes four float32 per record");

// Which records' OutputBlocks differ from the reference, and from which second on.
struct RecordCheck {
    const Digests& reference;
    std::vector<int> firstDiffering = std::vector<int>(kVoiceCount, -1);  // -1: matches so far

    // blocks holds one second of OutputBlocks, record by record, kSampleRate apart.
    void checkSecond(const std::vector<OutputBlock>& blocks, int second) {
        uint32_t frames = secondEnd(second) - secondBegin(second);
        for (int record = 0; record < kVoiceCount; ++record) {
            if (firstDiffering[record] >= 0) continue;
            auto name = secondDigestName("blocks:record:" + std::to_string(record), second);
            auto expected = reference.find(name);
            const OutputBlock* first = &blocks[size_t{kSampleRate} * record];
            if (expected == reference.end() ||
                sha256Hex(first, frames * sizeof(OutputBlock)) != expected->second) {
                firstDiffering[record] = second;
            }
        }
    }

    std::string report() const {
        std::string text;
        for (int record = 0; record < kVoiceCount; ++record) {
            if (firstDiffering[record] < 0) continue;
            text += "\n  record " + std::to_string(record) + " from " +
                    describeSecond(firstDiffering[record]);
        }
        return text;
    }
};

bool isZero(const OutputBlock& block) {
    return (block.auxLeft.bits | block.auxRight.bits | block.mainLeft.bits | block.mainRight.bits) == 0;
}

}  // namespace

// The tune sample by sample on one thread, in the render driver's order, with every record's
// OutputBlock compared against its reference. On the way, in every sample: instruments 8 and 9
// (control voices without an Out) leave their OutputBlocks zero, and instruments 1 and 2
// (aux gain 0) send nothing to the reverb.
TEST(WholeRenderByVoice, everyOutputBlockMatchesTheReference) {
    Digests reference = referenceDigests("blocks.sha256");
    ASSERT_FALSE(reference.empty()) << "no per-record digests in " << CONFORMANCE_DIR;
    constexpr int kControlVoices[] = {8, 9};
    constexpr int kDryVoices[] = {1, 2};
    int64_t firstControlOutput = -1;
    int64_t firstDryAux = -1;

    auto engine = makeEngine(pelloquinSong());
    uint32_t frame = 0;
    RecordCheck check{reference};
    // One second of every record's blocks fills while the previous one is hashed.
    std::vector<OutputBlock> filling(size_t{kSampleRate} * kVoiceCount);
    std::vector<OutputBlock> hashing(filling.size());
    std::future<void> hashed;
    for (int second = 0; second < kDigestSeconds; ++second) {
        for (uint32_t n = 0; frame < secondEnd(second); ++n, ++frame) {
            float out[kChannels];
            runSample(*engine, frame, out);
            for (int record = 0; record < kVoiceCount; ++record) {
                filling[size_t{kSampleRate} * record + n] = engine->record(record).output;
            }
            for (int record : kControlVoices) {
                if (firstControlOutput < 0 && !isZero(engine->record(record).output)) {
                    firstControlOutput = frame;
                }
            }
            for (int record : kDryVoices) {
                const OutputBlock& block = engine->record(record).output;
                if (firstDryAux < 0 && (block.auxLeft.f() != 0.0f || block.auxRight.f() != 0.0f)) {
                    firstDryAux = frame;
                }
            }
        }
        if (hashed.valid()) hashed.get();
        std::swap(filling, hashing);
        hashed = std::async(std::launch::async, [&check, &hashing, second] {
            check.checkSecond(hashing, second);
        });
    }
    hashed.get();

    EXPECT_EQ(frame, kTotalFrames);
    EXPECT_EQ(firstControlOutput, -1) << "instrument 8 or 9 wrote its OutputBlock at this frame";
    EXPECT_EQ(firstDryAux, -1) << "instrument 1 or 2 sent to aux at this frame";
    std::string differing = check.report();
    EXPECT_TRUE(differing.empty())
        << "OutputBlocks differ from the reference (look at the lowest record first):" << differing;
}
