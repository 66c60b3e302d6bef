// A small song with every tie the block render must follow: a Store read one sample later, a
// Store read later in the same sample, noise shared by two voices, GlobalStores into a record
// that runs before the writer and into one that runs after it, note-ons while voices sound,
// releases, voices that finish and start again, delay lines of one and of eight lines that
// wrap around inside a block, twin Oscillators that differ only in what feeds their gains.
// Its first 40 ticks hold all of that.
#pragma once

#include "tests/support/test_song.h"

TestSong tiedSong();
