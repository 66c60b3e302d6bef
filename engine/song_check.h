// The check of song data before the engine is made from it.
#pragma once

#include <string>

#include "song/song.h"

// Empty when the song meets every limit the engine relies on; otherwise the rule broken.
std::string checkSong(const SongData& song);
