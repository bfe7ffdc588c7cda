// RAY songs: the header and track set-up, the command interpreter, and the
// song's own FM voice records and SSG envelope records.
//
// Every position and length comes from the file, and every byte is read
// through a cursor: header fields past the end of the file read as 0;
// tracks and areas are cut at the file's end; a command whose bytes run past
// its track's end reads the missing bytes as 0.
#include "song/ray.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/common.h"
#include "core/console.h"
#include "midi/dispatch.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"
#include "opna/fm_lfo.h"
#include "opna/ssg_envelope.h"

namespace {

constexpr uint32_t kTrackLengths = 11;    // 2 bytes per track
constexpr uint32_t kVoiceAreaSize = 41;
constexpr uint32_t kEnvelopeAreaSize = 43;
constexpr uint32_t kOtherAreaSizes[6] = {47, 49, 51, 53, 55, 57};
constexpr uint32_t kAreasStart = 63;
constexpr uint32_t kTrackHeader = 10;
constexpr uint8_t kSsgTrackMark = 0xFF;   // track header byte 9

// Command bytes of a RAY track, with the operands that follow them.
constexpr uint8_t kHighestNote = 96;           // 0..96: note on, then a wait
constexpr uint8_t kFirstUndefined = 97;        // 97..126: undefined, one operand, reported
constexpr uint8_t kLastUndefined = 126;
constexpr uint8_t kRest = 127;                 // a wait, added to the pending one
constexpr uint8_t kKeyOff = 128;               // key off of the track's last note, then a wait
constexpr uint8_t kRegisterWrite = 129;        // Y command: one operand, reported, the write not carried out
constexpr uint8_t kRegisterWrite2 = 130;       // the same, second form
constexpr uint8_t kSkippedOne = 131;           // one operand, skipped
constexpr uint8_t kUndefined132 = 132;         // undefined, one operand, reported
constexpr uint8_t kVoiceNumber = 133;          // one operand: the channel's voice number
constexpr uint8_t kVoiceNumber2 = 134;         // the same, second form
constexpr uint8_t kTrackVolume = 135;          // one operand: the track's volume
constexpr uint8_t kSkippedOne2 = 136;          // one operand, skipped
constexpr uint8_t kDetune = 137;               // one signed operand d: pitch bend 8192 + 100 d
constexpr uint8_t kTie = 138;                  // a wait, added to the pending one
constexpr uint8_t kSkippedOne3 = 139;          // one operand, skipped
constexpr uint8_t kSkippedThree = 140;         // three operands, skipped
constexpr uint8_t kSkippedList = 141;          // two bytes, a count n, n pairs and one byte, skipped
constexpr uint8_t kSkippedOne4 = 142;          // one operand, skipped
constexpr uint8_t kPan = 143;                  // one operand: pan, halved
constexpr uint8_t kFirstUndefinedHigh = 144;   // 144..254: undefined, one operand, reported
constexpr uint8_t kLastUndefinedHigh = 254;
constexpr uint8_t kEndOfTrack = 255;           // no operand: the track ends

constexpr bool is_undefined_command(uint32_t c) {
    return (c >= kFirstUndefined && c <= kLastUndefined) || c == kUndefined132 ||
           (c >= kFirstUndefinedHigh && c <= kLastUndefinedHigh);
}

// Every byte is a note, a command handled by name in ray_command, or undefined.
constexpr bool every_command_byte_is_named() {
    constexpr uint8_t kNamed[] = {kRest,        kKeyOff,      kRegisterWrite, kRegisterWrite2, kSkippedOne,
                                  kVoiceNumber, kVoiceNumber2, kTrackVolume,   kSkippedOne2,    kDetune,
                                  kTie,         kSkippedOne3, kSkippedThree,  kSkippedList,    kSkippedOne4,
                                  kPan,         kEndOfTrack};
    for (uint32_t c = 0; c < 256; ++c) {
        int kinds = (c <= kHighestNote) + is_undefined_command(c);
        for (uint8_t named : kNamed) kinds += named == c;
        if (kinds != 1) return false;
    }
    return true;
}
static_assert(every_command_byte_is_named());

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
static_assert(sizeof(RayVoiceRecord) == kRayVoiceRecordSize);

// Tone only, no noise, no hardware envelope, no software steps.
constexpr uint8_t kDefaultEnvelopeBytes[kSsgStepsOffset + 1] = {0, 0, 0, 0, 0, kSsgStepsEnd17};

constexpr uint8_t kWaitContinues = 0xFF;   // a wait byte worth 256, another byte follows

// A wait: 0xFF adds 256 and another byte follows; the last byte is added.
uint32_t read_wait(TrackReader& in) {
    uint32_t wait = 0;
    for (;;) {
        if (in.at_end()) return wait;
        const uint8_t b = in.take();
        if (b != kWaitContinues) return wait + b;
        wait += 256;
    }
}

void add_delta_sum(SongContext& ctx, int t, uint32_t value) {
    if (t < kRayTracks) ctx.tracks.ray_delta_sum[t] += value;
}

// An entry of the envelope area: the voice number byte, then the record
// (opna/ssg_envelope.h).
constexpr uint32_t kEnvelopeRecordStart = 1;
constexpr uint32_t kEnvelopeStepsStart = kEnvelopeRecordStart + kSsgStepsOffset;

// Indexes the SSG envelope area: for each voice number, the record the
// search for it finds. The search starts at the area's first byte; a byte
// equal to the voice number there is the record's voice number, and the
// record is the bytes after it; otherwise it moves on to the record's steps,
// then a step at a time while the byte does not end the steps, then past
// that byte, and ends at the area's end (which also ends an unterminated
// record). The positions it visits are the same
// whatever number is sought, so one walk finds the first match of every
// number, exactly where each separate search would stop.
void index_envelope_records(const ByteCursor& area, RayState& ray) {
    std::fill(std::begin(ray.envelope_record), std::end(ray.envelope_record), kNoRecord);
    const uint32_t size = area.left();
    uint32_t pos = 0;
    while (pos < size) {
        uint16_t& found = ray.envelope_record[area.peek(pos)];
        if (found == kNoRecord) found = static_cast<uint16_t>(pos);
        pos += kEnvelopeStepsStart;
        while (pos < size && !ends_ssg_steps(area.peek(pos))) pos += kSsgStepSize;
        pos += 1;
    }
}

// Indexes the voice area: the records of each voice number, chained in file order.
void index_voice_records(const ByteCursor& area, RayState& ray) {
    std::fill(std::begin(ray.first_voice_record), std::end(ray.first_voice_record), kNoRecord);
    const uint32_t records = area.left() / kRayVoiceRecordSize;
    for (uint32_t r = records; r-- > 0;) {
        const uint8_t voice_number = area.peek(r * kRayVoiceRecordSize);
        ray.next_voice_record[r] = ray.first_voice_record[voice_number];
        ray.first_voice_record[voice_number] = static_cast<uint16_t>(r);
    }
}

ByteCursor voice_area(const SongContext& ctx) { return ctx.song.window(ctx.ray.voice_area_pos, ctx.ray.voice_area_size); }
ByteCursor envelope_area(const SongContext& ctx) {
    return ctx.song.window(ctx.ray.envelope_area_pos, ctx.ray.envelope_area_size);
}

// The SSG envelope record of this voice number in the song's envelope area
// (from the index), or the built-in default. The record runs to the area's end.
SsgEnvelope find_ssg_envelope(const SongContext& ctx, uint8_t voice_number) {
    const uint16_t offset = ctx.ray.envelope_record[voice_number];
    if (offset == kNoRecord) return SsgEnvelope{ByteCursor::over(kDefaultEnvelopeBytes, sizeof kDefaultEnvelopeBytes)};
    const ByteCursor area = envelope_area(ctx);
    return SsgEnvelope{area.window(offset + kEnvelopeRecordStart, area.left())};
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
            dispatch_note({.channel = static_cast<uint8_t>(t), .note = note, .velocity = velocity, .fm_patch = &patch},
                          *ctx.table, *ctx.nes, *ctx.fm, ctx.fm_renderer);
        if (slot) apply_ray_voice(ctx, voice_number, *slot, velocity);
    } else {
        const SsgEnvelope record = find_ssg_envelope(ctx, voice_number);
        dispatch_note({.channel = static_cast<uint8_t>(t), .note = note, .velocity = velocity, .ssg_record = &record},
                      *ctx.table, *ctx.nes, *ctx.fm, ctx.fm_renderer);
    }
}

void print_undefined(Console& console, uint8_t c, uint8_t next) {
    say(console, "未解析のコマンド %02X, %02X\n", c, next);
}

}  // namespace

namespace {

// The declared track count: A + B, where "rin" takes an A of 3 or less as 7.
uint32_t ray_track_count(const ByteCursor& song) {
    uint32_t a = song.peek_u16le(3);
    const uint32_t b = song.peek_u16le(5);
    if (song.equals(0, "rin", 3) && a <= 3) a = 7;
    return a + b;
}

// Where the track data starts: after the voice, envelope and six further areas.
uint32_t ray_tracks_start(const ByteCursor& song) {
    uint32_t start = kAreasStart + song.peek_u16le(kVoiceAreaSize) + song.peek_u16le(kEnvelopeAreaSize);
    for (uint32_t offset : kOtherAreaSizes) start += song.peek_u16le(offset);
    return start;
}

// Byte 9 of the track header at `track_start` marks an SSG track.
bool ray_is_ssg_track(const ByteCursor& song, uint32_t track_start) { return song.peek(track_start + 9) == kSsgTrackMark; }

}  // namespace

bool is_ray_signature(const ByteCursor& song) {
    for (const char* sig : {"RAy", "Rin", "RiN", "rin"})
        if (song.equals(0, sig, 3)) return true;
    return false;
}

RayHeaderFacts ray_header_facts(const ByteCursor& song) {
    RayHeaderFacts facts;
    for (uint32_t i = 0; i < 3; ++i) facts.signature[i] = static_cast<char>(song.peek(i));
    facts.tracks = ray_track_count(song);
    facts.voice_records = song.window(kAreasStart, song.peek_u16le(kVoiceAreaSize)).left() / kRayVoiceRecordSize;
    facts.envelope_bytes = song.peek_u16le(kEnvelopeAreaSize);
    uint32_t start = ray_tracks_start(song);
    for (uint32_t i = 0; i < facts.tracks && i < static_cast<uint32_t>(kRayTracks); ++i) {
        ++(ray_is_ssg_track(song, start) ? facts.ssg_tracks : facts.fm_tracks);
        start += song.peek_u16le(kTrackLengths + 2 * i);
    }
    return facts;
}

bool ray_load(SongContext& ctx) {
    const ByteCursor& song = ctx.song;
    TrackTable& tracks = ctx.tracks;

    const uint32_t count = ray_track_count(song);
    if (count > kRayTracks) {
        // The declared count, for the caller's refusal message.
        tracks.track_count = static_cast<uint16_t>(count < 0xFFFF ? count : 0xFFFF);
        return false;
    }

    tracks.format = SongFormat::Ray;
    tracks.track_count = static_cast<uint16_t>(count);
    ctx.ray = RayState{};

    const uint32_t voice_size = song.peek_u16le(kVoiceAreaSize);
    const uint32_t envelope_size = song.peek_u16le(kEnvelopeAreaSize);
    // The areas as far as they lie inside the file.
    ctx.ray.voice_area_pos = kAreasStart;
    ctx.ray.voice_area_size = song.window(kAreasStart, voice_size).left();
    ctx.ray.envelope_area_pos = kAreasStart + voice_size;
    ctx.ray.envelope_area_size = song.window(kAreasStart + voice_size, envelope_size).left();

    index_voice_records(voice_area(ctx), ctx.ray);
    index_envelope_records(envelope_area(ctx), ctx.ray);

    uint32_t start = ray_tracks_start(song);

    ctx.table->filter_enabled = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = song.peek_u16le(kTrackLengths + 2 * i);
        if (ctx.rendering) say(*ctx.console, "Track%d：%ldバイト\n", static_cast<int>(i), static_cast<long>(length));

        // Cut at the file's end; a track that starts beyond it has no bytes.
        const ByteCursor track = song.window(start, length);
        tracks.cursor[i] = track.position();
        tracks.remaining[i] = track.left();
        tracks.total_remaining += track.left();
        tracks.pending_delta[i] = 0;

        ChannelState& ch = ctx.table->channels[i];
        ch.volume = 127;
        ch.expression = 127;
        // The header is read from the file as it stands, also where a
        // track shorter than its header leaves it to the bytes after it.
        ch.synth_kind = ray_is_ssg_track(song, start) ? SynthKind::Ssg : SynthKind::Fm;
        ch.polyphonic = 0;
        ch.resonance = 127;
        ch.program = song.peek(start + 1);
        ctx.ray.track_volume[i] = song.peek(start);

        // A track of 10 bytes or fewer is read from its first byte, header included.
        if (length > kTrackHeader) TrackReader(tracks, song, static_cast<int>(i)).skip(kTrackHeader);

        start += length;
    }
    return true;
}

void ray_command(SongContext& ctx, int t) {
    TrackTable& tracks = ctx.tracks;
    TrackReader in(tracks, ctx.song, t);
    if (in.at_end()) return;

    const uint8_t c = in.take();
    ChannelState& ch = ctx.table->channels[t];

    if (c <= kHighestNote) {
        note_on(ctx, t, c);
        const uint32_t wait = read_wait(in);
        tracks.pending_delta[t] = wait;
        add_delta_sum(ctx, t, wait);
        return;
    }
    switch (c) {
        case kRest:
        case kTie: {
            const uint32_t value = read_wait(in);
            tracks.pending_delta[t] += value;
            add_delta_sum(ctx, t, value);
            return;
        }
        case kKeyOff: {
            dispatch_note({.channel = static_cast<uint8_t>(t), .note = ctx.ray.last_note[t], .velocity = 0}, *ctx.table,
                          *ctx.nes, *ctx.fm, ctx.fm_renderer);
            const uint32_t wait = read_wait(in);
            tracks.pending_delta[t] = wait;
            add_delta_sum(ctx, t, wait);
            return;
        }
        case kRegisterWrite:
        case kRegisterWrite2:
            // Direct register writes are reported, not carried out.
            say(*ctx.console, "Yコマンド(レジスタ直接制御) %X, %X\n", c, in.take());
            return;
        case kSkippedOne:
        case kSkippedOne2:
        case kSkippedOne3:
        case kSkippedOne4:
            in.skip(1);
            return;
        case kVoiceNumber:
        case kVoiceNumber2:
            ch.program = in.take();
            return;
        case kTrackVolume:
            ctx.ray.track_volume[t] = in.take();
            return;
        case kDetune: {
            // Kept in 16 bits: detunes below -81 wrap.
            const int32_t d = static_cast<int8_t>(in.take());
            ch.pitch_bend = static_cast<uint16_t>(static_cast<uint32_t>(d * 100 + 8192));
            return;
        }
        case kSkippedThree:
            in.skip(3);
            return;
        case kSkippedList: {
            in.skip(2);
            const uint32_t pairs = in.take();
            in.skip(2 * pairs + 1);
            return;
        }
        case kPan:
            ch.pan = static_cast<uint8_t>(in.take() >> 1);
            return;
        case kEndOfTrack:
            // Bytes after the end command leave the song's count with it.
            in.end_track();
            return;
        default:
            // is_undefined_command(c): every other byte is named above.
            print_undefined(*ctx.console, c, in.take());
            return;
    }
}

void apply_ray_voice(SongContext& ctx, uint8_t voice_number, uint8_t slot, uint8_t track_volume) {
    FmApu& fm = *ctx.fm;
    const ByteCursor area = voice_area(ctx);
    // Every record of the number, in file order (the index's chain).
    for (uint16_t r = ctx.ray.first_voice_record[voice_number]; r != kNoRecord; r = ctx.ray.next_voice_record[r]) {
        RayVoiceRecord rec;
        std::memcpy(&rec, area.window(r * sizeof(RayVoiceRecord), sizeof rec).contiguous(sizeof rec), sizeof rec);

        fm_set_algorithm(fm, ctx.fm_renderer, slot, rec.algorithm_feedback & 7, (rec.algorithm_feedback >> 3) & 7);
        const FmVoice& voice = fm.fm_voices[slot];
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
            fm_setup_operator(fm, ctx.fm_renderer, slot, k, op);
        }

        // The LFO rate is shared: the last record applied sets it for every voice.
        fm_apply_lfo(fm, ctx.fm_renderer, slot, static_cast<uint16_t>(rec.lfo_frequency[0] | rec.lfo_frequency[1] << 8),
                     rec.pms, rec.ams);
    }
}
