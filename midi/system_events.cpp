#include "midi/system_events.h"

void interpret_system_event(ChannelTable&, const uint8_t*, uint32_t) {}
