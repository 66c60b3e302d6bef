#include "engine/engine.h"

std::unique_ptr<Engine> makeEngine(const SongData& song) {
    auto engine = std::make_unique<Engine>();
    engine->song = song;
    return engine;
}

void runChain(Engine&, int) {}
