#include "app/linux/escape_sequence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
    {"Alt+Escape, then Escape", "\x1b\x1b\x1b", true},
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

// Bytes as a slow link brings them: each piece read at its own time, in ms.
struct Read {
    int64_t atMs;
    std::string bytes;
};

struct TimedCase {
    const char* what;
    std::vector<Read> reads;
    std::optional<int64_t> escapeAtMs;  // when Escape counts, if it does
};

// Polls every millisecond as playback's loop polls every 10 ms: what has come is read
// first, then judged. The time of the poll at which Escape counted, if any.
std::optional<int64_t> whenEscapeCounts(const std::vector<Read>& reads) {
    KeyReader reader;
    size_t next = 0;
    int64_t end = reads.back().atMs + 2 * kWaitMs;
    for (int64_t now = 0; now <= end; ++now) {
        for (; next < reads.size() && reads[next].atMs == now; ++next) {
            readKeys(reader, reads[next].bytes.data(), reads[next].bytes.size(), now);
        }
        if (escapeStandsAlone(reader, now, kWaitMs)) return now;
    }
    return std::nullopt;
}

// The pause's edges, with the rest of a key read a millisecond before, at and after the
// moment the wait runs out, and the waits that start again with a later Escape.
const TimedCase kTimedCases[] = {
    {"Escape alone", {{0, "\x1b"}}, 30},
    {"the rest of an arrow 29 ms later", {{0, "\x1b"}, {29, "[A"}}, std::nullopt},
    {"the rest of an arrow read in the poll where the wait runs out", {{0, "\x1b"}, {30, "[A"}},
     std::nullopt},
    {"the rest of an arrow 31 ms later: Escape, then two plain bytes", {{0, "\x1b"}, {31, "[A"}}, 30},
    {"a sequence begun waits for its end however slowly it comes",
     {{0, "\x1b"}, {29, "[1;"}, {58, "5"}, {200, "C"}}, std::nullopt},
    {"Alt+Up, 29 ms between its parts", {{0, "\x1b"}, {29, "\x1b"}, {58, "[A"}}, std::nullopt},
    {"Escape after a sequence broken off is timed from its own read",
     {{0, "\x1b[1;"}, {100, "\x1b"}}, 130},
    {"a sequence broken off by another that comes slowly",
     {{0, "\x1b[1;"}, {100, "\x1b"}, {129, "[B"}}, std::nullopt},
    {"Escape after an Alt+Escape long before", {{0, "\x1b\x1b"}, {1000, "\x1b"}}, 1030},
    {"Escape after an Alt+Escape whose second byte came late",
     {{0, "\x1b"}, {29, "\x1b"}, {1000, "\x1b"}}, 1030},
    {"Escape after a key typed at the wait's end", {{0, "\x1b"}, {30, "x"}, {500, "\x1b"}}, 530},
    {"a second Escape at the wait's end: Alt+Escape", {{0, "\x1b"}, {30, "\x1b"}}, std::nullopt},
};

TEST(EscapeSequence, atTheWaitsEdgesTheReadsTimesDecide) {
    for (const TimedCase& c : kTimedCases) {
        EXPECT_EQ(whenEscapeCounts(c.reads), c.escapeAtMs) << c.what;
    }
}

}  // namespace
