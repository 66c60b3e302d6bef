/*
 * Runs a render on a new thread and turns the exception that ends it into a recorded failure.
 */
#include "app/render_thread.h"

#include <utility>

#include "app/resource_shortage.h"
#include "engine/render.h"

std::thread startRenderThread(Engine& engine, float* output, const RenderOptions& options, RenderFailure& failure,
                              std::function<void()> failed) {
    // options is captured by copy, so the caller's may be a local that ends first.
    return std::thread([&engine, output, options, &failure, failed = std::move(failed)] {
        try {
            renderSong(engine, output, options);
        } catch (...) {
            failure.shortage = whatRanOut();
            failure.failed.store(true, std::memory_order_release);
            if (failed) failed();
        }
    });
}
