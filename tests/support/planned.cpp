/*
 * Makes an engine and plans its render; a lockstep plan gets no search for fast paths and leaves
 * them as default-made.
 */
#include "tests/support/planned.h"

Planned planned(const SongData& song, const RenderOptions& options) {
    Planned p{makeEngine(song), {}, {}};
    p.plan = planRender(*p.engine);
    if (!p.plan.lockstep) p.fast = findFastPaths(*p.engine, p.plan, options);
    return p;
}
