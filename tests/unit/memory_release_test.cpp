// Pages given back to the system: the export hands back the frames it has written, chunk by
// chunk, and only whole pages that hold nothing still to be read may go.
#include "app/memory_release.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kFill = 0xAB;
constexpr size_t kPages = 8;

// Eight pages of private memory, every byte kFill and every page resident.
class ReleasedPages : public ::testing::Test {
protected:
    void SetUp() override {
        void* memory = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        base = static_cast<char*>(memory);
        std::memset(base, kFill, kPages * page);
    }
    void TearDown() override { ::munmap(base, kPages * page); }

    // Which pages the process still holds, page by page.
    std::vector<bool> resident() const {
        std::vector<unsigned char> pages(kPages);
        EXPECT_EQ(::mincore(base, kPages * page, pages.data()), 0);
        std::vector<bool> held;
        for (unsigned char p : pages) held.push_back(p & 1);
        return held;
    }

    // Whether the bytes [from, to) still hold what was written.
    bool kept(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i) {
            if (static_cast<unsigned char>(base[i]) != kFill) return false;
        }
        return true;
    }

    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    char* base = nullptr;
};

TEST_F(ReleasedPages, withinOnePageNothingGoes) {
    EXPECT_EQ(releasePages(base + 100, base + page - 1), base + 100);
    EXPECT_EQ(resident(), std::vector<bool>(kPages, true));
    EXPECT_TRUE(kept(0, kPages * page));
}

// The export's way: from an unaligned start, in steps whose ends fall inside pages, each call
// going on from where the previous one stopped. Every page wholly below the last end goes
// (none is lost at a step's end), and every byte from the last end on stays.
TEST_F(ReleasedPages, stepByStepEveryWholePageBelowTheLastEndGoes) {
    char* from = base + 40;
    const size_t ends[] = {page / 2, page + 3, page + 7, 3 * page + page / 3, 6 * page + 1};
    for (size_t end : ends) {
        char* stopped = releasePages(from, base + end);
        EXPECT_EQ(stopped, std::max(from, base + end / page * page)) << "end " << end;
        from = stopped;
    }
    std::vector<bool> expected = {true, false, false, false, false, false, true, true};
    EXPECT_EQ(resident(), expected);
    EXPECT_TRUE(kept(0, page)) << "the first page holds bytes before the start";
    EXPECT_TRUE(kept(6 * page, kPages * page)) << "bytes at or after the last end changed";
}

}  // namespace
