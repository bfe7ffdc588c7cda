#pragma once
#include <cstdint>

#include "channel/channel_table.h"
#include "core/byte_cursor.h"

// Recognises the GS reset, GS rhythm part, XG / GM / GM2 System On messages.
// `event` reads the event from its status byte (0xF0, 0xF7 or 0xFF) to its
// end (status, length and body, cut at the end of its track).
void interpret_system_event(ChannelTable& table, const ByteCursor& event);
