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

}  // namespace

void readKeys(KeyReader& reader, const char* bytes, size_t count, int64_t nowMs) {
    for (size_t i = 0; i < count; ++i) {
        char byte = bytes[i];
        switch (reader.state) {
            case KeyState::Ground:
                if (byte == kEscape) {
                    reader.state = KeyState::Escape;
                    reader.escapeAtMs = nowMs;
                }
                break;
            case KeyState::Escape:
            case KeyState::AltEscape:
                reader.state = afterEscape(byte);
                break;
            case KeyState::Csi:
            case KeyState::Ss3:
                if (byte == kEscape) {
                    // A sequence broken off by a new one; the new Escape is judged afresh.
                    reader.state = KeyState::Escape;
                    reader.escapeAtMs = nowMs;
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
