// What counts as a press of Escape among the bytes a terminal sends.
#pragma once

#include <cstddef>

// True when bytes hold an Escape that stands alone: one not followed at once by '[' or
// 'O', which is how arrow, function and keypad keys begin their sequences. An Escape that
// ends the bytes counts as alone: a key's sequence arrives in one piece.
bool hasLoneEscape(const char* bytes, size_t count);
