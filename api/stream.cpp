// melkora_stream: a song rendered as it is read, in blocks of the caller's
// size, with seeking.
//
// The stream owns a rendering pass in steps (SongRun, song/render_song.h):
// each step renders the block the one-shot render renders next, into the
// stream's block, from which reads copy. Snapshots of the pass's state are
// taken every `interval` frames (at block ends) as the pass first gets there:
// a seek restores the last one at or before its frame and renders on from
// there, at most an interval and a block. Their memory has a budget: once it
// is spent, every other snapshot goes and the interval doubles, so the
// stream's memory does not grow with the song.
//
// With normalisation on, the stream first renders the whole song without
// keeping its frames (the level pass): the peak gives the factor, and the
// pass takes the snapshots. Reads then scale each frame by that factor and
// the gain, the arithmetic of api/normalise.cpp.
//
// A restore pauses the renderer's render-ahead; reading on takes it up again
// from the frame reached (song_run_render_ahead), so the reading after the
// level pass renders notes ahead as the level pass did, while a seek renders
// on to its frame without handing out notes it may leave at once.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/melkora.h"
#include "api/normalise.h"
#include "api/records.h"
#include "core/worker_pool.h"
#include "song/render_song.h"

namespace {

constexpr int kArgument = MELKORA_ERROR_ARGUMENT;
constexpr int kNoMemory = MELKORA_ERROR_NO_MEMORY;
constexpr int kRefused = MELKORA_ERROR_SONG_REFUSED;
constexpr int kCancelled = MELKORA_ERROR_CANCELLED;

// A stream's memory. The snapshots' packed words together stay below the
// first budget. The FM stretch cache gets the one-shot render's budget in a
// song of up to kLongSongSeconds, so that such a stream renders as fast as
// the one-shot render, and the second budget in a longer one, which keeps an
// hour-long song's stream below 64 MB: its voices then render more of their
// stretches live (the same bytes, slower).
constexpr uint64_t kSnapshotBudgetBytes = 10ull << 20;
constexpr uint64_t kLongSongSeconds = 600;
constexpr uint64_t kLongSongFmCacheBytes = 34ull << 20;

}  // namespace

struct melkora_stream {
    std::vector<uint8_t> bytes;      // the song's bytes, when opened from memory
    melkora_render* render = nullptr;   // the settings, the counting pass, the song's information
    RunSettings run;                 // the rendering pass's settings
    Console quiet;                   // the rendering pass's console: discarded
    StopFlag stop;
    Callbacks callbacks;             // the settings' ones until melkora_stream_set_* replaces them
    bool levelling = false;          // the level pass is under way (progress is reported)
    uint64_t reported = 0;           // frames last reported to the progress callback

    SongRun* song = nullptr;         // the rendering pass, once started
    bool song_stopped = false;       // stopped part way: restored before it goes on
    StereoFrame block[kBlockFrames];   // the pass's last block
    uint32_t block_frames = 0;       // frames in `block`: the pass's frames before its end
    uint32_t block_read = 0;         // frames of `block` read
    std::vector<SongSnapshot> snapshots;   // by frame, the first at 0
    uint64_t snapshot_bytes = 0;
    uint64_t interval = 0;           // frames from one snapshot to the next, at least

    bool normalise = true;
    double gain_db = 0;
    bool levelled = false;           // the level pass has found the factor
    int32_t factor = 0;              // the normalisation's factor: applied when 1 or more
    uint64_t frames = 0;             // the counted frames, then the song's end once known
    bool end_known = false;
    SongOutcome ended;               // what the pass found, once it reached the end
    uint64_t position = 0;
    int status = MELKORA_OK;         // of the last call
    int broken = MELKORA_OK;         // a failure that ends the stream (of the opening)
    ReasonTexts error;

    melkora_stream() = default;
    melkora_stream(const melkora_stream&) = delete;
    melkora_stream& operator=(const melkora_stream&) = delete;
    ~melkora_stream() {
        song_run_close(song);
        melkora_render_free(render);
    }
};

namespace {

int stream_fail(melkora_stream& s, int status, const std::string& reason) {
    s.status = status;
    try {
        s.error = (s.render != nullptr ? s.render->name + ": " : std::string()) + reason;
    } catch (const std::bad_alloc&) {
    }
    return status;
}

// Polled by the rendering pass: the stream's cancel, then in the level pass its progress.
int ask_stream(void* user, uint64_t frames) {
    melkora_stream& s = *static_cast<melkora_stream*>(user);
    if (s.callbacks.cancel_asked()) return 1;
    if (s.levelling && s.callbacks.progress != nullptr && frames >= s.reported + kBlockFrames) {
        s.reported = frames;
        return s.callbacks.progress_stops(frames, s.render->counted.frames) ? 1 : 0;
    }
    return 0;
}

int opened(melkora_stream& s, int status) {
    s.status = s.broken = status;
    if (s.render == nullptr) return stream_fail(s, status, std::strerror(ENOMEM));
    if (status != MELKORA_OK) {
        s.status = status;
        try {
            s.error = melkora_render_error(s.render);
        } catch (const std::bad_alloc&) {
        }
        return status;
    }
    const melkora_settings& settings = s.render->settings;
    s.callbacks = settings.callbacks;
    s.normalise = settings.normalize;
    s.gain_db = settings.gain_db;
    s.run = s.render->run;
    s.run.progress_line = false;
    s.quiet.discard = true;
    s.stop.ask = ask_stream;
    s.stop.user = &s;
    s.frames = s.render->counted.frames;
    s.end_known = s.frames == 0;
    s.levelled = !s.normalise || s.frames == 0;
    // Half a second, and at least a block: a seek renders at most that and a
    // block, while the snapshots cost a few per cent of a sequential read. A
    // song on the NES voices alone (no FM voice in the counting pass, whose
    // voices the rendering pass plays) renders so fast that two seconds cost
    // a seek less than a snapshot costs the read.
    const SongOutcome& counted = s.render->counted;
    const bool nes_only = counted.format == SongFormat::Smf && counted.synth == SynthKind::NesPulse &&
                          counted.peaks.fm == 0 && counted.peaks.ssg == 0;
    s.interval = std::max<uint64_t>(static_cast<uint64_t>(s.run.SAMPLE_RATE) / 2, kBlockFrames) * (nes_only ? 4 : 1);
    return status;
}

uint64_t song_frames(const melkora_stream& s) { return s.song != nullptr ? song_run_frames(*s.song) : 0; }

// Keeps every other snapshot and doubles the interval, while they are over budget.
void thin_snapshots(melkora_stream& s) {
    while (s.snapshot_bytes > kSnapshotBudgetBytes && s.snapshots.size() > 2) {
        size_t kept = 0;
        s.snapshot_bytes = 0;
        for (size_t i = 0; i < s.snapshots.size(); i += 2) {
            s.snapshot_bytes += s.snapshots[i].packed.size() * 8;
            if (kept != i) s.snapshots[kept] = std::move(s.snapshots[i]);
            ++kept;
        }
        s.snapshots.resize(kept);
        s.interval *= 2;
    }
}

// A snapshot at the pass's frame, when it is an interval beyond the last one.
// One that cannot be had is left out: seeks then render further.
void maybe_snapshot(melkora_stream& s) {
    const uint64_t at = song_frames(s);
    if (at < s.snapshots.back().frame + s.interval) return;
    try {
        s.snapshots.emplace_back();
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!song_run_snapshot(*s.song, s.snapshots.back())) {
        s.snapshots.pop_back();
        return;
    }
    s.snapshot_bytes += s.snapshots.back().packed.size() * 8;
    thin_snapshots(s);
}

// Starts the rendering pass and takes its first snapshot.
int start_song(melkora_stream& s) {
    if (s.song != nullptr) return MELKORA_OK;
    const melkora_render& r = *s.render;
    SongPass pass;
    pass.song = r.source;
    if (!s.bytes.empty()) pass.song.bytes = s.bytes.data();
    pass.settings = &s.run;
    pass.default_synth = r.counted.synth;
    pass.capacity = r.counted.frames;
    pass.console = &s.quiet;
    pass.stop = &s.stop;
    pass.seat_per_call = true;
    const uint64_t long_song = kLongSongSeconds * static_cast<uint64_t>(s.run.SAMPLE_RATE);
    pass.fm_cache_bytes = r.counted.frames > long_song ? kLongSongFmCacheBytes : 0;   // 0: the one-shot's
    SongOutcome outcome;
    s.song = song_run_open(pass, outcome);
    if (s.song == nullptr) {
        const bool memory = outcome.failure == LoadFailure::AllocChannels || outcome.failure == LoadFailure::AllocNes ||
                            outcome.failure == LoadFailure::AllocFm;
        return stream_fail(s, memory ? kNoMemory : kRefused,
                           memory ? std::string(std::strerror(ENOMEM)) : load_failure_reason(outcome));
    }
    bool first = false;
    try {
        s.snapshots.assign(1, SongSnapshot{});
        first = song_run_snapshot(*s.song, s.snapshots[0]);
    } catch (const std::bad_alloc&) {
    }
    if (!first) {
        // Started again by the next call.
        song_run_close(s.song);
        s.song = nullptr;
        return stream_fail(s, kNoMemory, std::strerror(ENOMEM));
    }
    s.snapshot_bytes = s.snapshots[0].packed.size() * 8;
    s.block_frames = s.block_read = 0;
    return MELKORA_OK;
}

// Renders the pass's next block. At the song's end the end is known; a stop
// gives kCancelled (the pass is restored before it goes on).
int next_block(melkora_stream& s) {
    s.block_read = 0;
    s.block_frames = song_run_block(*s.song, s.block);
    if (s.block_frames != 0) {
        if (!s.snapshots.empty() && song_frames(s) > s.snapshots.back().frame) maybe_snapshot(s);
        return MELKORA_OK;
    }
    if (song_run_interrupted(*s.song)) {
        s.song_stopped = true;
        return stream_fail(s, kCancelled, "cancelled");
    }
    if (!s.end_known) s.ended = song_run_outcome(*s.song);
    s.frames = song_frames(s);
    s.end_known = true;
    return MELKORA_OK;
}

bool at_song_end(const melkora_stream& s) { return s.block_read == s.block_frames && song_run_ended(*s.song); }

// Puts the pass at the snapshot at or before `frame` (none when it is already
// between that snapshot and the frame), then renders on until the block
// holds the frame, or to the end.
int reach(melkora_stream& s, uint64_t frame) {
    const uint64_t now = song_frames(s);
    const uint64_t block_start = now - s.block_frames;
    if (!s.song_stopped && frame >= block_start && frame <= now) {
        s.block_read = static_cast<uint32_t>(frame - block_start);
        return MELKORA_OK;
    }
    auto after = std::upper_bound(s.snapshots.begin(), s.snapshots.end(), frame,
                                  [](uint64_t f, const SongSnapshot& snap) { return f < snap.frame; });
    const SongSnapshot& snap = *(after - 1);
    if (s.song_stopped || now > frame || now < snap.frame) {
        song_run_restore(*s.song, snap);
        s.song_stopped = false;
        s.block_frames = s.block_read = 0;
    }
    while (song_frames(s) < frame && !song_run_ended(*s.song)) {
        const int status = next_block(s);
        if (status != MELKORA_OK) return status;
    }
    const uint64_t end = song_frames(s);
    s.block_read = static_cast<uint32_t>(std::min(frame, end) - (end - s.block_frames));
    return MELKORA_OK;
}

// The level pass: the whole song rendered for its peak (and its snapshots).
int find_level(melkora_stream& s) {
    if (s.snapshots.size() > 1) s.snapshots.resize(1);
    // A pass not yet begun goes on as it is.
    if (song_frames(s) != 0 || s.song_stopped) song_run_restore(*s.song, s.snapshots[0]);
    song_run_render_ahead(*s.song);
    s.song_stopped = false;
    s.block_frames = s.block_read = 0;
    s.snapshot_bytes = s.snapshots[0].packed.size() * 8;
    int32_t peak = 0;
    s.levelling = true;
    s.reported = 0;
    int status = MELKORA_OK;
    while (status == MELKORA_OK && !song_run_ended(*s.song)) {
        status = next_block(s);
        peak = frames_peak(s.block, s.block_frames, peak);
    }
    s.levelling = false;
    if (status != MELKORA_OK) return status;
    if (s.callbacks.progress_stops(s.frames, s.render->counted.frames)) {
        s.song_stopped = true;
        return stream_fail(s, kCancelled, "cancelled");
    }
    s.factor = normalise_factor(peak);
    s.levelled = true;
    return reach(s, s.position);
}

// Ready to read: the pass started and, with normalisation on, the level found.
int ready(melkora_stream& s) {
    if (s.broken != MELKORA_OK) return s.status = s.broken;
    s.status = MELKORA_OK;
    if (s.render->counted.frames == 0) return MELKORA_OK;
    int status = start_song(s);
    if (status == MELKORA_OK && !s.levelled) status = find_level(s);
    if (status == MELKORA_OK && s.song_stopped) status = reach(s, s.position);
    return status;
}

// Copies n frames of the block to `out`, scaled as the one-shot render scales them.
void copy_frames(const melkora_stream& s, int16_t* out, uint32_t n) {
    const StereoFrame* from = s.block + s.block_read;
    StereoFrame* to = reinterpret_cast<StereoFrame*>(out);
    if (s.normalise && s.factor >= 1) {
        scale_frames(from, to, n, s.factor);
    } else {
        std::memcpy(static_cast<void*>(to), from, n * sizeof(StereoFrame));
    }
    if (s.gain_db != 0) apply_gain(to, n, s.gain_db);
}

int open_stream(melkora_stream** stream, melkora_stream** made) {
    if (stream == nullptr) return kArgument;
    *made = *stream = new (std::nothrow) melkora_stream;
    return *made == nullptr ? kNoMemory : MELKORA_OK;
}

}  // namespace

int melkora_stream_open_file(const char* path, const melkora_settings* settings, melkora_stream** stream) {
    melkora_stream* s = nullptr;
    const int made = open_stream(stream, &s);
    if (made != MELKORA_OK) return made;
    return opened(*s, melkora_render_open_file(path, settings, &s->render));
}

int melkora_stream_open_memory(const void* data, size_t size, const melkora_settings* settings,
                               melkora_stream** stream) {
    return melkora_stream_open_named_memory(data, size, "-", settings, stream);
}

int melkora_stream_open_named_memory(const void* data, size_t size, const char* name,
                                     const melkora_settings* settings, melkora_stream** stream) {
    melkora_stream* s = nullptr;
    const int made = open_stream(stream, &s);
    if (made != MELKORA_OK) return made;
    try {
        if (data != nullptr) s->bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    } catch (const std::bad_alloc&) {
        s->status = s->broken = kNoMemory;
        s->error = std::strerror(ENOMEM);
        return kNoMemory;
    }
    const void* bytes = data != nullptr ? static_cast<const void*>(s->bytes.data()) : nullptr;
    return opened(*s, melkora_render_open_named_memory(bytes, size, name, settings, &s->render));
}

int melkora_stream_prepare(melkora_stream* stream) {
    if (stream == nullptr) return kArgument;
    ScopedSeat seat(process_thread_budget());   // the pass's threads are counted against this call's
    return ready(*stream);
}

void melkora_stream_set_progress(melkora_stream* stream, int (*progress)(uint64_t done, uint64_t total, void* user),
                                 void* user) {
    if (stream == nullptr) return;
    stream->callbacks.progress = progress;
    stream->callbacks.progress_user = user;
}

void melkora_stream_set_cancel(melkora_stream* stream, int (*cancelled)(void* user), void* user) {
    if (stream == nullptr) return;
    stream->callbacks.cancelled = cancelled;
    stream->callbacks.cancel_user = user;
}

uint64_t melkora_stream_read(melkora_stream* stream, int16_t* out, uint64_t frames) {
    if (stream == nullptr) return 0;
    ScopedSeat seat(process_thread_budget());   // the pass's threads are counted against this call's
    melkora_stream& s = *stream;
    if (ready(s) != MELKORA_OK) return 0;
    if (out == nullptr && frames != 0) {
        stream_fail(s, kArgument, "no room for the frames");
        return 0;
    }
    // A seek's pass renders notes ahead again once read on from there.
    if (s.song != nullptr) song_run_render_ahead(*s.song);
    uint64_t got = 0;
    while (got < frames && s.song != nullptr) {
        if (s.block_read == s.block_frames) {
            if (at_song_end(s) || next_block(s) != MELKORA_OK) break;
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames - got, s.block_frames - s.block_read));
        copy_frames(s, out + 2 * got, n);
        s.block_read += n;
        got += n;
    }
    s.position += got;
    return got;
}

int melkora_stream_seek(melkora_stream* stream, uint64_t frame) {
    if (stream == nullptr) return kArgument;
    ScopedSeat seat(process_thread_budget());   // the pass's threads are counted against this call's
    melkora_stream& s = *stream;
    int status = ready(s);
    if (status != MELKORA_OK || s.song == nullptr) return status;
    if (s.end_known) frame = std::min(frame, s.frames);
    status = reach(s, frame);
    if (status == MELKORA_OK) s.position = std::min(frame, song_frames(s));
    return status;
}

uint64_t melkora_stream_position(const melkora_stream* stream) { return stream != nullptr ? stream->position : 0; }

uint64_t melkora_stream_frames(const melkora_stream* stream) { return stream != nullptr ? stream->frames : 0; }

uint32_t melkora_stream_rate(const melkora_stream* stream) {
    return stream != nullptr ? melkora_render_rate(stream->render) : 0;
}

int melkora_stream_info(const melkora_stream* stream, melkora_song_info* info) {
    if (stream == nullptr || info == nullptr) return kArgument;
    const int status = melkora_render_info(stream->render, info);
    // Once the stream has rendered to the end, what that pass found, as
    // melkora_render_info gives it after melkora_render_run.
    if (status == MELKORA_OK && stream->end_known && stream->song != nullptr) {
        const SongOutcome& o = stream->ended;
        info->rendered = 1;
        info->rendered_frames = stream->frames;
        info->rendered_peak_pulse = o.peaks.pulse;
        info->rendered_peak_triangle = o.peaks.triangle;
        info->rendered_peak_noise = o.peaks.noise;
        info->rendered_peak_fm = o.peaks.fm;
        info->rendered_peak_ssg = o.peaks.ssg;
        info->module_mode = module_mode_name(o.module_mode);
    }
    return status;
}

int melkora_stream_status(const melkora_stream* stream) { return stream != nullptr ? stream->status : kArgument; }

const char* melkora_stream_error(const melkora_stream* stream) { return stream != nullptr ? stream->error.c_str() : ""; }

void melkora_stream_free(melkora_stream* stream) { delete stream; }
