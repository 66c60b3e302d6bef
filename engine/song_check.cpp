#include "engine/song_check.h"

std::string checkSong(const SongData&) { return {}; }
