// Program entry: the banner, then the mode the first argument selects.
#include <csignal>
#include <cstdio>

#include "app/live_player.h"
#include "app/platform.h"
#include "app/run_mode.h"
#include "app/wav_export.h"
#include "engine/song_check.h"
#include "engine/timing.h"

namespace {

// The whole rendered tune, zero (silence) until rendered.
float outputBuffer[kTotalFrames * kChannels];

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output must not end the program: its output is secondary.
    std::signal(SIGPIPE, SIG_IGN);
    std::fputs(kBanner, stdout);

    const SongData& song = pelloquinSong();
    if (std::string broken = checkSong(song); !broken.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "pelloquin: song data is broken: %s\n", broken.c_str());
        return 70;
    }
    auto engine = makeEngine(song);
    int status = chooseMode(argc, argv) == RunMode::Wav
                     ? writeWavFile(*engine, outputBuffer, kWavFileName)
                     : playLive(*engine, outputBuffer);
    // End at once: a render thread may still be running in live mode.
    std::fflush(stdout);
    exitProcess(status);
}
