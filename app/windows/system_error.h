// The system's own text for a Windows error, for error lines on standard error.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <string>

// The message for code (from GetLastError); "error N" when the system has no text for it.
std::string systemErrorText(DWORD code);

// The message for a result of the waveOut calls.
std::string waveOutErrorText(MMRESULT result);
