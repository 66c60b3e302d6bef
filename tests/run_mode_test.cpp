// Which mode the command line selects.
#include "app/run_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
