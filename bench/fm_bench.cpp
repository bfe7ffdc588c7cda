// FM synthesis throughput of the reference renderer (opna/fm_render_reference.h:
// every voice frame by frame, no cache, no threads; render_bench times the
// production path): seconds of audio rendered per CPU second with 8 and
// with 32 sounding FM voices at 44,100 Hz, no sound device. Each figure is
// also given for a RAY-style run with the LFO on (pitch and amplitude
// modulation in every voice). A checksum of the samples is printed so runs of
// different builds can be compared.
//
//   fm_bench [seconds of audio per run, default 20]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"
#include "opna/fm_render_reference.h"

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChunk = 1024;

struct Result {
    double audio_per_cpu;
    uint64_t checksum;
};

Result run(int voices, bool lfo, double seconds) {
    auto fm = std::make_unique<FmApu>();
    auto table = std::make_unique<ChannelTable>();
    prepare_fm_apu(*fm, kRate);
    reset_channels(*table, kRate, ChannelSetup{SynthKind::Fm});
    if (lfo) {
        table->filter_enabled = 0;
        fm->lfo_omega = 2 * kPi * 6.02;
    }
    // Sustained notes from the melodic bank (and RAY bank with the LFO),
    // spread over the channels; never released, so all keep sounding.
    for (int i = 0; i < voices; ++i) {
        const uint8_t channel = static_cast<uint8_t>(i % 16 == 9 ? 10 : i % 16);
        const FmPatch& patch = lfo ? ray_patch_bank[(i * 37) % kRayPatches] : fm_melodic_bank[(i * 11) % 73];
        const auto slot = fm_note(*fm, nullptr, channel, *table, lfo ? 0 : 1, &patch, static_cast<uint8_t>(36 + i * 3 % 48),
                                  100);
        if (slot && lfo) {
            fm->fm_voices[*slot].pm_depth_cents = 10;
            fm->fm_voices[*slot].am_depth_db = 1.4;
            for (FmOperator& op : fm->fm_voices[*slot].operators) op.am_enable = 1;
        }
    }
    static StereoFrame out[kChunk];
    const uint64_t frames = static_cast<uint64_t>(seconds * kRate);
    uint64_t checksum = 0;
    const std::clock_t start = std::clock();
    for (uint64_t done = 0; done < frames; done += kChunk) {
        for (StereoFrame& s : out) s = StereoFrame{0, 0};
        fm_render_reference(*fm, kChunk, out, *table);
        for (const StereoFrame& s : out)
            checksum = checksum * 31 + static_cast<uint16_t>(s.left) * 65536u + static_cast<uint16_t>(s.right);
    }
    const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    return {seconds / cpu, checksum};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    for (bool lfo : {false, true}) {
        for (int voices : {8, 32}) {
            const Result r = run(voices, lfo, seconds);
            std::printf("%2d FM voices%s: %8.2f s of audio per CPU second  (checksum %016llx)\n", voices,
                        lfo ? ", LFO on " : ", LFO off", r.audio_per_cpu,
                        static_cast<unsigned long long>(r.checksum));
        }
    }
    return 0;
}
