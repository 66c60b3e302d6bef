// In a browser the render runs on the one thread of the Web Worker that loaded the module:
// it starts no thread of its own (a thread there would be another worker), so one core is
// all it may use. The waits are Linux's (engine/linux/waits.cpp); with one thread nobody waits.
#include "engine/threads.h"

unsigned defaultThreadCount() { return 1; }
