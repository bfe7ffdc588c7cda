#include "midi/system_events.h"


namespace {

void reset_to_mode(ChannelTable& table, ModuleMode mode) {
    reset_channels(table, table.sample_rate, table.setup);
    table.module_mode = mode;
}

// GS part numbering: the low four bits 0 are part 10, 1..9 parts 1..9, 10..15 parts 11..16.
int gs_part_channel(uint8_t part_byte) {
    const int n = part_byte & 15;
    if (n == 0) return 9;
    if (n <= 9) return n - 1;
    return n;
}

constexpr uint8_t kGsReset[] = {0x42, 0x12, 0x40, 0x00, 0x7F, 0x00};
constexpr uint8_t kGsPartAddress[] = {0x42, 0x12, 0x40};
constexpr uint8_t kXgSystemOn[] = {0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
constexpr uint8_t kGmSystemOn[] = {0x7F, 0x09, 0x01, 0xF7};
constexpr uint8_t kGm2SystemOn[] = {0x7F, 0x09, 0x03, 0xF7};

}  // namespace

// Byte 1 (the length), the device ID of the GS and XG messages and the bytes
// after the compared ones are not examined. GM and GM2 System On compare the
// device ID, so only 0x7F is recognised.
// Every compared byte must lie inside the event.
void interpret_system_event(ChannelTable& table, const ByteCursor& event) {
    if (!event.has(3) || event.peek(0) != 0xF0) return;
    switch (event.peek(2)) {
    case 0x41:
        if (event.equals(4, kGsReset)) {
            reset_to_mode(table, ModuleMode::GS);
        } else if (event.has(10) && event.equals(4, kGsPartAddress) && (event.peek(7) & 0xF0) == 0x10 &&
                   event.peek(8) == 0x15) {
            // Rhythm part. Map 0 (a normal part) leaves the channel as it is.
            if ((event.peek(9) & 3) != 0)
                table.channels[gs_part_channel(event.peek(7))].synth_kind = SynthKind::NesNoiseDrums;
        }
        break;
    case 0x43:
        if (event.equals(4, kXgSystemOn)) reset_to_mode(table, ModuleMode::XG);
        break;
    case 0x7E:
        if (event.equals(3, kGmSystemOn)) {
            reset_to_mode(table, ModuleMode::GM);
        } else if (event.equals(3, kGm2SystemOn)) {
            reset_to_mode(table, ModuleMode::GM2);
        }
        break;
    default: break;
    }
}
