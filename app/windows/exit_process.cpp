#include <windows.h>

#include "app/platform.h"

void exitProcess(int status) {
    // Ends every thread of the process, a render still running included.
    ExitProcess(static_cast<UINT>(status));
}
