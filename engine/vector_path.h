// Which build of the units' vector loops a render runs (units/vector_path.h): the one place
// the choice is made. The program of a block render hands it to every unit's wiring.
#pragma once

#include "engine/render_options.h"
#include "units/vector_path.h"

// Whether this build has the path and this CPU runs it.
bool vectorPathRuns(VectorPath path);

// The path asked for in the options where it runs here, else the fastest that does.
VectorPath vectorPathFor(const RenderOptions& options);
