#include "app/windows/system_error.h"

namespace {

// The system's messages end in a full stop and a line break, which our error lines add
// nothing to.
std::string trimmed(std::string message) {
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

}  // namespace

std::string systemErrorText(DWORD code) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    std::string message = trimmed(std::string(text, length));
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::string waveOutErrorText(MMRESULT result) {
    char text[MAXERRORLENGTH] = {};
    std::string message;
    if (waveOutGetErrorTextA(result, text, sizeof text) == MMSYSERR_NOERROR) {
        message = trimmed(text);
    }
    return message.empty() ? "wave output error " + std::to_string(result) : message;
}
