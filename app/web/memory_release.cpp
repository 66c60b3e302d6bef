#include "app/memory_release.h"

// A WebAssembly module's memory never shrinks: the pages stay with the module.
char* releasePages(char* begin, char*) { return begin; }
