// Escape from the system's asynchronous key state: no console mode to set or restore.
#include <windows.h>

#include "app/platform.h"

namespace {

class AsyncEscapeKey final : public EscapeKey {
public:
    bool pressed() override {
        // Non-zero when the key is down now or was pressed since the previous query, so
        // a short press between two polls counts too.
        return GetAsyncKeyState(VK_ESCAPE) != 0;
    }
};

}  // namespace

std::unique_ptr<EscapeKey> openEscapeKey() { return std::make_unique<AsyncEscapeKey>(); }
