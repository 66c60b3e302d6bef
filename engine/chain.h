// The decoding of the song's streams into prepared chains (makeEngine, engine.h).
#pragma once

#include <cstddef>
#include <span>

#include "engine/engine.h"
#include "engine/unit_table.h"

// Takes count bytes from stream at cursor into paramBlock as byte / 128 (exact in float32)
// and advances the cursor.
void decodeParams(std::span<const uint8_t> stream, size_t& cursor, int count, float* paramBlock);

