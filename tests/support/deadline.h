// Deadlines for the unit tests that wait on other threads (a render's workers, a waiter, a
// watcher): a test that would hang fails by its own deadline, naming what it waited for,
// rather than running into CTest's timeout with nothing said. A thread that never returns
// cannot be joined and the test cannot go on, so a deadline that runs out prints the test and
// what it waited for, and ends the process with a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/engine.h"
#include "engine/render_options.h"

// How long a render may go without finishing a block of frames. A block takes milliseconds,
// also under the sanitizers or the coverage build; only a render that waits for ever runs out.
constexpr std::chrono::seconds kRenderStallLimit{30};

class Deadline {
public:
    // Armed from now: `what` is what the test waits for ("the waiter for 17 to return").
    Deadline(std::string what, std::chrono::milliseconds limit);
    ~Deadline();  // dismissed
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The wait made progress: the time allowed starts again.
    void renew();

private:
    uint64_t id_;
};

// Runs `work` under a deadline of `limit` for all of it: `what` names the work ("the block
// render with 3 threads").
void runWithDeadline(std::chrono::seconds limit, const std::string& what, const std::function<void()>& work);

// Starts the watchdog's thread now rather than at the first deadline: for a test that counts
// the process's threads.
void startDeadlineWatchdog();

// renderSong under a deadline on its progress: the test fails, naming the render, when no
// block of frames has been finished for kRenderStallLimit. The render is the same: only a
// look at each finished block is added to the caller's.
void renderWithDeadline(Engine& engine, float* output, RenderOptions options = {});
