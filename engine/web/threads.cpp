// In a browser every thread of the module is a Web Worker, which the page's script must make
// ready before the render asks for it: the page says how many threads a render takes
// (RenderOptions::threads), and without its word the render takes one, the worker that runs it.
// The sleep on a word is emscripten's futex (engine/web/sleep.cpp).
#include "engine/threads.h"

unsigned defaultThreadCount() { return 1; }
