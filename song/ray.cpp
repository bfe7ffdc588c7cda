// RAY songs: the header and track set-up, the command interpreter, and the
// song's own FM voice records and SSG envelope records.
//
// Every position and length comes from the file. Header fields past the end
// of the file read as 0; tracks and areas are cut at the file's end; a
// command whose bytes run past its track's end reads the missing bytes as 0.
#include "song/ray.h"

#include <cstring>

#include "core/common.h"
#include "core/console.h"
#include "midi/dispatch.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"
#include "opna/fm_lfo.h"

namespace {

constexpr uint32_t kTrackLengths = 11;    // 2 bytes per track
constexpr uint32_t kVoiceAreaSize = 41;
constexpr uint32_t kEnvelopeAreaSize = 43;
constexpr uint32_t kOtherAreaSizes[6] = {47, 49, 51, 53, 55, 57};
constexpr uint32_t kAreasStart = 63;
constexpr uint32_t kTrackHeader = 10;
constexpr uint8_t kSsgTrackMark = 0xFF;   // track header byte 9

constexpr uint8_t kHighestNote = 96;
constexpr uint8_t kFirstUndefined = 97;
constexpr uint8_t kRest = 127;
constexpr uint8_t kKeyOff = 128;
constexpr uint8_t kTie = 138;
constexpr uint8_t kEndOfTrack = 255;

// The 52-byte FM voice definition inside a RAY file. Rates and levels are
// stored inverted; operators are in FmPatch order.
struct RayVoiceRecord {
    uint8_t voice_number;
    uint8_t algorithm_feedback;   // bits 0-2 algorithm, bits 3-5 feedback
    uint8_t attack[4];            // AR = 31 - byte
    uint8_t unused6;
    uint8_t decay[4];             // DR = 31 - byte
    uint8_t unused11;
    uint8_t sustain_rate[4];      // SR = 31 - byte
    uint8_t unused16;
    uint8_t release[4];           // RR = 15 - byte
    uint8_t lfo_frequency[2];     // 16 bits, little-endian
    uint8_t sustain_level[4];     // SL = 15 - byte
    uint8_t pms;
    uint8_t output_level[4];      // 127 = loudest
    uint8_t ams;
    uint8_t key_scale[4];
    uint8_t unused37;
    uint8_t multiple[4];
    uint8_t unused42;
    uint8_t detune[4];
    uint8_t unused47;
    uint8_t am_on[4];
};
static_assert(sizeof(RayVoiceRecord) == 52);

// Tone only, no noise, no hardware envelope, no software steps.
constexpr uint8_t kDefaultEnvelopeBytes[6] = {0, 0, 0, 0, 0, 17};

// Byte at `offset` of the file, 0 past its end.
uint8_t file_byte(const SongView& song, uint32_t offset) { return offset < song.size ? song.data[offset] : 0; }

uint16_t file_word(const SongView& song, uint32_t offset) {
    return static_cast<uint16_t>(file_byte(song, offset) | file_byte(song, offset + 1) << 8);
}

// Bytes of an area at `pos` with declared `size` that lie inside the file.
uint32_t cut_to_file(const SongView& song, uint32_t pos, uint32_t size) {
    if (pos >= song.size) return 0;
    return size < song.size - pos ? size : song.size - pos;
}

// Next byte of track t, 0 once the track is used up.
uint8_t next_byte(SongContext& ctx, int t) {
    if (ctx.tracks.remaining[t] == 0) return 0;
    return take_track_byte(ctx.tracks, ctx.song, t);
}

// A wait: 0xFF adds 256 and another byte follows; the last byte is added.
uint32_t read_wait(SongContext& ctx, int t) {
    uint32_t wait = 0;
    for (;;) {
        if (ctx.tracks.remaining[t] == 0) return wait;
        const uint8_t b = take_track_byte(ctx.tracks, ctx.song, t);
        if (b != 0xFF) return wait + b;
        wait += 256;
    }
}

void add_delta_sum(SongContext& ctx, int t, uint32_t value) {
    if (t < kRayTracks) ctx.tracks.ray_delta_sum[t] += value;
}

// The SSG envelope record of this voice number in the song's envelope area,
// or the built-in default. Records are the voice number, five header bytes
// and two-byte steps ended by a level byte of 16 or 17; the area's end
// counts as a terminator.
SsgEnvelope find_ssg_envelope(const SongContext& ctx, uint8_t voice_number) {
    const uint32_t size = ctx.ray.envelope_area_size;
    if (size == 0) return SsgEnvelope{kDefaultEnvelopeBytes, sizeof kDefaultEnvelopeBytes};
    const uint8_t* area = ctx.song.data + ctx.ray.envelope_area_pos;
    uint32_t pos = 0;
    while (pos < size) {
        if (area[pos] == voice_number) return SsgEnvelope{area + pos + 1, size - pos - 1};
        pos += 6;
        while (pos < size && area[pos] != 16 && area[pos] != 17) pos += 2;
        pos += 1;
    }
    return SsgEnvelope{kDefaultEnvelopeBytes, sizeof kDefaultEnvelopeBytes};
}

void note_on(SongContext& ctx, int t, uint8_t c) {
    ChannelState& ch = ctx.table->channels[t];
    const bool fm_track = ch.synth_kind == SynthKind::Fm;
    const uint8_t note = static_cast<uint8_t>(c + (fm_track ? 12 : 24));
    ctx.ray.last_note[t] = note;
    const uint8_t velocity = ctx.ray.track_volume[t];
    const uint8_t voice_number = ch.program;

    if (fm_track) {
        // Voice numbers 254 and 255 have no bank entry: they take the last one,
        // and a record of the song's own still replaces it.
        const FmPatch& patch = ray_patch_bank[voice_number < kRayPatches ? voice_number : kRayPatches - 1];
        const std::optional<uint8_t> slot =
            dispatch_note(static_cast<uint8_t>(t), note, velocity, 0, &patch, nullptr, *ctx.table, *ctx.nes, *ctx.fm);
        if (slot) apply_ray_voice(ctx, voice_number, *slot, velocity);
    } else {
        const SsgEnvelope record = find_ssg_envelope(ctx, voice_number);
        dispatch_note(static_cast<uint8_t>(t), note, velocity, 0, nullptr, &record, *ctx.table, *ctx.nes, *ctx.fm);
    }
}

void print_undefined(uint8_t c, uint8_t next) { say("未解析のコマンド %02X, %02X\n", c, next); }

}  // namespace

bool ray_load(SongContext& ctx) {
    const SongView& song = ctx.song;
    TrackTable& tracks = ctx.tracks;

    uint32_t a = file_word(song, 3);
    const uint32_t b = file_word(song, 5);
    if (song.size >= 3 && std::memcmp(song.data, "rin", 3) == 0 && a <= 3) a = 7;
    const uint32_t count = a + b;
    if (count > kRayTracks) {
        // The declared count, for the caller's refusal message.
        tracks.track_count = static_cast<uint16_t>(count < 0xFFFF ? count : 0xFFFF);
        return false;
    }

    tracks.format = SongFormat::Ray;
    tracks.track_count = static_cast<uint16_t>(count);
    std::memset(&ctx.ray, 0, sizeof ctx.ray);

    const uint32_t voice_size = file_word(song, kVoiceAreaSize);
    const uint32_t envelope_size = file_word(song, kEnvelopeAreaSize);
    ctx.ray.voice_area_pos = kAreasStart;
    ctx.ray.voice_area_size = cut_to_file(song, kAreasStart, voice_size);
    ctx.ray.envelope_area_pos = kAreasStart + voice_size;
    ctx.ray.envelope_area_size = cut_to_file(song, kAreasStart + voice_size, envelope_size);

    uint32_t start = kAreasStart + voice_size + envelope_size;
    for (uint32_t offset : kOtherAreaSizes) start += file_word(song, offset);

    ctx.table->filter_enabled = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = file_word(song, kTrackLengths + 2 * i);
        if (ctx.rendering) say("Track%d：%ldバイト\n", static_cast<int>(i), static_cast<long>(length));

        // Cut at the file's end; a track that starts beyond it has no bytes.
        const uint32_t cut = cut_to_file(song, start, length);
        tracks.cursor[i] = start < song.size ? start : song.size;
        tracks.remaining[i] = cut;
        tracks.total_remaining += cut;
        tracks.pending_delta[i] = 0;

        ChannelState& ch = ctx.table->channels[i];
        ch.volume = 127;
        ch.expression = 127;
        ch.synth_kind = file_byte(song, start + 9) == kSsgTrackMark ? SynthKind::Ssg : SynthKind::Fm;
        ch.polyphonic = 0;
        ch.resonance = 127;
        ch.program = file_byte(song, start + 1);
        ctx.ray.track_volume[i] = file_byte(song, start);

        // A track of 10 bytes or fewer is read from its first byte, header included.
        if (length > kTrackHeader) skip_track_bytes(tracks, static_cast<int>(i), kTrackHeader);

        start += length;
    }
    return true;
}

void ray_command(SongContext& ctx, int t) {
    TrackTable& tracks = ctx.tracks;
    if (tracks.remaining[t] == 0 || tracks.cursor[t] == kNoCursor) return;

    const uint8_t c = take_track_byte(tracks, ctx.song, t);
    ChannelState& ch = ctx.table->channels[t];

    if (c <= kHighestNote) {
        note_on(ctx, t, c);
        const uint32_t wait = read_wait(ctx, t);
        tracks.pending_delta[t] = wait;
        add_delta_sum(ctx, t, wait);
        return;
    }
    switch (c) {
        case kRest:
        case kTie: {
            const uint32_t value = read_wait(ctx, t);
            tracks.pending_delta[t] += value;
            add_delta_sum(ctx, t, value);
            return;
        }
        case kKeyOff: {
            dispatch_note(static_cast<uint8_t>(t), ctx.ray.last_note[t], 0, 0, nullptr, nullptr, *ctx.table, *ctx.nes,
                          *ctx.fm);
            const uint32_t wait = read_wait(ctx, t);
            tracks.pending_delta[t] = wait;
            add_delta_sum(ctx, t, wait);
            return;
        }
        case 129:
        case 130:
            // Direct register writes are reported, not carried out.
            say("Yコマンド(レジスタ直接制御) %X, %X\n", c, next_byte(ctx, t));
            return;
        case 131:
        case 136:
        case 139:
        case 142:
            skip_track_bytes(tracks, t, 1);
            return;
        case 133:
        case 134:
            ch.program = next_byte(ctx, t);
            return;
        case 135:
            ctx.ray.track_volume[t] = next_byte(ctx, t);
            return;
        case 137: {
            // Kept in 16 bits: detunes below -81 wrap.
            const int32_t d = static_cast<int8_t>(next_byte(ctx, t));
            ch.pitch_bend = static_cast<uint16_t>(static_cast<uint32_t>(d * 100 + 8192));
            return;
        }
        case 140:
            skip_track_bytes(tracks, t, 3);
            return;
        case 141: {
            skip_track_bytes(tracks, t, 2);
            const uint32_t pairs = next_byte(ctx, t);
            skip_track_bytes(tracks, t, 2 * pairs + 1);
            return;
        }
        case 143:
            ch.pan = static_cast<uint8_t>(next_byte(ctx, t) >> 1);
            return;
        case kEndOfTrack:
            // Bytes after the end command leave the song's count with it.
            end_track(tracks, t);
            return;
        default:
            // 97..126, 132 and 144..254.
            print_undefined(c, next_byte(ctx, t));
            return;
    }
}

void apply_ray_voice(SongContext& ctx, uint8_t voice_number, uint8_t slot, uint8_t track_volume) {
    FmApu& fm = *ctx.fm;
    const uint32_t records = ctx.ray.voice_area_size / sizeof(RayVoiceRecord);
    for (uint32_t r = 0; r < records; ++r) {
        RayVoiceRecord rec;
        std::memcpy(&rec, ctx.song.data + ctx.ray.voice_area_pos + r * sizeof(RayVoiceRecord), sizeof rec);
        if (rec.voice_number != voice_number) continue;

        fm_set_algorithm(fm, slot, rec.algorithm_feedback & 7, (rec.algorithm_feedback >> 3) & 7);
        FmVoice& voice = fm.fm_voices[slot];
        for (uint8_t k = 0; k < 4; ++k) {
            int32_t level = rec.output_level[k];
            if (voice.voice_status & carrier_bit(k)) {
                level = level + track_volume - 127;
                if (level < 0) level = 0;
            }
            FmPatchOperator op{};
            op.AR = static_cast<uint8_t>(31 - rec.attack[k]);
            op.DR = static_cast<uint8_t>(31 - rec.decay[k]);
            op.SR = static_cast<uint8_t>(31 - rec.sustain_rate[k]);
            op.RR = static_cast<uint8_t>(15 - rec.release[k]);
            op.SL = static_cast<uint8_t>(15 - rec.sustain_level[k]);
            op.TL = static_cast<uint8_t>(127 - level);
            op.KS = rec.key_scale[k];
            op.MUL = rec.multiple[k];
            op.DT1 = rec.detune[k];
            op.DT2 = 0;   // the record has no coarse detune
            op.AM = rec.am_on[k];
            fm_setup_operator(fm, slot, k, op);
        }

        // The block's LFO rate is shared: the last record applied sets it for every voice.
        fm_apply_lfo(fm, slot, static_cast<uint16_t>(rec.lfo_frequency[0] | rec.lfo_frequency[1] << 8), rec.pms, rec.ams);
    }
}
