/*
 * Ends the process when something waited for takes longer than its limit. Each Deadline is an
 * entry in one map of the process, added when it is made and erased when it is destroyed, and a
 * detached thread sleeps until the earliest entry runs out. The map is read and changed only under
 * the watchdog's mutex. A render renews its entry at every finished block.
 */
#include "tests/support/deadline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "engine/render.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Armed {
    std::string test;
    std::string what;
    Clock::duration limit;
    Clock::time_point since;
};

// One watchdog thread for every deadline of the process. It is never joined and its state is
// never destroyed: the process may end while it waits.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint64_t, Armed> armed;
    uint64_t nextId = 0;

    // The thread starts in the constructor's body, when the members it uses have been initialized.
    Watchdog() { std::thread([this] { watch(); }).detach(); }

    [[noreturn]] static void expire(const Armed& deadline) {
        double seconds = std::chrono::duration<double>(deadline.limit).count();
        std::fprintf(stderr, "\n[  FAILED  ] %s: no %s within %.1f s (the test's own deadline)\n",
                     deadline.test.c_str(), deadline.what.c_str(), seconds);
        std::fflush(stdout);
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, which could wait for the thread that hangs.
        // It need not flush the streams either, hence the two calls before it.
        std::_Exit(1);
    }

    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            if (armed.empty()) {
                changed.wait(lock);
                continue;
            }
            // The map is in order of arming, not of ending: an entry of 60 s armed at 0 s ends
            // after one of 30 s armed at 1 s, so every entry is looked at.
            auto first = armed.begin();
            for (auto entry = armed.begin(); entry != armed.end(); ++entry) {
                if (entry->second.since + entry->second.limit < first->second.since + first->second.limit) {
                    first = entry;
                }
            }
            // A copy, because the wait below releases the mutex and the entry may be erased
            // meanwhile.
            Clock::time_point end = first->second.since + first->second.limit;
            if (Clock::now() >= end) expire(first->second);
            changed.wait_until(lock, end);
        }
    }
};

Watchdog& watchdog() {
    static Watchdog* dog = new Watchdog;
    return *dog;
}

std::string currentTest() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
}

}  // namespace

Deadline::Deadline(std::string what, std::chrono::milliseconds limit) {
    Watchdog& dog = watchdog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    id_ = dog.nextId++;
    // The test's name is taken now, on the arming thread, and kept for the watchdog to print.
    dog.armed[id_] = Armed{currentTest(), std::move(what), limit, Clock::now()};
    dog.changed.notify_one();
}

Deadline::~Deadline() {
    Watchdog& dog = watchdog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    dog.armed.erase(id_);
    dog.changed.notify_one();
}

void Deadline::renew() {
    Watchdog& dog = watchdog();
    std::lock_guard<std::mutex> lock(dog.mutex);
    // No notify is needed, as renewing only moves the end later: the watchdog wakes at the old
    // end, finds the new one and sleeps again.
    dog.armed[id_].since = Clock::now();
}

void runWithDeadline(std::chrono::seconds limit, const std::string& what, const std::function<void()>& work) {
    // The destructor dismisses the deadline, also when work throws.
    Deadline deadline("end of " + what, limit);
    work();
}

void startDeadlineWatchdog() { watchdog(); }

void renderWithDeadline(Engine& engine, float* output, RenderOptions options) {
    std::string what = "progress of the render of " + std::to_string(options.frames) + " frames " +
                       (options.threads ? "on " + std::to_string(options.threads) + " thread(s)" : std::string("on every core")) +
                       " (a block finished)";
    Deadline deadline(std::move(what), kRenderStallLimit);
    std::function<void(uint32_t)> callers = std::move(options.framesFinished);
    // The hook refers to two locals of this function, which live until renderSong has returned.
    // renew takes the mutex, so it may be called from any thread.
    options.framesFinished = [&deadline, &callers](uint32_t frames) {
        deadline.renew();
        if (callers) callers(frames);
    };
    renderSong(engine, output, options);
}
