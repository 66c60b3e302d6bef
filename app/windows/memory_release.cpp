#include "app/memory_release.h"

// Windows keeps the memory until the program exits: the call that discards part of a
// region (DiscardVirtualMemory) needs Windows 8.1, and this build runs on Windows 8.
char* releasePages(char* begin, char*) { return begin; }
