#include "app/linux/escape_sequence.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The pause after which a terminal's Escape byte is taken for the key itself.
constexpr int64_t kWaitMs = 30;
// The time between two polls of the input.
constexpr int64_t kPollMs = 10;

// Feeds the reads to a reader, one poll apart, judging after each and then after the wait.
bool escapeIn(const std::string* reads, size_t count, int64_t waitMs = kWaitMs) {
    KeyReader reader;
    int64_t now = 0;
    for (size_t i = 0; i < count; ++i, now += kPollMs) {
        readKeys(reader, reads[i].data(), reads[i].size(), now);
        if (escapeStandsAlone(reader, now, waitMs)) return true;
    }
    return escapeStandsAlone(reader, now + waitMs, waitMs);
}

struct KeyBytes {
    const char* what;
    std::string bytes;
    bool escape;
};

// What a terminal sends for some keys, alone and run together, as a paste may hold them.
const KeyBytes kCases[] = {
    {"nothing", "", false},
    {"Escape", "\x1b", true},
    {"ordinary keys", "q \r\x04", false},
    {"arrow up", "\x1b[A", false},
    {"F1 (SS3)", "\x1bOP", false},
    {"F5", "\x1b[15~", false},
    {"ctrl+arrow", "\x1b[1;5C", false},
    {"two arrows", "\x1b[A\x1b[B", false},
    {"coloured text", "say \x1b[1;31mred\x1b[0m!", false},
    {"Alt+x", "\x1bx", false},
    {"Alt+arrow", "\x1b\x1b[A", false},
    {"Alt+Escape", "\x1b\x1b", false},
    {"Alt+F1", "\x1b\x1bOP", false},
    {"Escape after an arrow", "\x1b[A\x1b", true},
    {"Escape after a letter", "x\x1b", true},
    {"Escape after a sequence cut short", "\x1b[1;\x1b", true},
};

TEST(EscapeSequence, onlyAnEscapeNothingFollowsCounts) {
    for (const KeyBytes& c : kCases) {
        EXPECT_EQ(escapeIn(&c.bytes, 1), c.escape) << c.what;
    }
}

// A paste arrives in reads of whatever size: cut anywhere, the bytes mean the same.
TEST(EscapeSequence, readsCutAnywhereAreJudgedTogether) {
    for (const KeyBytes& c : kCases) {
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            std::string reads[] = {c.bytes.substr(0, cut), c.bytes.substr(cut)};
            EXPECT_EQ(escapeIn(reads, 2), c.escape) << c.what << ", cut after byte " << cut;
        }
    }
}

TEST(EscapeSequence, anEscapeCountsOnlyOnceTheWaitIsOver) {
    KeyReader reader;
    readKeys(reader, "\x1b", 1, 100);
    EXPECT_FALSE(escapeStandsAlone(reader, 100, kWaitMs));
    EXPECT_FALSE(escapeStandsAlone(reader, 100 + kWaitMs - 1, kWaitMs));
    EXPECT_TRUE(escapeStandsAlone(reader, 100 + kWaitMs, kWaitMs));
    EXPECT_FALSE(escapeStandsAlone(reader, 200, kWaitMs)) << "one press counted twice";
}

TEST(EscapeSequence, aKeyAfterThePauseLeavesTheEscapeAlone) {
    // Escape, then x typed later: the Escape was the key, x comes on its own.
    const std::string reads[] = {"\x1b", "", "", "", "x"};
    EXPECT_TRUE(escapeIn(reads, 5));
}

// Without a pause to judge by (input from a pipe), an Escape byte that ends what has come
// so far is Escape; a byte after it at once makes it something else, as on a terminal.
TEST(EscapeSequence, withoutWaitingTheLastByteDecides) {
    const std::string lone[] = {"abc\x1b"};
    const std::string arrow[] = {"abc\x1b[A"};
    const std::string altX[] = {"\x1bx"};
    EXPECT_TRUE(escapeIn(lone, 1, 0));
    EXPECT_FALSE(escapeIn(arrow, 1, 0));
    EXPECT_FALSE(escapeIn(altX, 1, 0));
}

}  // namespace
