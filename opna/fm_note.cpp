#include <cmath>
#include <cstring>

#include "opna/fm_apu.h"

void prepare_fm_apu(FmApu& fm, uint32_t sample_rate) {
    std::memset(&fm, 0, sizeof fm);
    for (int j = 0; j < 16; ++j) fm.ssg_dac[j] = static_cast<uint8_t>(255 * std::pow(std::sqrt(2.0), j - 15));
    fm.ssg_dac[0] = 0;
    fm.sample_rate = sample_rate;
}

std::optional<uint8_t> fm_note(FmApu&, uint8_t, const ChannelTable&, uint8_t, const FmPatch*, uint8_t, uint8_t) {
    return std::nullopt;
}
void fm_set_algorithm(FmApu&, uint8_t, uint8_t, uint8_t) {}
void fm_setup_operator(FmApu&, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                       uint8_t, uint8_t, uint8_t, uint8_t) {}
void fm_retune_channel(FmApu&, const ChannelTable&, uint8_t) {}
