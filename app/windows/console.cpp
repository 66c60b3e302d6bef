// Standard output and the standard handles on Windows.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/platform.h"

namespace {

// Progress lines are written by a thread of their own, so that an output that holds its
// writer (a console paused by a selection, a pipe nobody reads) holds that thread and not
// the poll loop, nor Escape with it. Only the latest line waits: one the thread has not
// taken before the next comes is dropped.
struct ProgressWriter {
    std::mutex lock;
    std::condition_variable changed;
    std::string pending;
    bool writing = false;
    bool started = false;
};

ProgressWriter writer;

void writeRaw(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

void writeLines() {
    std::unique_lock<std::mutex> hold(writer.lock);
    for (;;) {
        writer.changed.wait(hold, [] { return !writer.pending.empty(); });
        std::string line = std::move(writer.pending);
        writer.pending.clear();
        writer.writing = true;
        hold.unlock();
        writeRaw(line);  // past the C library, whose buffer is flushed before the first line
        hold.lock();
        writer.writing = false;
        writer.changed.notify_all();
    }
}

}  // namespace

void showProgress(std::string_view text, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> hold(writer.lock);
    if (!writer.started) {
        std::fflush(stdout);
        try {
            std::thread(writeLines).detach();
            writer.started = true;
        } catch (const std::system_error&) {
            // No thread to spare: the line is written here, at the risk of waiting for it.
            writeRaw(std::string(text));
            return;
        }
    }
    writer.pending.assign(text);
    writer.changed.notify_all();
    writer.changed.wait_for(hold, patience,
                            [] { return writer.pending.empty() && !writer.writing; });
}

OutputTerminal outputTerminal() {
    OutputTerminal terminal;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        terminal.isTerminal = true;
        terminal.columns = info.dwSize.X;  // a console wraps at its buffer's width
    }
    return terminal;
}

// A Windows process whose standard handles are missing gets none that a library opens
// in their place: there is nothing to claim.
void claimStandardStreams() {}
