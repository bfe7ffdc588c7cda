// A small builder of Standard MIDI File bytes for tests.
//
//   SmfTrack t;
//   t.tempo(0, 500000).program(0, 0, 2).note_on(0, 0, 69, 127).note_off(480, 0, 69);
//   std::vector<uint8_t> file = smf_file(1, 480, {t});
//   write_song_file(path, file);
//
// Every event method takes the delta time before the event first, then the
// event's fields; channels are 0-based. Nothing is checked: a test that wants
// a malformed file writes whatever bytes it likes with raw(), or builds the
// header and chunks itself with smf_header() and smf_chunk().
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace smf_detail {
inline void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
}  // namespace smf_detail

// A variable-length quantity: 7 bits per byte, most significant group first.
inline std::vector<uint8_t> smf_vlq(uint32_t value) {
    std::vector<uint8_t> groups{static_cast<uint8_t>(value & 0x7F)};
    for (value >>= 7; value != 0; value >>= 7) groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
    return groups;
}

// The body of one MTrk chunk: delta times and events, back to back.
class SmfTrack {
public:
    // A delta time alone (for hand-made events that follow with raw()).
    SmfTrack& delta(uint32_t ticks) {
        append(smf_vlq(ticks));
        return *this;
    }
    // Bytes as they stand.
    SmfTrack& raw(std::initializer_list<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    SmfTrack& raw(const std::vector<uint8_t>& bytes) {
        append(bytes);
        return *this;
    }

    SmfTrack& note_on(uint32_t ticks, uint8_t channel, uint8_t note, uint8_t velocity) {
        return event(ticks, 0x90, channel, {note, velocity});
    }
    SmfTrack& note_off(uint32_t ticks, uint8_t channel, uint8_t note, uint8_t velocity = 64) {
        return event(ticks, 0x80, channel, {note, velocity});
    }
    SmfTrack& key_pressure(uint32_t ticks, uint8_t channel, uint8_t note, uint8_t pressure) {
        return event(ticks, 0xA0, channel, {note, pressure});
    }
    SmfTrack& control(uint32_t ticks, uint8_t channel, uint8_t controller, uint8_t value) {
        return event(ticks, 0xB0, channel, {controller, value});
    }
    SmfTrack& program(uint32_t ticks, uint8_t channel, uint8_t program) {
        return event(ticks, 0xC0, channel, {program});
    }
    SmfTrack& channel_pressure(uint32_t ticks, uint8_t channel, uint8_t pressure) {
        return event(ticks, 0xD0, channel, {pressure});
    }
    // value 0..16383, centre 8192; written LSB first.
    SmfTrack& pitch_bend(uint32_t ticks, uint8_t channel, uint16_t value) {
        return event(ticks, 0xE0, channel, {static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>((value >> 7) & 0x7F)});
    }
    // Data bytes under running status (no status byte).
    SmfTrack& running(uint32_t ticks, std::initializer_list<uint8_t> data) {
        delta(ticks);
        return raw(data);
    }
    // Selects registered parameter msb/lsb and sends Data Entry MSB.
    SmfTrack& rpn(uint32_t ticks, uint8_t channel, uint8_t msb, uint8_t lsb, uint8_t data_msb) {
        return control(ticks, channel, 101, msb).control(0, channel, 100, lsb).control(0, channel, 6, data_msb);
    }

    // F0 <length> body; the body is everything after the length (manufacturer
    // ID first, closing F7 included if the test wants one).
    SmfTrack& sysex(uint32_t ticks, std::initializer_list<uint8_t> body) { return sysex_with(ticks, 0xF0, body); }
    // F7 <length> body (an escape / continuation packet).
    SmfTrack& sysex_f7(uint32_t ticks, std::initializer_list<uint8_t> body) { return sysex_with(ticks, 0xF7, body); }
    // FF type <length> data.
    SmfTrack& meta(uint32_t ticks, uint8_t type, const std::vector<uint8_t>& data) {
        delta(ticks);
        bytes_.push_back(0xFF);
        bytes_.push_back(type);
        append(smf_vlq(static_cast<uint32_t>(data.size())));
        return raw(data);
    }
    // Tempo meta event: microseconds per quarter note, three bytes.
    SmfTrack& tempo(uint32_t ticks, uint32_t microseconds) {
        return meta(ticks, 0x51, {static_cast<uint8_t>(microseconds >> 16), static_cast<uint8_t>(microseconds >> 8),
                                  static_cast<uint8_t>(microseconds)});
    }
    SmfTrack& end_of_track(uint32_t ticks = 0) { return meta(ticks, 0x2F, {}); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    SmfTrack& event(uint32_t ticks, uint8_t kind, uint8_t channel, std::initializer_list<uint8_t> data) {
        delta(ticks);
        bytes_.push_back(static_cast<uint8_t>(kind | (channel & 15)));
        return raw(data);
    }
    SmfTrack& sysex_with(uint32_t ticks, uint8_t status, std::initializer_list<uint8_t> body) {
        delta(ticks);
        bytes_.push_back(status);
        append(smf_vlq(static_cast<uint32_t>(body.size())));
        return raw(body);
    }
    void append(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    std::vector<uint8_t> bytes_;
};

// The 14-byte MThd chunk.
inline std::vector<uint8_t> smf_header(uint16_t format, uint16_t track_count, uint16_t division,
                                       uint32_t header_length = 6) {
    std::vector<uint8_t> out{'M', 'T', 'h', 'd'};
    smf_detail::put_be(out, header_length, 4);
    smf_detail::put_be(out, format, 2);
    smf_detail::put_be(out, track_count, 2);
    smf_detail::put_be(out, division, 2);
    return out;
}

// One chunk: four-character type, big-endian length (the body's size unless
// given), body.
inline std::vector<uint8_t> smf_chunk(const std::vector<uint8_t>& body, const char* type = "MTrk",
                                      int64_t declared_length = -1) {
    std::vector<uint8_t> out(type, type + 4);
    smf_detail::put_be(out, declared_length < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(declared_length), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A whole file: header with the number of tracks given, then one MTrk chunk each.
inline std::vector<uint8_t> smf_file(uint16_t format, uint16_t division, const std::vector<SmfTrack>& tracks) {
    std::vector<uint8_t> out = smf_header(format, static_cast<uint16_t>(tracks.size()), division);
    for (const SmfTrack& t : tracks) {
        const std::vector<uint8_t> chunk = smf_chunk(t.bytes());
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// Writes bytes to a file; returns false if it cannot be written.
inline bool write_song_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}
