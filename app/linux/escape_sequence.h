// Telling a press of Escape from the other keys a terminal sends as bytes that begin with an
// Escape byte (arrow, function and keypad keys, Alt+key), however the bytes are cut into reads.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the bytes read so far leave off.
enum class KeyState {
    Ground,      // between keys
    Escape,      // an Escape byte with nothing after it yet: Escape itself, if nothing follows
    AltEscape,   // Escape Escape: Alt+Escape, or Alt with a key that sends a sequence
    Csi,         // inside "Escape [" ... up to its final byte
    Ss3,         // after "Escape O", which one more byte ends
};

struct KeyReader {
    KeyState state = KeyState::Ground;
    int64_t escapeAtMs = 0;  // when the pending Escape byte was read
};

// Takes bytes read at nowMs. An Escape byte followed by any other byte is never Escape
// itself: that is a key sequence or Alt with a key (Escape Escape [ A is Alt+Up). An Escape
// byte after Alt+Escape, or inside a sequence, begins a key of its own.
void readKeys(KeyReader& reader, const char* bytes, size_t count, int64_t nowMs);

// True (once) when the last byte read was an Escape and nothing has followed it for waitMs
// by nowMs: then it was the Escape key. A wait of 0 judges by what has arrived so far.
bool escapeStandsAlone(KeyReader& reader, int64_t nowMs, int64_t waitMs);
