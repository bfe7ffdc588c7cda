#include "midi/dispatch.h"

std::optional<uint8_t> dispatch_note(uint8_t, uint8_t, uint8_t, uint8_t, const FmPatch*, const SsgEnvelope*,
                                     ChannelTable&, NesApu&, FmApu&) {
    return std::nullopt;
}
