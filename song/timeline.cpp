#include "song/timeline.h"

#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/settings.h"
#include "core/stop_flag.h"
#include "midi/channel_messages.h"
#include "midi/system_events.h"
#include "nes/render_nes.h"
#include "opna/fm_note_log.h"
#include "opna/fm_renderer.h"
#include "opna/render_fm.h"
#include "song/ray.h"
#include "song/render_song.h"

uint32_t read_vlq(TrackReader& in) {
    uint32_t value = 0;
    while (!in.at_end()) {
        const uint8_t b = in.take();
        value = (value << 7) | (b & 0x7Fu);
        if ((b & 0x80) == 0) break;
    }
    return value;
}

int choose_next_track(const TrackTable& tracks) {
    int chosen = -1;
    for (int t = 0; t < tracks.track_count; ++t) {
        if (tracks.remaining[t] == 0) continue;
        if (chosen < 0 || tracks.pending_delta[t] < tracks.pending_delta[chosen]) chosen = t;
    }
    return chosen;
}

uint32_t smf_chunk_frames(uint32_t tempo, uint32_t d, uint16_t division, uint32_t rate) {
    // Each chunk is truncated by itself; the fraction is lost, never carried.
    // A non-finite quotient (division 0) truncates to 0 frames.
    const double frames = static_cast<double>(tempo) * d / division / (1000000.0 / rate);
    return trunc_u32(frames);
}

uint32_t ray_chunk_frames(uint32_t rate, uint32_t d) { return trunc_u32(static_cast<double>(rate) * d / 100); }

namespace {

// Writes v in decimal as "%ld" does; returns the characters written.
int put_decimal(char* out, int32_t v) {
    char digits[10];
    uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int n = 0;
    if (v < 0) out[n++] = '-';
    while (k > 0) out[n++] = digits[--k];
    return n;
}

}  // namespace

void print_progress(Console& console, ProgressDigits& d, const TrackTable& tracks) {
    char text[600];
    int length = 0;
    text[length++] = '\r';
    for (int t = 0; t < tracks.track_count; ++t) {
        if (d.length[t] == 0 || d.count[t] != tracks.remaining[t]) {
            d.count[t] = tracks.remaining[t];
            // Printed as the signed 32-bit count it is held in.
            d.length[t] = static_cast<uint8_t>(put_decimal(d.text[t], static_cast<int32_t>(tracks.remaining[t])));
        }
        const int n = (t == 0 ? 0 : 1) + d.length[t];
        if (length - 1 + n >= 512) return;
        if (t != 0) text[length++] = ',';
        std::memcpy(text + length, d.text[t], d.length[t]);
        length += d.length[t];
    }
    say_bytes(console, text, static_cast<size_t>(length));
    say_bytes(console, " ", 1);
}

const char* module_mode_name(ModuleMode mode) {
    switch (mode) {
    case ModuleMode::GM: return "GM";
    case ModuleMode::GM2: return "GM2";
    case ModuleMode::XG: return "XG";
    case ModuleMode::GS: return "GS";
    default: return "unknown";
    }
}

namespace {

void print_voice_peaks(const SongContext& ctx) {
    Console& console = *ctx.console;
    say(console, "同時発音数：NES PSG=%d音, TRIANGLE=%d音, NOISE=%d音\n", ctx.nes->pulse_peak, ctx.nes->triangle_peak,
        ctx.nes->noise_peak);
    say(console, "　　　　　　OPNA FM=%d音, SSG=%d音\n", ctx.fm->fm_peak, ctx.fm->ssg_peak);
}

// Begins a chunk of f frames, followed by stage `after`. The counting pass
// counts it at once; the rendering pass renders it block by block in the
// Chunk stage, unless the output area cannot take it: the song stops there.
void begin_chunk(SongContext& ctx, uint32_t f, TimelineStage after) {
    TimelineCursor& c = ctx.cursor;
    if (!ctx.rendering) {
        if (stop_requested(ctx.stop, ctx.frames_wide)) {
            ctx.interrupted = true;
            c.stage = TimelineStage::Done;
            return;
        }
        if (ctx.fm->note_log != nullptr) note_log_advance(*ctx.fm, *ctx.fm->note_log, f);
        ctx.frames_total += f;
        ctx.frames_wide += f;
        c.stage = after;
        return;
    }
    if (f > ctx.capacity_left) {
        say(*ctx.console, "ファイルサイズが大きくなりすぎましたので途中で停止しました。\n");
        if (ctx.tracks.format == SongFormat::Ray) {
            print_voice_peaks(ctx);
        } else {
            say(*ctx.console, "最大同時発音数は%d(NES=%d,FM=%d)でした。\n", ctx.nes->pulse_peak + ctx.fm->fm_peak,
                ctx.nes->pulse_peak, ctx.fm->fm_peak);
        }
        c.stage = TimelineStage::Done;
        return;
    }
    c.chunk_left = f;
    c.after = after;
    c.stage = TimelineStage::Chunk;
}

// Renders the chunk's next block. The chunk is rendered in blocks, NES then
// FM for each: the two renderers touch disjoint channels and voices, so the
// bytes are those of one call each, while the preview sees progress and an
// interruption stops promptly. A chunk of 0 frames still calls both
// renderers. Returns the block's frames.
uint32_t render_block(SongContext& ctx) {
    TimelineCursor& c = ctx.cursor;
    if (stop_requested(ctx.stop, ctx.frames_wide)) {
        ctx.interrupted = true;
        c.stage = TimelineStage::Done;
        return 0;
    }
    const uint32_t n = c.chunk_left < kBlockFrames ? c.chunk_left : kBlockFrames;
    std::memset(static_cast<void*>(ctx.output_position), 0, sizeof(StereoFrame) * n);
    render_nes(*ctx.nes, n, ctx.output_position, *ctx.table, ctx.pool, ctx.mix_scratch);
    render_fm(*ctx.fm, *ctx.fm_renderer, n, ctx.output_position, *ctx.table, ctx.pool);
    ctx.output_position += n;
    ctx.capacity_left -= n;
    ctx.frames_total += n;
    ctx.frames_wide += n;
    c.chunk_left -= n;
    if (ctx.published != nullptr) ctx.published->store(ctx.frames_total, std::memory_order_release);
    if (c.chunk_left == 0) c.stage = c.after;
    return n;
}

// True when no voice of any kind is sounding (FM records brought up to date
// first) and the last `frames` frames written are silent.
bool song_has_ended(SongContext& ctx, uint32_t frames) {
    const NesApu& nes = *ctx.nes;
    for (const PulseVoice& v : nes.pulse)
        if (v.tag != 0) return false;
    for (const NoiseVoice& v : nes.noise)
        if (v.tag != 0) return false;
    if (nes.triangle.tag != 0) return false;
    fm_sync_voices(*ctx.fm, *ctx.fm_renderer);
    for (const FmVoice& v : ctx.fm->fm_voices)
        if (v.tag != 0) return false;
    for (const SsgVoice& v : ctx.fm->ssg_voices)
        if (v.tag != 0) return false;
    const StereoFrame* written = ctx.output_position - frames;
    for (uint32_t i = 0; i < frames; ++i)
        if (written[i].left != 0 || written[i].right != 0) return false;
    return true;
}

// The tail after the last event: one chunk, or with tail "auto" in the
// rendering pass one chunk per block, ended early once the song has ended
// (see song_has_ended); the counting pass counts all of it.
void begin_tail(SongContext& ctx) {
    TimelineCursor& c = ctx.cursor;
    const uint32_t tail = ctx.settings->tail_frames;
    if (tail == 0) {
        c.stage = TimelineStage::Finish;
    } else if (!ctx.rendering || !ctx.settings->tail_until_silent) {
        begin_chunk(ctx, tail, TimelineStage::Finish);
    } else {
        c.tail_left = tail;
        c.stage = TimelineStage::TailBlock;
    }
}

// Hands a system exclusive or meta event to the decoder. `at_status` reads
// the track from the event's status byte; the event runs over `skip` bytes
// after it (the meta type), its length and its body, cut at the end of the
// track. The track itself does not move.
void decode_system_event(SongContext& ctx, const ByteCursor& at_status, uint32_t skip) {
    ByteCursor look = at_status;
    look.skip(1 + static_cast<uint64_t>(skip));
    uint64_t size = 1 + static_cast<uint64_t>(skip);
    uint32_t body = 0;
    while (!look.at_end()) {
        const uint8_t b = look.take();
        body = (body << 7) | (b & 0x7Fu);
        ++size;
        if ((b & 0x80) == 0) break;
    }
    size += body;
    interpret_system_event(*ctx.table, at_status.window(0, size));
}

// Reads and handles one SMF event of the track.
void smf_event(SongContext& ctx, TrackReader& in, int t) {
    TrackTable& tracks = ctx.tracks;
    const ByteCursor at_status = in.bytes();
    // A data byte is left in place and read under the running status.
    uint8_t status = in.peek();
    if (status < 0x80) {
        status = tracks.running_status[t];
    } else {
        in.skip(1);
        if (status < 0xF0) tracks.running_status[t] = status;
    }

    if (status >= 0x80 && status <= 0xEF) {
        const uint32_t needed = channel_message_length(status);
        const uint8_t* data = in.bytes().contiguous(needed);
        if (data == nullptr) {
            // A message cut short by the end of its track is dropped.
            in.skip(needed);
            return;
        }
        in.skip(handle_channel_message(*ctx.table, *ctx.nes, *ctx.fm, ctx.fm_renderer, status, data));
    } else if (status == 0xF0 || status == 0xF7) {
        if (ctx.rendering) decode_system_event(ctx, at_status, 0);
        in.skip(read_vlq(in));
    } else if (status == 0xFF) {
        if (ctx.rendering) decode_system_event(ctx, at_status, 1);
        if (in.at_end()) return;
        const uint8_t type = in.take();
        const uint32_t length = read_vlq(in);
        if (type == 0x51) {
            uint32_t tempo = 0;
            for (uint32_t i = 0; i < length && !in.at_end(); ++i) tempo = (tempo << 8) + in.take();
            tracks.tempo = tempo;
        } else {
            in.skip(length);
        }
    }
    // 0xF1-0xF6, 0xF8-0xFE: nothing more is read. Status 0 (a data byte before
    // any channel status): nothing is consumed; the byte starts the next delta.
}

// The SMF loop's head: the chunk up to the next event, which follows it.
void smf_next(SongContext& ctx) {
    TrackTable& tracks = ctx.tracks;
    TimelineCursor& c = ctx.cursor;
    if (tracks.total_remaining == 0 || c.current < 0) {
        c.stage = TimelineStage::EventsDone;
        return;
    }
    if (ctx.rendering && ctx.settings->progress_line) print_progress(*ctx.console, ctx.progress, tracks);
    for (int t = 0; t < tracks.track_count; ++t)
        if (tracks.remaining[t] != 0) tracks.pending_delta[t] -= c.delta;
    begin_chunk(ctx, smf_chunk_frames(tracks.tempo, c.delta, tracks.division, ctx.rate), TimelineStage::SmfEvent);
}

// The event after an SMF chunk, and the delta of the one after it.
void smf_after_chunk(SongContext& ctx) {
    TrackTable& tracks = ctx.tracks;
    TimelineCursor& c = ctx.cursor;
    TrackReader in(tracks, ctx.song, c.current);
    smf_event(ctx, in, c.current);
    if (!in.at_end()) tracks.pending_delta[c.current] = read_vlq(in);
    c.current = choose_next_track(tracks);
    c.delta = c.current >= 0 ? tracks.pending_delta[c.current] : 0;
}

// The RAY loop's head: the next command, then the chunk up to the one after.
void ray_next(SongContext& ctx) {
    TrackTable& tracks = ctx.tracks;
    TimelineCursor& c = ctx.cursor;
    if (tracks.total_remaining != 0 && (c.current < 0 || tracks.remaining[c.current] == 0))
        c.current = choose_next_track(tracks);
    if (tracks.total_remaining == 0 || c.current < 0) {
        c.stage = TimelineStage::EventsDone;
        return;
    }
    if (ctx.rendering && ctx.settings->progress_line) print_progress(*ctx.console, ctx.progress, tracks);
    ray_command(ctx, c.current);
    c.current = choose_next_track(tracks);
    c.delta = c.current >= 0 ? tracks.pending_delta[c.current] : 0;
    begin_chunk(ctx, ray_chunk_frames(ctx.rate, c.delta), TimelineStage::RayDeltas);
}

const char* default_synth_name(SynthKind synth);

// Every track has ended: the polyphony chooses the synthesizer.
void events_done(SongContext& ctx) {
    const uint32_t peak_sum = static_cast<uint32_t>(ctx.fm->fm_peak) + ctx.nes->pulse_peak;
    ctx.chosen_synth = peak_sum > ctx.settings->FORCE_NES ? SynthKind::Fm : SynthKind::NesPulse;
    if (ctx.frames_total == 0) say(*ctx.console, "デフォルト音源=%s\n", default_synth_name(ctx.default_synth));
    begin_tail(ctx);
}

// The rendering pass's closing lines.
void finish(SongContext& ctx) {
    ctx.cursor.stage = TimelineStage::Done;
    if (!ctx.rendering) return;
    TrackTable& tracks = ctx.tracks;
    Console& console = *ctx.console;
    if (ctx.settings->progress_line) print_progress(console, ctx.progress, tracks);
    say_bytes(console, "\n\r", 2);
    say(console, "トラック毎の未デコードバイト数：");
    for (int t = 0; t < tracks.track_count; ++t) say(console, "%d ", static_cast<int32_t>(tracks.remaining[t]));
    say_bytes(console, "\n", 1);
    if (tracks.format == SongFormat::Ray) {
        say(console, "\nRAY delta:");
        for (uint32_t sum : tracks.ray_delta_sum) say(console, "%d ", static_cast<int32_t>(sum));
        say_bytes(console, "\n", 1);
    }
    say(console, "最終音源処理モード：%s\n", module_mode_name(ctx.table->module_mode));
    print_voice_peaks(ctx);
}

const char* default_synth_name(SynthKind synth) {
    return synth == SynthKind::Fm ? "FM" : synth == SynthKind::NesPulse ? "NES" : "unknown";
}

}  // namespace

void timeline_begin(SongContext& ctx, int current_track) {
    TimelineCursor& c = ctx.cursor;
    c = TimelineCursor{};
    c.current = current_track;
    if (ctx.tracks.format == SongFormat::Ray) {
        c.stage = TimelineStage::RayNext;
    } else {
        c.stage = TimelineStage::SmfNext;
        c.delta = current_track >= 0 ? ctx.tracks.pending_delta[current_track] : 0;
    }
}

uint32_t timeline_step(SongContext& ctx) {
    TimelineCursor& c = ctx.cursor;
    TrackTable& tracks = ctx.tracks;
    for (;;) {
        switch (c.stage) {
        case TimelineStage::SmfNext: smf_next(ctx); break;
        case TimelineStage::SmfEvent:
            smf_after_chunk(ctx);
            c.stage = TimelineStage::SmfNext;
            break;
        case TimelineStage::RayNext: ray_next(ctx); break;
        case TimelineStage::RayDeltas:
            for (int t = 0; t < tracks.track_count; ++t)
                if (tracks.remaining[t] != 0) tracks.pending_delta[t] -= c.delta;
            c.stage = TimelineStage::RayNext;
            break;
        case TimelineStage::EventsDone: events_done(ctx); break;
        case TimelineStage::TailBlock: {
            const uint32_t n = c.tail_left < kBlockFrames ? c.tail_left : kBlockFrames;
            begin_chunk(ctx, n, TimelineStage::TailBlock);
            break;
        }
        case TimelineStage::Chunk: {
            const uint32_t n = render_block(ctx);
            // A block of the tail "auto" is a chunk of its own, checked as it ends.
            if (c.stage == TimelineStage::TailBlock) {
                c.tail_left -= n;
                if (song_has_ended(ctx, n) || c.tail_left == 0) c.stage = TimelineStage::Finish;
            }
            if (n != 0 || c.stage == TimelineStage::Done) return n;
            break;
        }
        case TimelineStage::Finish: finish(ctx); return 0;
        case TimelineStage::Done: return 0;
        }
    }
}

void run_timeline(SongContext& ctx, int current_track) {
    timeline_begin(ctx, current_track);
    while (ctx.cursor.stage != TimelineStage::Done) timeline_step(ctx);
}
