#include "app/live_player.h"

#include <cstdio>

int playLive(Engine&, float*) {
    std::fputs("pelloquin: live playback is not available yet (use -wav to write a WAV file)\n",
               stderr);
    return 1;
}
