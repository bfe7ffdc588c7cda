#include "nes/nes_apu.h"

#include <cstring>

void prepare_nes_apu(NesApu& apu, uint32_t sample_rate) {
    std::memset(&apu, 0, sizeof apu);
    for (NoiseVoice& v : apu.noise) v.lfsr = 0x8000;
    apu.sample_rate = sample_rate;
}

uint32_t nes_period_frames(const NesApu&, const ChannelState&, uint8_t) { return 0; }
uint32_t pulse_duty_length(uint32_t, uint8_t) { return 0; }
void fill_triangle_steps(uint32_t, uint32_t (&)[32]) {}
void nes_pulse_note(NesApu&, uint16_t, const ChannelTable&, uint8_t, uint8_t) {}
void nes_triangle_note(NesApu&, uint16_t, const ChannelTable&, uint8_t, uint8_t) {}
void nes_noise_note(NesApu&, uint16_t, const ChannelTable&, uint8_t, uint8_t) {}
void nes_retune_channel(NesApu&, const ChannelTable&, uint8_t) {}
