// What ran out, when the system refuses the program memory or a thread.
#pragma once

#include <string>

// Called inside a catch block: "out of memory" or "out of threads: <reason>" for the
// exception being handled. Anything else is a programming error and is thrown on.
std::string whatRanOut();
