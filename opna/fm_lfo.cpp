#include "opna/fm_lfo.h"

#include "core/common.h"

namespace {

// LFO frequency in Hz per LFO setting 0..7 (the chip's published rates).
constexpr double lfo_frequency_table[8] = {3.98, 5.56, 6.02, 6.37, 6.88, 9.63, 48.1, 72.2};
// Pitch-modulation depth in cents per PMS 0..7.
constexpr double pms_cents_table[8] = {0, 3.4, 6.7, 10, 14, 20, 40, 80};
// Amplitude-modulation depth in dB per AMS 0..3.
constexpr double ams_db_table[4] = {0, 1.4, 5.9, 11.8};

}  // namespace

void fm_apply_lfo(FmApu& fm, FmRenderer* renderer, uint8_t slot, uint16_t frequency_value, uint8_t pms,
                  uint8_t ams) {
    if (slot >= kFmSlotRecords) return;
    FmVoice& voice = fm_voice_for_change(fm, renderer, slot);
    const uint32_t v = frequency_value;
    uint32_t lfo = ((v * 7) >> 14) & 0xFF;
    if (lfo > 7) lfo = 7;
    fm.lfo_omega = 2 * kPi * lfo_frequency_table[lfo];
    voice.pm_depth_cents = pms_cents_table[((pms & 0x7F) * 2 / 127) & 7];
    voice.am_depth_db = ams_db_table[((ams & 0x7F) * 2 / 127) & 3];
}
