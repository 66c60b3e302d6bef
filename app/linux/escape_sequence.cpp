#include "app/linux/escape_sequence.h"

namespace {

constexpr char kEscape = '\x1b';
// The second byte of the sequences of arrow, function and keypad keys.
constexpr char kCsiIntroducer = '[';
constexpr char kSs3Introducer = 'O';

// A control sequence ends with a byte from '@' to '~'; digits, ';' and the like come before.
bool endsControlSequence(char byte) { return byte >= 0x40 && byte <= 0x7e; }

KeyState afterEscape(char byte) {
    switch (byte) {
        case kCsiIntroducer: return KeyState::Csi;
        case kSs3Introducer: return KeyState::Ss3;
        case kEscape: return KeyState::AltEscape;
        default: return KeyState::Ground;  // Alt+key
    }
}

// An Escape byte read at nowMs, with nothing after it yet: the wait for what follows starts.
void beginEscape(KeyReader& reader, int64_t nowMs) {
    reader.state = KeyState::Escape;
    reader.escapeAtMs = nowMs;
}

}  // namespace

void readKeys(KeyReader& reader, const char* bytes, size_t count, int64_t nowMs) {
    for (size_t i = 0; i < count; ++i) {
        char byte = bytes[i];
        switch (reader.state) {
            case KeyState::Ground:
                if (byte == kEscape) beginEscape(reader, nowMs);
                break;
            case KeyState::Escape:
                reader.state = afterEscape(byte);
                break;
            case KeyState::AltEscape:
                // No key sends three Escapes: Alt+Escape is over, and a third one is judged
                // afresh, or it would keep every later press of Escape from counting.
                if (byte == kEscape) {
                    beginEscape(reader, nowMs);
                } else {
                    reader.state = afterEscape(byte);
                }
                break;
            case KeyState::Csi:
            case KeyState::Ss3:
                if (byte == kEscape) {
                    beginEscape(reader, nowMs);  // a sequence broken off by a new one
                } else if (reader.state == KeyState::Ss3 || endsControlSequence(byte)) {
                    reader.state = KeyState::Ground;
                }
                break;
        }
    }
}

bool escapeStandsAlone(KeyReader& reader, int64_t nowMs, int64_t waitMs) {
    if (reader.state != KeyState::Escape || nowMs - reader.escapeAtMs < waitMs) return false;
    reader.state = KeyState::Ground;
    return true;
}
