// Standard output and the standard handles on Windows.
#include <cstdio>

#include "app/platform.h"

void showProgress(std::string_view text, std::chrono::milliseconds) {
    // Through the C library, in text mode, as the rest of the output; flushed, since the
    // line has no newline to flush it.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A Windows process whose standard handles are missing gets none that a library opens
// in their place: there is nothing to claim.
void claimStandardStreams() {}
