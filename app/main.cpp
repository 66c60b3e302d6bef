// Program entry: the banner, then the mode the first argument selects.
#include <csignal>
#include <cstdio>
#include <memory>

#include "app/platform.h"
#include "app/run_mode.h"
#include "song/timing.h"

namespace {

// The whole rendered tune, zero (silence) until rendered.
float outputBuffer[kTotalFrames * kChannels];

}  // namespace

int main(int argc, char** argv) {
    // First of all: a library that opens a file must not get descriptor 0, 1 or 2.
    claimStandardStreams();
    // A closed or full standard output must not end the program: its output is secondary.
    // A write past the file size limit (standard output appended to a big log, or the WAV
    // file itself) fails with EFBIG instead of killing the process.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // Lives to the process exit: a render thread may still be using it.
    std::unique_ptr<Engine> engine;
    int status = runProgram(argc, argv, pelloquinSong(), outputBuffer, engine);
    // End at once: a render thread may still be running in live mode.
    std::fflush(stdout);
    exitProcess(status);
}
