// Program entry: the banner, then the mode the first argument selects.
#include <csignal>
#include <cstdio>

#include "app/live_player.h"
#include "app/platform.h"
#include "app/run_mode.h"
#include "app/wav_export.h"
#include "engine/timing.h"

namespace {

// The whole rendered tune, zero (silence) until rendered.
float outputBuffer[kTotalFrames * kChannels];

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output must not end the program: its output is secondary.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::unique_ptr<Engine> engine = startProgram();
    if (!engine) return kBrokenSongStatus;
    int status = chooseMode(argc, argv) == RunMode::Wav
                     ? writeWavFile(*engine, outputBuffer, kWavFileName)
                     : playLive(*engine, outputBuffer);
    // End at once: a render thread may still be running in live mode.
    std::fflush(stdout);
    exitProcess(status);
}
