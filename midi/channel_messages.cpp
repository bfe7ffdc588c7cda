#include "midi/channel_messages.h"

uint32_t handle_channel_message(ChannelTable&, NesApu&, FmApu&, uint8_t status, const uint8_t*) {
    return channel_message_length(status);
}
