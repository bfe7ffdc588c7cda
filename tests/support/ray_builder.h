// A small builder of RAY file bytes for tests.
//
//   RayTrack fm(100, 3);                          // track_volume 100, voice 3, FM
//   fm.note(60, 50).key_off(10).end();
//   RayTrack ssg(15, 1, true);                    // an SSG track
//   ssg.note(45, 100).end();
//   RayFile file;
//   file.voices.push_back(RayVoice{3}.bytes());
//   file.envelopes.push_back(ray_envelope(1, 0, 0, 0, 0, {{-1, 5}}));
//   file.tracks = {fm, ssg};
//   write_song_file(path, file.bytes());          // from smf_builder.h
//
// Nothing is checked: a malformed file is made by overriding the declared
// counts and sizes, or with raw() commands and raw area bytes.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ray_detail {
inline void put_le16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
inline void set_le16(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    out[offset] = static_cast<uint8_t>(value);
    out[offset + 1] = static_cast<uint8_t>(value >> 8);
}
}  // namespace ray_detail

// A wait or value: 0xFF per 256, then the rest. Values of 255 modulo 256
// have no encoding (their last byte would read as another 0xFF).
inline std::vector<uint8_t> ray_wait(uint32_t value) {
    std::vector<uint8_t> out;
    for (; value >= 256; value -= 256) out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(value));
    return out;
}

// One track: the 10-byte header, then commands.
class RayTrack {
public:
    RayTrack(uint8_t track_volume, uint8_t voice_number, bool ssg = false) {
        header_[0] = track_volume;
        header_[1] = voice_number;
        header_[9] = ssg ? 0xFF : 0x00;
    }

    // Note c (0..96) followed by a wait.
    RayTrack& note(uint8_t c, uint32_t wait) { return op(c).append(ray_wait(wait)); }
    RayTrack& key_off(uint32_t wait) { return op(128).append(ray_wait(wait)); }
    RayTrack& rest(uint32_t value) { return op(127).append(ray_wait(value)); }
    RayTrack& tie(uint32_t value) { return op(138).append(ray_wait(value)); }
    RayTrack& voice(uint8_t number) { return raw({133, number}); }
    RayTrack& volume(uint8_t value) { return raw({135, value}); }
    RayTrack& detune(int8_t value) { return raw({137, static_cast<uint8_t>(value)}); }
    RayTrack& pan(uint8_t value) { return raw({143, value}); }
    RayTrack& end() { return op(255); }
    RayTrack& raw(std::initializer_list<uint8_t> bytes) {
        commands_.insert(commands_.end(), bytes);
        return *this;
    }
    RayTrack& raw(const std::vector<uint8_t>& bytes) { return append(bytes); }

    uint8_t* header() { return header_; }
    // Header and commands: what the track's length counts.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(header_, header_ + 10);
        out.insert(out.end(), commands_.begin(), commands_.end());
        return out;
    }

private:
    RayTrack& op(uint8_t c) {
        commands_.push_back(c);
        return *this;
    }
    RayTrack& append(const std::vector<uint8_t>& bytes) {
        commands_.insert(commands_.end(), bytes.begin(), bytes.end());
        return *this;
    }

    uint8_t header_[10] = {};
    std::vector<uint8_t> commands_;
};

// One operator of a voice record, in loaded (not inverted) values.
struct RayVoiceOperator {
    uint8_t AR = 31, DR = 0, SR = 0, RR = 15, SL = 0;
    uint8_t level = 127;   // output level, 127 = loudest
    uint8_t KS = 0, MUL = 1, DT1 = 0, AM = 0;
};

// A 52-byte FM voice record; bytes() stores the inverted fields as the file does.
struct RayVoice {
    uint8_t voice_number = 0;
    uint8_t algorithm = 7;
    uint8_t feedback = 0;
    RayVoiceOperator op[4] = {};
    uint16_t lfo = 0;
    uint8_t pms = 0;
    uint8_t ams = 0;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(52, 0);
        out[0] = voice_number;
        out[1] = static_cast<uint8_t>((algorithm & 7) | (feedback & 7) << 3);
        for (int k = 0; k < 4; ++k) {
            out[2 + k] = static_cast<uint8_t>(31 - op[k].AR);
            out[7 + k] = static_cast<uint8_t>(31 - op[k].DR);
            out[12 + k] = static_cast<uint8_t>(31 - op[k].SR);
            out[17 + k] = static_cast<uint8_t>(15 - op[k].RR);
            out[23 + k] = static_cast<uint8_t>(15 - op[k].SL);
            out[28 + k] = op[k].level;
            out[33 + k] = op[k].KS;
            out[38 + k] = op[k].MUL;
            out[43 + k] = op[k].DT1;
            out[48 + k] = op[k].AM;
        }
        ray_detail::set_le16(out, 21, lfo);
        out[27] = pms;
        out[32] = ams;
        return out;
    }
};

// An SSG envelope record: voice number, mixer mode, noise period, shape,
// hardware period, software steps (signed change, duration), terminator.
inline std::vector<uint8_t> ray_envelope(uint8_t voice_number, uint8_t mode, uint8_t noise, uint8_t shape,
                                         uint16_t hw_period, std::initializer_list<std::pair<int8_t, uint8_t>> steps,
                                         uint8_t terminator = 17) {
    std::vector<uint8_t> out{voice_number, mode, noise, shape};
    ray_detail::put_le16(out, hw_period);
    for (const auto& s : steps) {
        out.push_back(static_cast<uint8_t>(s.first));
        out.push_back(s.second);
    }
    out.push_back(terminator);
    return out;
}

// A whole file. By default A is the number of tracks and B 0, and every size
// is the real one; the optional fields declare other values.
struct RayFile {
    std::string signature = "RAy";
    std::vector<RayTrack> tracks;
    std::vector<std::vector<uint8_t>> voices;      // records, concatenated into the voice area
    std::vector<std::vector<uint8_t>> envelopes;   // records, concatenated into the envelope area
    uint16_t other_areas[6] = {};                  // sizes of the six unread areas (zero-filled)
    std::optional<uint16_t> a, b;
    std::vector<std::optional<uint16_t>> declared_lengths;   // per track
    std::optional<uint16_t> declared_voice_size, declared_envelope_size;

    std::vector<uint8_t> voice_area() const { return concat(voices); }
    std::vector<uint8_t> envelope_area() const { return concat(envelopes); }

    // Offset of the first track's header.
    size_t track_data_start() const {
        size_t start = 63 + voice_area().size() + envelope_area().size();
        for (uint16_t s : other_areas) start += s;
        return start;
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(63, 0);
        for (size_t i = 0; i < 3 && i < signature.size(); ++i) out[i] = static_cast<uint8_t>(signature[i]);
        ray_detail::set_le16(out, 3, a.value_or(static_cast<uint16_t>(tracks.size())));
        ray_detail::set_le16(out, 5, b.value_or(0));
        for (size_t i = 0; i < tracks.size() && i < 15; ++i) {
            uint32_t length = static_cast<uint32_t>(tracks[i].bytes().size());
            if (i < declared_lengths.size() && declared_lengths[i]) length = *declared_lengths[i];
            ray_detail::set_le16(out, 11 + 2 * i, length);
        }
        const std::vector<uint8_t> va = voice_area(), ea = envelope_area();
        ray_detail::set_le16(out, 41, declared_voice_size.value_or(static_cast<uint16_t>(va.size())));
        ray_detail::set_le16(out, 43, declared_envelope_size.value_or(static_cast<uint16_t>(ea.size())));
        for (int k = 0; k < 6; ++k) ray_detail::set_le16(out, 47 + 2 * k, other_areas[k]);
        out.insert(out.end(), va.begin(), va.end());
        out.insert(out.end(), ea.begin(), ea.end());
        for (uint16_t s : other_areas) out.insert(out.end(), s, 0);
        for (const RayTrack& t : tracks) {
            const std::vector<uint8_t> track_bytes = t.bytes();
            out.insert(out.end(), track_bytes.begin(), track_bytes.end());
        }
        return out;
    }

private:
    static std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};
