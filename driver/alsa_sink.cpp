// The preview's sound device: ALSA's default PCM, 16-bit stereo, interleaved.
#include <alsa/asoundlib.h>

#include "driver/preview.h"

namespace {

// The run has one preview, so the sink has one device.
struct AlsaDevice {
    snd_pcm_t* pcm = nullptr;
    bool failed = false;  // a write failed beyond recovery; later writes are skipped
};

AlsaDevice alsa_device;

// About 100 ms queued in the device: short enough for the cut-off to be heard
// at once, long enough to ride over scheduling hiccups.
constexpr unsigned kAlsaLatencyMicroseconds = 100000;
// Attempts per chunk at recovering from an underrun or a suspend.
constexpr int kAlsaWriteAttempts = 4;

// The library's own diagnostics would go to stderr, also from the player
// thread; the program reports a failed open with its own message instead.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

bool alsa_open(void* context, uint32_t rate) {
    auto& device = *static_cast<AlsaDevice*>(context);
    if (device.pcm != nullptr) return false;
    snd_lib_error_set_handler(ignore_alsa_error);
    // Opened non-blocking so that a busy device fails at once instead of
    // waiting; writes then block at the device's pace.
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    if (snd_pcm_nonblock(pcm, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, rate, 1,
                           kAlsaLatencyMicroseconds) < 0) {
        snd_pcm_close(pcm);
        return false;
    }
    device.pcm = pcm;
    device.failed = false;
    return true;
}

void alsa_write(void* context, const StereoFrame* frames, uint32_t count) {
    auto& device = *static_cast<AlsaDevice*>(context);
    if (device.pcm == nullptr || device.failed) return;
    int attempts = kAlsaWriteAttempts;
    while (count > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(device.pcm, frames, count);
        if (written < 0) {
            if (--attempts == 0 || snd_pcm_recover(device.pcm, static_cast<int>(written), 1) < 0) {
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

void alsa_drop_and_close(void* context) {
    auto& device = *static_cast<AlsaDevice*>(context);
    if (device.pcm == nullptr) return;
    snd_pcm_drop(device.pcm);
    snd_pcm_close(device.pcm);
    device.pcm = nullptr;
}

}  // namespace

PcmSink alsa_sink() { return PcmSink{&alsa_device, alsa_open, alsa_write, alsa_drop_and_close}; }
