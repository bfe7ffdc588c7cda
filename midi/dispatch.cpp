#include "midi/dispatch.h"

#include "opna/fm_banks.h"

namespace {

constexpr int kDropped = -1;

// NesNoiseDrums: GM percussion key -> noise note (its low four bits index the
// noise period table); -1 drops the key.
int noise_drum_note(uint8_t key) {
    switch (key) {
    case 31: case 38: case 40: return 0;
    case 33: case 35: case 36: return 10;
    case 42: return 49;
    case 44: case 49: case 51: case 52: case 55: case 57: case 59: return key;
    default: return kDropped;
    }
}

// FmDrums: GM percussion key -> entry of fm_drum_bank; -1 drops the key.
int fm_drum_patch(uint8_t key) {
    switch (key) {
    case 34: case 35: return 0;
    case 36: return 1;
    case 40: return 2;
    case 38: case 70: return 3;
    case 41: case 43: case 45: case 47: case 48: case 50: return 4;
    case 46: return 5;
    case 42: case 44: case 51: case 59: return 6;
    case 49: case 52: case 53: case 54: case 55: case 57: return 7;
    case 71: case 72: return 8;
    default: return kDropped;
    }
}

}  // namespace

// A note off takes the same route and the same map as its note on, so the
// voice is found again by its tag (channel, mapped note).
std::optional<uint8_t> dispatch_note(const NoteEvent& event, ChannelTable& table, NesApu& nes, FmApu& fm,
                                     FmRenderer* fm_renderer) {
    const uint8_t channel = event.channel;
    const uint8_t note = event.note;
    const uint8_t velocity = event.velocity;
    if (channel >= kChannels) return std::nullopt;
    ChannelState& state = table.channels[channel];
    switch (state.synth_kind) {
    case SynthKind::NesPulse: nes_pulse_note(nes, channel, table, note, velocity); break;
    case SynthKind::NesTriangle: nes_triangle_note(nes, channel, table, note, velocity); break;
    case SynthKind::NesNoiseDrums: {
        const int noise_note = noise_drum_note(note);
        if (noise_note != kDropped) nes_noise_note(nes, channel, table, static_cast<uint8_t>(noise_note), velocity);
        break;
    }
    case SynthKind::Fm:
        return fm_note(fm, fm_renderer, channel, table, event.linear_velocity, event.fm_patch, note, velocity);
    case SynthKind::FmDrums: {
        // Every note event resets the volume, mapped or not, so a Channel
        // Volume message lasts only until the next note (deliberate).
        state.volume = 127;
        const int entry = fm_drum_patch(note);
        if (entry == kDropped) return std::nullopt;
        return fm_note(fm, fm_renderer, channel, table, event.linear_velocity, &fm_drum_bank[entry], note, velocity);
    }
    case SynthKind::Ssg: ssg_note(fm, channel, table, event.ssg_record, note, velocity); break;
    default: break;   // Silent and unknown kinds
    }
    return std::nullopt;
}
