#include "midi/channel_messages.h"

#include "midi/dispatch.h"
#include "channel/mix.h"
#include "opna/fm_banks.h"

namespace {

bool is_drum_kind(SynthKind synth_kind) {
    return synth_kind == SynthKind::NesNoiseDrums || synth_kind == SynthKind::FmDrums;
}

SynthKind drum_kind(const ChannelSetup& setup) {
    return setup.default_synth == SynthKind::Fm ? SynthKind::FmDrums : SynthKind::NesNoiseDrums;
}

// Data entry writes the selected RPN and the selected NRPN at once: the
// channel keeps no record of which kind was selected last (deliberate).
// Parameter numbers are masked to seven bits so that bytes of 128 or more
// from a malformed file stay inside the tables.
void data_entry(ChannelState& s, bool high_byte, uint8_t v) {
    uint16_t& rpn = s.rpn_data[s.rpn_msb & 0x7F][s.rpn_lsb & 0x7F];
    uint16_t& nrpn = s.nrpn_data[s.nrpn_msb & 0x7F][s.nrpn_lsb & 0x7F];
    if (high_byte) {
        rpn = static_cast<uint16_t>((rpn & 0x00FF) | (v << 8));
        nrpn = static_cast<uint16_t>((nrpn & 0x00FF) | (v << 8));
    } else {
        rpn = static_cast<uint16_t>((rpn & 0xFF00) | v);
        nrpn = static_cast<uint16_t>((nrpn & 0xFF00) | v);
    }
}

void control_change(ChannelTable& table, int channel, uint8_t controller, uint8_t v) {
    ChannelState& s = table.channels[channel];
    switch (controller) {
    case 0: s.bank_msb = v; break;
    case 6: data_entry(s, true, v); break;
    case 7: s.volume = v; break;
    case 10: s.pan = v & 0x7F; break;
    case 11: s.expression = v & 0x7F; break;
    case 32: s.bank_lsb = v; break;
    case 38: data_entry(s, false, v); break;
    case 71:
        s.resonance = v <= 64 ? 64 : v & 0x7F;   // 128..192 give 0..64 (deliberate)
        update_channel_filter(table, channel);
        break;
    case 74:
        s.cutoff = v & 0x7F;
        update_channel_filter(table, channel);
        break;
    case 98: s.nrpn_lsb = v; break;
    case 99: s.nrpn_msb = v; break;
    case 100: s.rpn_lsb = v; break;
    case 101: s.rpn_msb = v; break;
    default: break;
    }
}

// The triangle channel is protected by the setting's own value, so a
// TRIANGLE_PART of 16 or more protects no channel (deliberate). Outside XG a
// program change never makes or unmakes a drum channel; in XG the bank decides.
void program_change(ChannelTable& table, int channel, uint8_t p) {
    ChannelState& s = table.channels[channel];
    s.program = p;
    const ChannelSetup& setup = table.setup;
    if (channel == setup.TRIANGLE_PART) return;
    if (table.module_mode == ModuleMode::XG) {
        s.synth_kind =
            s.bank_msb == 127 || s.bank_msb == 126 || s.bank_msb == 64 ? drum_kind(setup) : setup.default_synth;
    } else {
        s.synth_kind = is_drum_kind(s.synth_kind) ? drum_kind(setup) : setup.default_synth;
    }
}

void pitch_bend(ChannelTable& table, NesApu& nes, FmApu& fm, FmRenderer* fm_renderer, int channel, uint8_t lsb,
                uint8_t msb) {
    ChannelState& s = table.channels[channel];
    s.pitch_bend = static_cast<uint16_t>((msb << 7) | lsb);
    switch (s.synth_kind) {
    case SynthKind::NesPulse:
    case SynthKind::NesTriangle: nes_retune_channel(nes, table, static_cast<uint8_t>(channel)); break;
    case SynthKind::Fm: fm_retune_channel(fm, fm_renderer, table, static_cast<uint8_t>(channel)); break;
    default: break;
    }
}

}  // namespace

uint32_t handle_channel_message(ChannelTable& table, NesApu& nes, FmApu& fm, FmRenderer* fm_renderer, uint8_t status,
                                const uint8_t* data) {
    const uint8_t channel = status & 15;
    switch (status & 0xF0) {
    case 0x80:
        dispatch_note({.channel = channel, .note = data[0], .velocity = 0, .linear_velocity = 1}, table, nes, fm,
                      fm_renderer);
        break;
    case 0x90:
        dispatch_note({.channel = channel,
                       .note = data[0],
                       .velocity = data[1],
                       .linear_velocity = 1,
                       .fm_patch = &fm_melodic_bank[table.channels[channel].program % kMelodicPatches]},
                      table, nes, fm, fm_renderer);
        break;
    case 0xB0: control_change(table, channel, data[0], data[1]); break;
    case 0xC0: program_change(table, channel, data[0]); break;
    case 0xE0: pitch_bend(table, nes, fm, fm_renderer, channel, data[0], data[1]); break;
    default: break;   // key pressure, channel pressure: no effect
    }
    return channel_message_length(status);
}
