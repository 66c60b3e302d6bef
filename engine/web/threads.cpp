// In a browser the render runs on the one thread of the Web Worker that loaded the module:
// it starts no thread of its own (a thread there would be another worker), so one core is
// all it may use. The sleep is Linux's (engine/linux/sleep.cpp); with one thread nobody waits.
#include "engine/threads.h"

unsigned defaultThreadCount() { return 1; }
