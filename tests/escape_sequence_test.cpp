/*
 * Checks hasLoneEscape against a table of byte runs: an ESC byte counts unless it opens an arrow
 * or function key's sequence, so Alt+x, sent as ESC then x, counts too.
 */
#include "app/linux/escape_sequence.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyBytes {
    const char* what;
    // Built from a literal, so a row holding a zero byte would need an explicit length.
    std::string bytes;
    bool escape;
};

// What a terminal sends for some keys, alone and run together within one poll.
const KeyBytes kCases[] = {
    {"nothing", "", false},
    {"Escape", "\x1b", true},
    {"ordinary keys", "q \r\x04", false},
    {"arrow up", "\x1b[A", false},
    {"F1 (SS3)", "\x1bOP", false},
    {"F5", "\x1b[15~", false},
    {"ctrl+arrow", "\x1b[1;5C", false},
    {"two arrows", "\x1b[A\x1b[B", false},
    {"Escape after an arrow", "\x1b[A\x1b", true},
    {"Escape before an arrow", "\x1b\x1b[A", true},
    {"Escape after a letter", "x\x1b", true},
    {"Alt+x", "\x1bx", true},
    {"Escape pressed twice", "\x1b\x1b", true},
};

TEST(EscapeSequence, onlyALoneEscapeCounts) {
    for (const KeyBytes& c : kCases) {
        // EXPECT, not ASSERT: a failing row is named and the later ones still run.
        EXPECT_EQ(hasLoneEscape(c.bytes.data(), c.bytes.size()), c.escape) << c.what;
    }
}

}  // namespace
