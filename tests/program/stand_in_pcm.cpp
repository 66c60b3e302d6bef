// An ALSA PCM for the devices the tests cannot have: sound cards that misbehave at the end of
// a stream. It takes every frame at once, as the null device does (so that the whole tune
// "plays" as fast as it is rendered), and then, as its configuration says:
//   delay_floor N     reports a delay of never less than N frames: what some cards and
//                     plugins do, whose delay counts frames they hold for ever
//   drain underrun    its drain reports an underrun (-EPIPE), as a card's may when it has
//                     run out of frames before the drain
//   drain never       its drain never returns, as a device that stops answering
// Loaded by ALSA from a configuration such as
//   pcm_type.pelloquin_stand_in { lib "/path/libasound_module_pcm_pelloquin_stand_in.so" }
//   pcm.!default { type pelloquin_stand_in delay_floor 44100 drain never }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

enum class Drain { kPlain, kUnderrun, kNever };

struct StandIn {
    snd_pcm_ioplug_t io{};
    snd_pcm_sframes_t delayFloor = 0;
    Drain drain = Drain::kPlain;
    int wakeup = -1;  // always writable: the device never makes anyone wait for room
};

StandIn& standIn(snd_pcm_ioplug_t* io) { return *static_cast<StandIn*>(io->private_data); }

int start(snd_pcm_ioplug_t*) { return 0; }
int stop(snd_pcm_ioplug_t*) { return 0; }

// Everything handed over has been consumed (the pointer runs up to the boundary, not the
// buffer: a whole buffer written between two calls must not look like none).
snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) { return static_cast<snd_pcm_sframes_t>(io->appl_ptr); }

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t*, const snd_pcm_channel_area_t*, snd_pcm_uframes_t,
                           snd_pcm_uframes_t size) {
    return static_cast<snd_pcm_sframes_t>(size);
}

int delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* frames) {
    *frames = standIn(io).delayFloor;
    return 0;
}

int drain(snd_pcm_ioplug_t* io) {
    switch (standIn(io).drain) {
        case Drain::kPlain: return 0;
        case Drain::kUnderrun: return -EPIPE;
        case Drain::kNever:
            for (;;) ::pause();
    }
    return 0;
}

int close(snd_pcm_ioplug_t* io) {
    StandIn* device = &standIn(io);
    ::close(device->wakeup);
    delete device;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t callbacks{};
    callbacks.start = start;
    callbacks.stop = stop;
    callbacks.pointer = pointer;
    callbacks.transfer = transfer;
    callbacks.delay = delay;
    callbacks.drain = drain;
    callbacks.close = close;
    return callbacks;
}();

// The one format the program asks for, in buffers of 10 ms to 2 s.
int constrain(snd_pcm_ioplug_t* io) {
    static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned kFormats[] = {SND_PCM_FORMAT_FLOAT_LE};
    constexpr unsigned kFrameBytes = 8, kRate = 44100;
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, kAccess);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormats);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate);
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                              kRate / 100 * kFrameBytes, 2 * kRate * kFrameBytes);
    }
    if (err >= 0) {
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                              kRate / 400 * kFrameBytes, kRate * kFrameBytes);
    }
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    return err;
}

int configure(StandIn& device, snd_config_t* conf) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(entry, &id) < 0) continue;
        if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint")) continue;
        if (!std::strcmp(id, "delay_floor")) {
            long frames = 0;
            if (snd_config_get_integer(entry, &frames) < 0 || frames < 0) return -EINVAL;
            device.delayFloor = frames;
            continue;
        }
        const char* value = nullptr;
        if (!std::strcmp(id, "drain") && snd_config_get_string(entry, &value) >= 0) {
            if (!std::strcmp(value, "underrun")) device.drain = Drain::kUnderrun;
            else if (!std::strcmp(value, "never")) device.drain = Drain::kNever;
            else if (std::strcmp(value, "plain")) return -EINVAL;
            continue;
        }
        return -EINVAL;
    }
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(pelloquin_stand_in) {
    static_cast<void>(root);
    if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
    auto* device = new StandIn;
    int err = configure(*device, conf);
    device->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (err >= 0 && device->wakeup < 0) err = -errno;
    if (err < 0) {
        if (device->wakeup >= 0) ::close(device->wakeup);
        delete device;
        return err;
    }
    device->io.version = SND_PCM_IOPLUG_VERSION;
    device->io.name = "pelloquin stand-in";
    device->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    device->io.poll_fd = device->wakeup;
    device->io.poll_events = POLLOUT;
    device->io.callback = &kCallbacks;
    device->io.private_data = device;
    err = snd_pcm_ioplug_create(&device->io, name, stream, mode);
    if (err < 0) {
        ::close(device->wakeup);
        delete device;
        return err;
    }
    err = constrain(&device->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&device->io);  // calls close, which frees the device
        return err;
    }
    *pcmp = device->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(pelloquin_stand_in)

}  // extern "C"
