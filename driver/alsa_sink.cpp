// The sound device through ALSA.
#include "driver/alsa_sink.h"

#include <alsa/asoundlib.h>

namespace {

// About 100 ms queued in the device: short enough for the cut-off to be heard
// at once, long enough to ride over scheduling hiccups.
constexpr unsigned kAlsaLatencyMicroseconds = 100000;
// Attempts per chunk at recovering from an underrun or a suspend.
constexpr int kAlsaWriteAttempts = 4;

// The library's own diagnostics would go to stderr, also from the player
// thread; the program reports a failed open with its own message instead.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

snd_pcm_t* pcm_of(const AlsaDevice& device) { return static_cast<snd_pcm_t*>(device.pcm); }

bool sink_open(void* context, uint32_t rate) { return alsa_open(*static_cast<AlsaDevice*>(context), rate); }
void sink_write(void* context, const StereoFrame* frames, uint32_t count) {
    alsa_write(*static_cast<AlsaDevice*>(context), frames, count);
}
void sink_drop_and_close(void* context) { alsa_drop_and_close(*static_cast<AlsaDevice*>(context)); }

}  // namespace

bool alsa_open(AlsaDevice& device, uint32_t rate) {
    if (device.pcm != nullptr) return false;
    snd_lib_error_set_handler(ignore_alsa_error);
    // Opened non-blocking so that a busy device fails at once instead of
    // waiting; writes then block at the device's pace.
    snd_pcm_t* pcm = nullptr;
    int result = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (result < 0) {
        device.open_error = result;
        return false;
    }
    if ((result = snd_pcm_nonblock(pcm, 0)) < 0 ||
        (result = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, rate, 1,
                                     kAlsaLatencyMicroseconds)) < 0) {
        device.open_error = result;
        snd_pcm_close(pcm);
        return false;
    }
    device.pcm = pcm;
    device.failed = false;
    device.open_error = 0;
    return true;
}

void alsa_write(AlsaDevice& device, const StereoFrame* frames, uint32_t count) {
    if (device.pcm == nullptr || device.failed) return;
    int attempts = kAlsaWriteAttempts;
    while (count > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm_of(device), frames, count);
        if (written < 0) {
            if (--attempts == 0 || snd_pcm_recover(pcm_of(device), static_cast<int>(written), 1) < 0) {
                device.failed = true;
                return;
            }
            continue;
        }
        // A blocking write returns at least one frame; zero would only spin.
        if (written == 0) return;
        frames += written;
        count -= static_cast<uint32_t>(written);
    }
}

void alsa_drain_and_close(AlsaDevice& device) {
    if (device.pcm == nullptr) return;
    if (!device.failed) snd_pcm_drain(pcm_of(device));
    snd_pcm_close(pcm_of(device));
    device.pcm = nullptr;
}

void alsa_drop_and_close(AlsaDevice& device) {
    if (device.pcm == nullptr) return;
    snd_pcm_drop(pcm_of(device));
    snd_pcm_close(pcm_of(device));
    device.pcm = nullptr;
}

const char* alsa_open_error_text(const AlsaDevice& device) {
    return device.open_error != 0 ? snd_strerror(device.open_error) : "unknown error";
}

PcmSink alsa_sink(AlsaDevice& device) { return PcmSink{&device, sink_open, sink_write, sink_drop_and_close}; }
