/*
 * Hands every caller the same SongData, built on the first call.
 */
#include "song/song.h"

const SongData& pelloquinSong() {
    static const SongData song{};
    return song;
}
