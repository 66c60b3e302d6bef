/*
 * Takes a run from the banner to its exit status. runProgram has startProgram check the song and
 * build the engine, then passes engine and buffer to the export or to live playback. The engine is
 * in the caller's pointer before either mode starts, and memory or a thread refused along the way
 * ends in one error line and status 1.
 */
#include "app/run_mode.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/live_player.h"
#include "app/resource_shortage.h"
#include "app/wav_export.h"
#include "engine/song_check.h"

const char kBanner[] =
    "Pelloquin by Vardo/KORiVA\n"
    "Use -wav to write to WAV file.\n"
    "Uses Quellwerk by Oskel Brann (Wicket/Halvorn) and Jurek Lemm (kESTL/Halvorn)\n"
    "Uses Packwick by Ebbe Tolland Varrick (Quillfern/Fennimoor) and Arvo K. T. Dunmere "
    "(Skiver/QZX)\n";

const char kWavFileName[] = "vardo-pelloquin.wav";

const char kPlayingText[] = "Playing tune.\nPress ESC to exit.\n";

namespace {

// ASCII-only case folding: the keyword must not depend on the user's locale.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(const char* text, const char* keyword) {
    if (std::strlen(text) != std::strlen(keyword)) return false;
    for (; *text != '\0'; ++text, ++keyword) {
        // Only text is folded, so keyword must be lower case: "-WAV" matches "-wav", but a keyword
        // "-WAV" would match nothing.
        if (lowerAscii(*text) != *keyword) return false;
    }
    return true;
}

}  // namespace

RunMode chooseMode(int argc, const char* const* argv) {
    if (argc > 1 && argv[1] != nullptr && equalsIgnoringCase(argv[1], "-wav")) return RunMode::Wav;
    return RunMode::Live;
}

std::unique_ptr<Engine> startProgram(const SongData& song) {
    std::fputs(kBanner, stdout);
    if (std::string broken = checkSong(song); !broken.empty()) {
        // Standard error is not buffered, so without this flush the error could appear ahead of
        // the banner.
        std::fflush(stdout);
        std::fprintf(stderr, "pelloquin: song data is broken: %s\n", broken.c_str());
        return nullptr;
    }
    return makeEngine(song);
}

int runProgram(int argc, const char* const* argv, const SongData& song, float* outputBuffer,
               std::unique_ptr<Engine>& engine) {
    try {
        engine = startProgram(song);
        // startProgram has already printed the reason, so only the status is left to return.
        if (!engine) return kBrokenSongStatus;
        return chooseMode(argc, argv) == RunMode::Wav
                   ? writeWavFile(*engine, outputBuffer, kWavFileName)
                   : playLive(*engine, outputBuffer);
    } catch (...) {
        // The system refused memory or a thread: said in one line, not a crash.
        std::string shortage = whatRanOut();
        std::fflush(stdout);
        std::fprintf(stderr, "pelloquin: %s\n", shortage.c_str());
        return 1;
    }
}
