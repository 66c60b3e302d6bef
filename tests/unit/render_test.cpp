// The render driver and the sequencer: which frame lands where, how NoteCodes act on a
// voice, when a voice falls silent, and the output clamp.
#include "engine/render.h"
#include "engine/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "engine/chain.h"
#include "engine/blocks/render_plan.h"
#include "tests/support/deadline.h"
#include "tests/support/record_cells.h"
#include "tests/support/test_song.h"
#include "units/envelope.h"
#include "units/units.h"
#include "units/stack_op.h"

namespace {

// Envelope bytes: attack, decay, sustainLevel, release, gain. Attack byte 128 raises the level
// by 2^-24 per sample and never reaches 1.0 within a tune, so the k-th run after a note-on
// pushes exactly k / 2^24: a sample counter.
const TestUnit kCounter{kEnvelope, {128, 128, 0, 128, 128}};
// Gain byte 0: a constant 0.0 (while the voice sounds, and also while it is silent).
const TestUnit kZero{kEnvelope, {128, 128, 0, 128, 0}};
const TestUnit kOutMain{kOut, {128, 0}};  // main gain 1.0, aux gain 0

constexpr double kCounterStep = 1.0 / (1 << 24);
constexpr uint8_t kHold = 1;

// Instrument 0 gets a note-on at every tick; patterns 1 to 8 in turn, each row a new note,
// so both the pattern position and the row show in the note.
uint8_t clockNote(uint32_t tick) { return static_cast<uint8_t>(2 + (tick % 128) % 126); }

// A song whose every frame tells where it belongs:
//   left  = note of tick t / 128 + (s + 1) / 2^24   (instrument 0, restarted at every tick)
//   right = (frame + 1) / 2^24 + 11 / 128           (instrument 1, one note-on at frame 0,
//                                                    plus the global voice's note)
// All values are multiples of 2^-24 below 1, so every step is exact in float32.
// With tiedToGlobal, instrument 2 holds a GlobalStore into the global record: it never
// sounds, so it writes nothing, but the chains can then no longer run apart.
TestSong frameRevealingSong(bool tiedToGlobal) {
    // Record 11, UnitSlot 20, field 0: a cell nothing reads.
    constexpr uint32_t kGlobalCell = recordArrayOffset(kGlobalVoice, slotCell(20, 0));
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {kZero, kCounter, kPushNote, kAddPop, kOutMain};
    chains[1] = {kCounter, kZero, kOutMain};
    if (tiedToGlobal) {
        chains[2] = {kZero, globalStoreAt(kGlobalCell), kPop};
    }
    chains[kGlobalVoice] = {{kAccumulate, {0}}, kSwap, kPushNote, kAddPop, kSwap, kOutMain};
    TestSong song(chains);

    for (int pattern = 1; pattern <= 8; ++pattern) {
        std::vector<uint8_t> codes(kTicksPerPattern);
        for (uint32_t row = 0; row < kTicksPerPattern; ++row) {
            codes[row] = clockNote((pattern - 1) * kTicksPerPattern + row);
        }
        song.setPattern(pattern, codes);
    }
    for (uint32_t p = 0; p < kPatternsPerTrack; ++p) song.play(0, p, 1 + p % 8);

    std::vector<uint8_t> startOnce(kTicksPerPattern, kHold);
    startOnce[0] = 60;
    song.setPattern(9, startOnce);
    song.play(1, 0, 9);
    return song;
}

struct RenderCase {
    const char* name;
    unsigned threads;
    bool tiedToGlobal;
    uint32_t frames;  // the first frames of the tune
};

// Three patterns and a few frames into a block: long enough for every tie, short enough to
// render in a moment.
constexpr uint32_t kSomeFrames = 3 * kTicksPerPattern * kSamplesPerTick + 7;

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderSong : public ::testing::TestWithParam<RenderCase> {};

// Every frame asked for is written once, at its own index, and nothing around them is touched.
TEST_P(RenderSong, storesEveryFrameInOrder) {
    const RenderCase& c = GetParam();
    TestSong song = frameRevealingSong(c.tiedToGlobal);
    auto engine = makeEngine(song.data());
    ASSERT_EQ(planRender(*engine).lockstep, c.tiedToGlobal);

    // A NaN the clamp can never produce marks what was not written.
    const float kUnwritten = std::bit_cast<float>(0x7FC0BEEFu);
    constexpr size_t kGuard = 64;
    std::vector<float> buffer(kGuard + 2 * size_t{c.frames} + kGuard, kUnwritten);
    float* output = buffer.data() + kGuard;
    std::atomic<uint32_t> framesDone{0};
    renderWithDeadline(*engine, output, {.threads = c.threads, .framesDone = &framesDone, .frames = c.frames});
    EXPECT_EQ(framesDone.load(), c.frames);

    uint32_t wrong = 0;
    uint32_t firstWrong = 0;
    for (uint32_t frame = 0; frame < c.frames; ++frame) {
        uint32_t tick = frame / kSamplesPerTick;
        uint32_t sample = frame % kSamplesPerTick;
        float left = static_cast<float>(clockNote(tick) * 0.0078125 + (sample + 1) * kCounterStep);
        float right = static_cast<float>((frame + 1) * kCounterStep + kGlobalVoice * 0.0078125);
        if (std::bit_cast<uint32_t>(output[2 * frame]) != std::bit_cast<uint32_t>(left) ||
            std::bit_cast<uint32_t>(output[2 * frame + 1]) != std::bit_cast<uint32_t>(right)) {
            if (wrong++ == 0) firstWrong = frame;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first wrong frame " << firstWrong << ": " << output[2 * firstWrong]
                         << ", " << output[2 * firstWrong + 1];

    for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(buffer[i]), 0x7FC0BEEFu) << "before the buffer, " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(buffer[buffer.size() - 1 - i]), 0x7FC0BEEFu)
            << "behind the buffer, " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, RenderSong,
                         ::testing::Values(RenderCase{"everyCoreWholeTune", 0, false, kTotalFrames},
                                           RenderCase{"oneThread", 1, false, kSomeFrames},
                                           RenderCase{"threeThreads", 3, false, kSomeFrames},
                                           RenderCase{"tiedToGlobal", 0, true, kSomeFrames}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef __linux__
// The threads of this process, as the kernel lists them.
size_t threadsNow() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// A process allowed one CPU renders on the calling thread and starts no other: the emulator
// the aarch64 build is tested under hangs when a program starts a thread. A watcher counts the
// process's threads while the render runs.
TEST(RenderSong, onOneCpuStartsNoThread) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &allowed)) ++firstCpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(firstCpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(defaultThreadCount(), 1u);

    TestSong song = frameRevealingSong(false);
    auto engine = makeEngine(song.data());
    std::vector<float> output(2 * size_t{kTotalFrames});
    std::atomic<bool> rendered{false};
    startDeadlineWatchdog();  // a thread of the test's, there before the count starts
    size_t before = threadsNow() + 1;  // and the watcher
    size_t most = 0;
    std::thread watcher([&] {
        do {
            most = std::max(most, threadsNow());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (!rendered.load());
    });
    renderWithDeadline(*engine, output.data());
    rendered = true;
    watcher.join();
    sched_setaffinity(0, sizeof allowed, &allowed);
    EXPECT_EQ(most, before) << "the render started " << most - before << " thread(s)";
}
#endif

// An Accumulate in an instrument chain reads the OutputBlocks as they stand when it runs:
// those of the instruments before it from this sample. Instrument 0 puts 0.25 on its main
// pair from frame 0 on; instrument 3 sends the main sum to its aux pair (its own main pair
// stays 0), and the global chain plays the aux sum: 0.25 in every frame.
TEST(RenderSong, anInstrumentsAccumulateReadsTheOutputsOfThisSample) {
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {kPushNote, {kPan, {}}, kOutMain};
    chains[3] = {{kAccumulate, {0}}, {kOut, {0, 128}}};
    chains[kGlobalVoice] = {{kAccumulate, {8}}, kOutMain};
    TestSong song(chains);
    song.setPattern(1, {64, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    song.play(0, 0, 1);
    auto engine = makeEngine(song.data());
    std::vector<float> output(2 * size_t{kSomeFrames});

    renderWithDeadline(*engine, output.data(), {.frames = kSomeFrames});

    uint32_t wrong = 0;
    uint32_t firstWrong = 0;
    for (uint32_t i = 0; i < output.size(); ++i) {
        if (output[i] != 0.25f && wrong++ == 0) firstWrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "first wrong value " << firstWrong << ": " << output[firstWrong];
}

// Gives every cell of a record a value of its own, none of them zero.
void fillRecord(VoiceRecord& voice, uint32_t seed) {
    for (int c = 0; c < kVoiceRecordCells; ++c) voice.cell(c).bits = seed * 0x10000u + c + 1;
}

enum class Effect { Hold, Release, NoteOn };

struct NoteCase {
    uint8_t code;
    Effect effect;
};

void PrintTo(const NoteCase& c, std::ostream* os) { *os << "code " << int{c.code}; }

class FetchNote : public ::testing::TestWithParam<NoteCase> {};

// The code of instrument 3 at pattern position 5, row 7, acts on record 3 alone. Every other
// position and row of every track holds a note-on of 99, so a code read from the wrong place
// shows as a note-on.
TEST_P(FetchNote, appliesTheCodeOfItsTickToItsRecord) {
    const NoteCase& c = GetParam();
    constexpr int kInstrument = 3;
    constexpr int kPosition = 5;
    constexpr int kRow = 7;
    constexpr uint8_t kDecoy = 99;
    TestSong song;
    song.setPattern(1, std::vector<uint8_t>(kTicksPerPattern, kDecoy));
    std::vector<uint8_t> codes(kTicksPerPattern, kDecoy);
    codes[kRow] = c.code;
    song.setPattern(2, codes);
    for (int i = 0; i < kInstrumentCount; ++i) song.playEverywhere(i, 1);
    song.play(kInstrument, kPosition, 2);
    auto engine = makeEngine(song.data());

    for (int r = 0; r < kVoiceCount; ++r) fillRecord(engine->record(r), r + 1);
    VoiceRecord& voice = engine->record(kInstrument);
    voice.releaseCount.setI(7);
    voice.note.setI(40);
    std::array<std::array<uint32_t, kVoiceRecordCells>, kVoiceCount> before;
    for (int r = 0; r < kVoiceCount; ++r) before[r] = recordCells(engine->record(r));

    fetchNote(*engine, kInstrument, kPosition * kTicksPerPattern + kRow);

    auto expected = before[kInstrument];
    switch (c.effect) {
        case Effect::Hold:
            break;
        case Effect::Release:
            expected[kReleaseCountCell] = 8;
            break;
        case Effect::NoteOn:
            // Header and all 32 slots cleared, the note set, the OutputBlock kept.
            for (int cell = 0; cell < kOutputBlockCell; ++cell) expected[cell] = 0;
            expected[kNoteCell] = c.code;
            break;
    }
    auto after = recordCells(voice);
    for (int cell = 0; cell < kVoiceRecordCells; ++cell) {
        EXPECT_EQ(after[cell], expected[cell]) << "cell " << cell;
    }
    for (int r = 0; r < kVoiceCount; ++r) {
        if (r == kInstrument) continue;
        EXPECT_EQ(recordCells(engine->record(r)), before[r]) << "record " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FetchNote,
    ::testing::Values(NoteCase{1, Effect::Hold}, NoteCase{0, Effect::Release},
                      NoteCase{2, Effect::NoteOn}, NoteCase{40, Effect::NoteOn},
                      NoteCase{60, Effect::NoteOn}, NoteCase{127, Effect::NoteOn},
                      NoteCase{128, Effect::Release}, NoteCase{200, Effect::Release},
                      NoteCase{255, Effect::Release}),
    [](const auto& info) { return "code" + std::to_string(info.param.code); });

struct FinishedCase {
    uint32_t slot0Field0;
    bool silenced;
};

void PrintTo(const FinishedCase& c, std::ostream* os) {
    *os << "slot 0, field 0 = 0x" << std::hex << c.slot0Field0;
}

class VoiceFinishedCheck : public ::testing::TestWithParam<FinishedCase> {};

// The check reads the low 8 bits of UnitSlot 0, field 0, whatever unit sits there: here a
// chain that leaves its slots alone.
TEST_P(VoiceFinishedCheck, silencesTheVoiceWhenSlot0SaysFinished) {
    std::vector<TestChain> chains(kVoiceCount);
    chains[6] = {kPushNote, kPop};
    TestSong song(chains);
    auto engine = makeEngine(song.data());
    VoiceRecord& voice = engine->record(6);
    voice.note.setI(60);
    voice.slots[0].fields[EnvelopeSlot::kStage].bits = GetParam().slot0Field0;

    runInstrument(*engine, 6);

    EXPECT_EQ(voice.note.i(), GetParam().silenced ? 0 : 60);
    EXPECT_EQ(voice.slots[0].fields[EnvelopeSlot::kStage].bits, GetParam().slot0Field0);
}

INSTANTIATE_TEST_SUITE_P(Stages, VoiceFinishedCheck,
                         ::testing::Values(FinishedCase{kStageFinished, true},
                                           FinishedCase{0x100 | kStageFinished, true},
                                           FinishedCase{kStageRelease, false},
                                           FinishedCase{kStageFinished << 8, false},
                                           FinishedCase{kStageAttack, false}),
                         [](const auto& info) {
                             return "bits" + std::to_string(info.param.slot0Field0);
                         });

// A voice falls silent in the very sample in which its first Envelope ends its release, and a
// later Envelope that has finished does not end the note.
TEST(RunInstrument, silencesTheVoiceInTheSampleItsFirstEnvelopeFinishes) {
    // Attack and release byte 0: the whole range in one sample.
    const TestUnit fast{kEnvelope, {0, 0, 0, 0, 128}};
    // Full level at once, then a release far too slow to end within the test.
    const TestUnit slow{kEnvelope, {0, 128, 0, 128, 128}};
    std::vector<TestChain> chains(kVoiceCount);
    chains[0] = {fast, kPop};
    chains[1] = {slow, kPop, fast, kPop};  // the finishing Envelope sits in slot 2
    TestSong song(chains);
    song.setPattern(1, {60, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    song.play(0, 0, 1);
    song.play(1, 0, 1);
    auto engine = makeEngine(song.data());

    for (int i : {0, 1}) {
        fetchNote(*engine, i, 0);
        runInstrument(*engine, i);
        EXPECT_EQ(engine->record(i).note.i(), 60) << "instrument " << i << " after its attack";
        fetchNote(*engine, i, 1);  // release
        runInstrument(*engine, i);
    }
    EXPECT_EQ(EnvelopeSlot{engine->record(0).slots[0]}.stage().i(), kStageFinished);
    EXPECT_EQ(engine->record(0).note.i(), 0);
    EXPECT_EQ(EnvelopeSlot{engine->record(1).slots[2]}.stage().i(), kStageFinished);
    EXPECT_EQ(engine->record(1).note.i(), 60);
}

TEST(ClampSample, limitsToPlusMinusOneAndTurnsNaNIntoOne) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        float out;
    } cases[] = {
        {1.0f, 1.0f},         {1.5f, 1.0f},     {inf, 1.0f},
        {-1.0f, -1.0f},       {-3.0f, -1.0f},   {-inf, -1.0f},
        {0.999f, 0.999f},     {-0.25f, -0.25f}, {-0.0f, -0.0f},
        {std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 0.0f)},
        {std::nextafter(-1.0f, 0.0f), std::nextafter(-1.0f, 0.0f)},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {-std::numeric_limits<float>::quiet_NaN(), 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::bit_cast<uint32_t>(clampSample(c.in)), std::bit_cast<uint32_t>(c.out))
            << c.in;
    }
}

}  // namespace
