// Which mode the command line selects, and the program's end on song data it cannot play.
#include "app/run_mode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_song.h"

namespace {

struct ModeCase {
    std::vector<const char*> arguments;  // after the program name
    RunMode mode;
};

RunMode modeFor(const std::vector<const char*>& arguments) {
    std::vector<const char*> argv = {"pelloquin"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    return chooseMode(argc, argv.data());
}

// Only the first argument counts, and only "-wav" in any ASCII letter case selects the export.
TEST(ChooseMode, onlyAFirstArgumentOfDashWavInAnyCaseSelectsTheExport) {
    const ModeCase cases[] = {
        {{}, RunMode::Live},
        {{"-wav"}, RunMode::Wav},
        {{"-WAV"}, RunMode::Wav},
        {{"-Wav"}, RunMode::Wav},
        {{"-wAv", "more", "-x"}, RunMode::Wav},
        {{"--wav"}, RunMode::Live},
        {{"-wave"}, RunMode::Live},
        {{"-wa"}, RunMode::Live},
        {{"-wav "}, RunMode::Live},
        {{"wav"}, RunMode::Live},
        {{"/wav"}, RunMode::Live},
        {{"-vaw"}, RunMode::Live},
        {{""}, RunMode::Live},
        {{"\xE2\x80\x93wav"}, RunMode::Live},  // an en dash, not a hyphen
        {{"-w\xC3\x81v"}, RunMode::Live},      // a non-ASCII letter in place of the a
        {{"play", "-wav"}, RunMode::Live},
        {{"", "-wav"}, RunMode::Live},
    };
    for (const ModeCase& c : cases) {
        std::string shown;
        for (const char* argument : c.arguments) shown += std::string("\"") + argument + "\" ";
        EXPECT_EQ(modeFor(c.arguments), c.mode) << "arguments " << shown;
    }
}

// Song data that breaks a rule the engine relies on (here: the global chain leaves a value
// on the stack) is a programming error, and says so in both modes: status 70, the banner, and
// one line naming the rule, before any render or device.
TEST(ProgramEntry, brokenSongDataEndsWithStatus70AndTheRuleNamed) {
    std::vector<TestChain> chains(kVoiceCount);
    chains[kGlobalVoice] = {kPushNote};
    TestSong broken(chains);
    for (std::vector<const char*> argv : {std::vector<const char*>{"pelloquin", "-wav", nullptr},
                                          std::vector<const char*>{"pelloquin", nullptr}}) {
        SCOPED_TRACE(argv.size() == 3 ? "WAV export" : "live playback");
        std::unique_ptr<Engine> engine;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = runProgram(static_cast<int>(argv.size()) - 1, argv.data(), broken.data(),
                                nullptr, engine);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 70);
        EXPECT_EQ(out, kBanner);
        EXPECT_EQ(err, "pelloquin: song data is broken: chain 11 leaves values on the stack\n");
        EXPECT_EQ(engine, nullptr);
    }
}

}  // namespace
