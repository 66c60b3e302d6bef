#include <unistd.h>

#include "app/platform.h"

// _exit rather than exit: the render thread may still be running, and static destructors
// must not run under it. Standard output is flushed by the caller.
void exitProcess(int status) { ::_exit(status); }
