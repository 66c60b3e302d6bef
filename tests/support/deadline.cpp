#include "tests/support/deadline.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

}  // namespace

void runWithDeadline(std::chrono::seconds limit, const std::string& what, const std::function<void()>& work) {
    // Shared with the thread, which may outlive this call only on the way to the exit below.
    auto ending = std::make_shared<Ending>();
    std::thread worker([ending, &work] {
        work();
        std::lock_guard<std::mutex> lock(ending->mutex);
        ending->done = true;
        ending->ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(ending->mutex);
    if (!ending->ended.wait_for(lock, limit, [&] { return ending->done; })) {
        std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(EXIT_FAILURE);
    }
    lock.unlock();
    worker.join();
}
