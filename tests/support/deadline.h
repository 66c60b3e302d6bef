// A deadline for work that can hang: a render whose steps wait for one another waits for
// ever if a fault leaves a wait unmet, and a test that hung would never say what it waited
// for.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// Runs `work` on a thread of its own and waits at most `limit` for it to end. Where it has not
// ended by then, the test program says so on standard error, naming `what` it waited for, and
// ends with a failure: a hung thread cannot be stopped, and every later test would wait
// behind it.
void runWithDeadline(std::chrono::seconds limit, const std::string& what, const std::function<void()>& work);
