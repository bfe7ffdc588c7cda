#pragma once
#include <cstdint>

#include "channel/channel_table.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"

// Data bytes a channel message with this status takes: 1 for 0xCn and 0xDn, else 2.
constexpr uint32_t channel_message_length(uint8_t status) {
    return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
}

// Interprets one channel voice message (status 0x80..0xEF); `data` points at
// its first data byte, and channel_message_length(status) bytes are readable.
// fm_renderer is the FM voices' renderer (may be null). Returns the number of
// data bytes consumed.
uint32_t handle_channel_message(ChannelTable& table, NesApu& nes, FmApu& fm, FmRenderer* fm_renderer, uint8_t status,
                                const uint8_t* data);
