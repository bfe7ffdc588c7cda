#pragma once
#include <cstdint>

#include "channel/channel_table.h"

// Recognises the GS reset, GS rhythm part, XG / GM / GM2 System On messages.
// `event` points at the status byte (0xF0, 0xF7 or 0xFF); `size` bytes of the
// event (status, length and body, cut at the end of its track) are readable.
void interpret_system_event(ChannelTable& table, const uint8_t* event, uint32_t size);
