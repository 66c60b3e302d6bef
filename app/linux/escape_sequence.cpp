#include "app/linux/escape_sequence.h"

namespace {

constexpr char kEscape = '\x1b';

// The second byte of the sequences that keys other than Escape send (CSI and SS3).
bool startsKeySequence(char next) { return next == '[' || next == 'O'; }

}  // namespace

bool hasLoneEscape(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != kEscape) continue;
        if (i + 1 == count || !startsKeySequence(bytes[i + 1])) return true;
        ++i;  // the sequence's introducer; the rest of it holds no Escape
    }
    return false;
}
