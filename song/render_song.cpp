#include "song/render_song.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/console.h"
#include "core/settings.h"
#include "core/worker_pool.h"
#include "channel/mix.h"
#include "channel/channel_table.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"
#include "opna/fm_renderer.h"
#include "song/ray.h"
#include "song/song_context.h"
#include "song/timeline.h"

namespace {

// What the command line says about a failure: the loader's console line
// (a format given the detail as an int and the table's limit) and the
// English reason (given the detail as a number or as a system error).
enum class ReasonArgument { None, Detail, DetailError, OutOfMemory };
// The texts are held in the table itself (no pointers), so it stays in
// read-only data.
struct FailureText {
    char console[160];
    char reason[64];
    ReasonArgument argument;
};

constexpr FailureText kFailureTexts[] = {
    /* None */ {"", "cannot be loaded", ReasonArgument::None},
    /* AllocChannels */ {"MIDI管理用の%dバイトのメモリの割り当てに失敗しました。\n", "%s", ReasonArgument::OutOfMemory},
    /* AllocNes */ {"NES APU用の%dバイトのメモリの割り当てに失敗しました。\n", "%s", ReasonArgument::OutOfMemory},
    /* AllocFm */ {"FM APU用の%dバイトのメモリの割り当てに失敗しました。\n", "%s", ReasonArgument::OutOfMemory},
    /* Open */ {"SMF/RAYファイルのオープンに失敗しました。エラーコード0x%x\n終了します。\n", "cannot open the song: %s",
                ReasonArgument::DetailError},
    /* Map */ {"メモリマップトファイルの割り当てに失敗しました。エラーコード0x%x\n終了します。\n", "cannot read the song: %s",
               ReasonArgument::DetailError},
    /* View */ {"メモリマップトファイルへの割り当てに失敗しました。エラーコード0x%x\n終了します。\n", "cannot read the song: %s",
                ReasonArgument::DetailError},
    /* NotRecognised */ {"SMFヘッダがMThdではないか、RAYヘッダが未対応です。\n",
                         "neither a Standard MIDI File (MThd) nor a RAY file", ReasonArgument::None},
    /* HeaderLength */ {"MIDIヘッダが6バイトではありません。処理できません。\n", "the MIDI header is not 6 bytes long",
                        ReasonArgument::None},
    /* Format */ {"SMFフォーマット0か1のみ対応しています。\n", "only Standard MIDI File formats 0 and 1 are read",
                  ReasonArgument::None},
    /* FrameDivision */ {"分解能がフレーム指定のため、このMIDIファイルは処理できません。\n",
                         "SMPTE time division is not supported", ReasonArgument::None},
    /* ChunkNotMTrk */ {"Track%d：MIDIトラックチャンクがMTrkではありません。\n", "track %u is not an MTrk chunk",
                        ReasonArgument::Detail},
    /* TooManyTracks */ {"トラック数%dは最大再生可能トラック数%dを超えています。処理できません。\n",
                         "%u tracks, more than the 256 this program plays", ReasonArgument::Detail},
    /* TooManyRayTracks */ {"RAYファイルのトラック数%dは最大トラック数%dを超えています。処理できません。\n",
                            "%u RAY tracks, more than this program plays", ReasonArgument::Detail},
    /* Empty */ {"メモリマップトファイルの割り当てに失敗しました。エラーコード0x%x\n終了します。\n", "cannot read the song: it is empty (0 bytes)",
                 ReasonArgument::None},
};
static_assert(sizeof kFailureTexts / sizeof kFailureTexts[0] == static_cast<size_t>(LoadFailure::Empty) + 1);

const FailureText& failure_text(LoadFailure failure) {
    const size_t index = static_cast<size_t>(failure);
    return kFailureTexts[index < sizeof kFailureTexts / sizeof kFailureTexts[0] ? index : 0];
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void print_load_failure(Console& console, const SongOutcome& outcome) {
    if (outcome.failure == LoadFailure::None) return;
    const int limit = outcome.failure == LoadFailure::TooManyRayTracks ? kRayTracks : kMaxTracks;
    say(console, failure_text(outcome.failure).console, static_cast<int>(outcome.detail), limit);
}

std::string load_failure_reason(const SongOutcome& outcome) {
    const FailureText& text = failure_text(outcome.failure);
    char line[256];
    switch (text.argument) {
    case ReasonArgument::None: return text.reason;
    case ReasonArgument::Detail: std::snprintf(line, sizeof line, text.reason, outcome.detail); break;
    case ReasonArgument::DetailError:
        std::snprintf(line, sizeof line, text.reason, std::strerror(static_cast<int>(outcome.detail)));
        break;
    case ReasonArgument::OutOfMemory: std::snprintf(line, sizeof line, text.reason, std::strerror(ENOMEM)); break;
    }
    return line;
}
#pragma GCC diagnostic pop

namespace {

// What one call holds; released in reverse order on every path.
struct Holdings {
    ChannelTable* table = nullptr;
    NesApu* nes = nullptr;
    FmApu* fm = nullptr;
    FmRenderer* fm_renderer = nullptr;
    int fd = -1;
    uint8_t* song = nullptr;   // the song's bytes, read into memory
    WorkerPool pool;
    MixScratch* mix_scratch = nullptr;
    SongPass forecast_pass;    // the rendering pass, for the renderer's forecast

    ~Holdings() {
        pool_stop(pool);
        std::free(mix_scratch);
        std::free(song);
        if (fd >= 0) close(fd);
        fm_renderer_destroy(fm_renderer);
        std::free(fm);
        std::free(nes);
        std::free(table);
    }
};

struct SongRead {
    LoadFailure failure;
    uint32_t error;   // the system error code
};

// Reads the whole song into memory with one read loop, so that no other
// process can take its bytes away while it plays (a mapped file that is
// shortened from outside would fault). Offsets into the song are 32-bit, so
// a file of 4 GiB or more is refused, as is an empty one. A file that
// shrinks while it is read is taken as far as it was read.
SongRead read_song_bytes(Holdings& hold, size_t* size) {
    struct stat st {};
    if (fstat(hold.fd, &st) != 0) return {LoadFailure::Map, static_cast<uint32_t>(errno)};
    if (!S_ISREG(st.st_mode)) return {LoadFailure::Map, static_cast<uint32_t>(S_ISDIR(st.st_mode) ? EISDIR : ENODEV)};
    if (st.st_size == 0) return {LoadFailure::Empty, EINVAL};
    if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) return {LoadFailure::Map, EFBIG};
    const size_t wanted = static_cast<size_t>(st.st_size);
    // Exactly the file's size: a read past the song is a read past the block.
    hold.song = static_cast<uint8_t*>(std::malloc(wanted));
    if (hold.song == nullptr) return {LoadFailure::View, ENOMEM};
    size_t done = 0;
    while (done < wanted) {
        const ssize_t n = read(hold.fd, hold.song + done, wanted - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {LoadFailure::Map, static_cast<uint32_t>(errno)};
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == 0) return {LoadFailure::Empty, EINVAL};
    close(hold.fd);
    hold.fd = -1;
    *size = done;
    return {LoadFailure::None, 0};
}

// The song's bytes: read from its file, or the caller's as they are.
SongRead open_song(Holdings& hold, const SongSource& source, ByteCursor* song) {
    size_t size = source.size;
    const uint8_t* bytes = source.bytes;
    if (bytes == nullptr) {
        // Non-blocking, so that a FIFO given as the song cannot hang the open.
#ifdef _WIN32
        hold.fd = open(source.path, O_RDONLY | O_BINARY | O_NOINHERIT);
#else
        hold.fd = open(source.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
        if (hold.fd < 0) return {LoadFailure::Open, static_cast<uint32_t>(errno)};
        const SongRead read = read_song_bytes(hold, &size);
        if (read.failure != LoadFailure::None) return read;
        bytes = hold.song;
    } else {
        if (size == 0) return {LoadFailure::Empty, EINVAL};
        if (static_cast<uint64_t>(size) > 0xFFFFFFFFull) return {LoadFailure::Map, EFBIG};
    }
    *song = ByteCursor::over(bytes, static_cast<uint32_t>(size));
    return {LoadFailure::None, 0};
}

// Reads the SMF header and track chunks into the track table. Returns the
// failure, printing the loader's lines in the rendering pass.
LoadFailure load_smf(SongContext& ctx, uint32_t* detail) {
    const ByteCursor& song = ctx.song;
    TrackTable& tracks = ctx.tracks;
    const bool loud = ctx.rendering;
    Console& console = *ctx.console;
    if (loud) say(console, "MIDIファイルを検出しました。\n");
    if (!song.has(14) || song.peek_u32be(4) != 6) return LoadFailure::HeaderLength;
    const uint16_t format = song.peek_u16be(8);
    tracks.smf_format = format;
    if (format > 1) return LoadFailure::Format;
    const uint16_t count = song.peek_u16be(10);
    if (loud) {
        say(console, "SMFフォーマット%d\n", format);
        say(console, "トラック数：%d\n", count);
    }
    tracks.division = song.peek_u16be(12);
    if (tracks.division & 0x8000) return LoadFailure::FrameDivision;
    if (count > kMaxTracks) {
        *detail = count;
        return LoadFailure::TooManyTracks;
    }
    tracks.track_count = count;

    uint64_t chunk = 14;
    for (int t = 0; t < count; ++t) {
        const ByteCursor header = song.window(chunk, 8);
        if (!header.has(8) || !header.equals(0, "MTrk", 4)) {
            *detail = static_cast<uint32_t>(t + 1);
            return LoadFailure::ChunkNotMTrk;
        }
        const uint32_t declared = header.peek_u32be(4);
        if (loud) say(console, "Track%d：%ldバイト\n", t + 1, static_cast<long>(static_cast<int32_t>(declared)));
        // A track that runs past the end of the file is cut there.
        const ByteCursor body = song.window(chunk + 8, declared);
        if (body.left() != declared && loud)
            say(console, "Track%d：ファイルの終わりで途切れています。%ldバイトまで読み取ります。\n", t + 1,
                static_cast<long>(body.left()));
        tracks.cursor[t] = body.position();
        tracks.remaining[t] = body.left();
        tracks.total_remaining += body.left();
        TrackReader in(tracks, song, t);
        tracks.pending_delta[t] = read_vlq(in);
        chunk += 8 + static_cast<uint64_t>(declared);
    }
    tracks.tempo = 500000;
    tracks.format = SongFormat::Smf;
    return LoadFailure::None;
}

}  // namespace

namespace {

// The pass's records, each allocated once and cleared; false (with the
// failure in `result`) when memory runs out.
bool allocate_song_state(Holdings& hold, const SongPass& pass, SongOutcome& result) {
    const RunSettings& settings = *pass.settings;
    const uint32_t rate = static_cast<uint32_t>(settings.SAMPLE_RATE);
    hold.table = static_cast<ChannelTable*>(std::calloc(1, sizeof(ChannelTable)));
    if (hold.table == nullptr) {
        result.failure = LoadFailure::AllocChannels;
        result.detail = sizeof(ChannelTable);
        return false;
    }
    reset_channels(*hold.table, rate,
                   ChannelSetup{pass.default_synth, settings.DRUM_PART, settings.TRIANGLE_PART, settings.muted});
    hold.nes = static_cast<NesApu*>(std::calloc(1, sizeof(NesApu)));
    if (hold.nes == nullptr) {
        result.failure = LoadFailure::AllocNes;
        result.detail = sizeof(NesApu);
        return false;
    }
    prepare_nes_apu(*hold.nes, hold.table->sample_rate, settings.PSG_VOICES, settings.NES_NOISES);
    hold.fm = static_cast<FmApu*>(std::calloc(1, sizeof(FmApu)));
    if (hold.fm == nullptr) {
        result.failure = LoadFailure::AllocFm;
        result.detail = sizeof(FmApu);
        return false;
    }
    prepare_fm_apu(*hold.fm, hold.table->sample_rate);
    hold.fm->note_log = pass.note_log;
    return true;
}

// Reads the song's header and tracks; returns the first track to play, or -1
// with the failure in `result`.
int load_song(SongContext& ctx, SongOutcome& result) {
    if (ctx.song.equals(0, "MThd", 4)) {
        uint32_t detail = 0;
        const LoadFailure failure = load_smf(ctx, &detail);
        if (failure != LoadFailure::None) {
            result.failure = failure;
            result.detail = detail;
            return -1;
        }
        return choose_next_track(ctx.tracks);
    }
    if (is_ray_signature(ctx.song)) {
        if (ctx.rendering) say(*ctx.console, "RAYファイルを検出しました。\n");
        if (ray_load(ctx)) return 0;
        result.failure = LoadFailure::TooManyRayTracks;
        result.detail = ctx.tracks.track_count;
        return -1;
    }
    result.failure = LoadFailure::NotRecognised;
    return -1;
}

// The forecast the renderer asks for as it starts: a counting pass, silent,
// over the same song (`context`, the rendering pass), that logs its FM notes,
// so that the renderer can render them ahead on the pool's workers.
bool forecast_fm_notes(void* context, FmNoteLog& log) {
    const SongPass& pass = *static_cast<const SongPass*>(context);
    Console quiet;
    quiet.discard = true;
    // It stops for a stop already requested, but asks the owner nothing: the
    // owner's function takes the frames it is given for the rendering
    // pass's progress.
    StopFlag stop;
    stop.ask = [](void* user, uint64_t) { return stop_flagged(static_cast<const StopFlag*>(user)) ? 1 : 0; };
    stop.user = const_cast<StopFlag*>(pass.stop);
    SongPass look = pass;
    look.stop = pass.stop != nullptr ? &stop : nullptr;
    look.capacity = 0;
    look.output = nullptr;
    look.console = &quiet;
    look.published = nullptr;
    look.note_log = &log;
    return render_song(look).failure == LoadFailure::None;
}

// The FM voices' stretch cache and the rendering pass's threads, started
// once for the whole song. The renderer comes first: the threads are
// optional, and under an address-space limit they take what is left. Without
// the scratch the channels are mixed on this thread alone.
void prepare_rendering(Holdings& hold, SongContext& ctx, const SongPass& pass, bool forecast) {
    const RunSettings& settings = *pass.settings;
    hold.fm_renderer = fm_renderer_create(settings.fm_cache,
                                          pass.fm_cache_bytes != 0 ? pass.fm_cache_bytes : kFmCacheBudgetBytes);
    ctx.fm_renderer = hold.fm_renderer;
    const uint32_t threads = settings.threads != 0 ? settings.threads : default_thread_count();
    if (threads > 1) {
        hold.mix_scratch = static_cast<MixScratch*>(std::malloc(sizeof(MixScratch)));
        pool_start(hold.pool, threads);
        // The workers come from the process's budget, shared with the other
        // renders that run beside this one; the tests' threads at once are
        // the render's own, whatever else runs.
        if (settings.threads_at_once)
            hold.pool.start_after_ns = 0;
        else
            pool_use_budget(hold.pool, process_thread_budget(), !pass.seat_per_call && !settings.thread_seated);
        ctx.pool = &hold.pool;
        ctx.mix_scratch = hold.mix_scratch;
    }
    // With the melodic channels on the NES voices only the drums play FM
    // notes, and they repeat too much to be worth a forecast. A machine whose
    // cores other work keeps busy gets one too: a block never waits for a job
    // that has not got as far as it needs (it takes the job back and renders
    // the frames itself).
    const bool fm_melodic = ctx.tracks.format == SongFormat::Ray || pass.default_synth == SynthKind::Fm;
    if (forecast && threads > 1 && settings.fm_cache && fm_melodic &&
        pass.capacity >= settings.fm_forecast_least_frames) {
        hold.forecast_pass = pass;
        fm_renderer_prefetch(*hold.fm_renderer, forecast_fm_notes, &hold.forecast_pass, pool_task_runner(hold.pool));
    }
}

// What the pass found, for its caller.
void collect_outcome(const Holdings& hold, const SongContext& ctx, SongOutcome& result) {
    if (hold.fm_renderer != nullptr) {
        fm_sync_voices(*hold.fm, *hold.fm_renderer);
        const FmRenderStats stats = fm_renderer_stats(*hold.fm_renderer);
        result.fm_voice_frames_rendered = stats.voice_frames_rendered;
        result.fm_voice_frames_replayed = stats.voice_frames_replayed;
        result.fm_cache_bytes = stats.cache_peak_bytes;
        result.fm_jobs_posted = stats.jobs_posted;
    }
    result.frames = ctx.frames_total;
    result.frames_wide = ctx.frames_wide;
    result.interrupted = ctx.interrupted;
    result.overflow = ctx.rendering && !ctx.interrupted && ctx.tracks.total_remaining != 0;
    result.synth = ctx.chosen_synth;
    result.format = ctx.tracks.format;
    result.smf_format = ctx.tracks.smf_format;
    result.tracks = static_cast<uint32_t>(ctx.tracks.track_count);
    result.peaks = VoicePeaks{hold.nes->pulse_peak, hold.nes->triangle_peak, hold.nes->noise_peak, hold.fm->fm_peak,
                              hold.fm->ssg_peak};
    result.module_mode = hold.table->module_mode;
}

}  // namespace

namespace {

// Sets up a pass up to its first event: the records, the song's bytes and
// tracks, and for the rendering pass its renderer and threads. False with the
// failure in `result` (printed by the rendering pass).
bool begin_pass(Holdings& hold, SongContext& ctx, const SongPass& pass, SongOutcome& result, bool forecast) {
    result.synth = pass.default_synth;
    const bool rendering = pass.capacity != 0;
    auto fail = [&]() {
        if (rendering) print_load_failure(*pass.console, result);
        return false;
    };
    if (!allocate_song_state(hold, pass, result)) return fail();
    ctx = SongContext{};
    ctx.table = hold.table;
    ctx.nes = hold.nes;
    ctx.fm = hold.fm;
    ctx.rendering = rendering;
    ctx.settings = pass.settings;
    ctx.console = pass.console;
    ctx.stop = pass.stop;
    ctx.default_synth = pass.default_synth;
    ctx.chosen_synth = pass.default_synth;
    ctx.rate = static_cast<uint32_t>(pass.settings->SAMPLE_RATE);
    ctx.capacity_left = pass.capacity;
    ctx.output_position = pass.output;
    ctx.published = pass.published;

    const SongRead read = open_song(hold, pass.song, &ctx.song);
    if (read.failure != LoadFailure::None) {
        result.failure = read.failure;
        result.detail = read.error;
        return fail();
    }
    const int first_track = load_song(ctx, result);
    if (result.failure != LoadFailure::None) return fail();
    if (rendering) prepare_rendering(hold, ctx, pass, forecast);
    timeline_begin(ctx, first_track);
    return true;
}

}  // namespace

SongOutcome render_song(const SongPass& pass) {
    SongOutcome result;
    Holdings hold;
    SongContext ctx;
    if (!begin_pass(hold, ctx, pass, result, true)) return result;
    while (ctx.cursor.stage != TimelineStage::Done) timeline_step(ctx);
    collect_outcome(hold, ctx, result);
    return result;
}

// The values a snapshot holds beside the records: where the timeline is and
// what the pass has counted.
struct RunValues {
    TimelineCursor cursor;
    SynthKind chosen_synth;
    uint32_t capacity_left;
    uint32_t frames_total;
    uint64_t frames_wide;
};

struct SongRun {
    SongPass pass;
    Holdings hold;
    SongContext ctx;
    SongOutcome result;
    std::vector<uint64_t> base;      // the state image as the pass began
    std::vector<uint64_t> scratch;   // a state image being unpacked
};

namespace {

// The pieces of a state image, in order: every record the pass changes and
// the values beside them, each from a word boundary of the image.
template <typename Run, typename Visit>
void visit_state(Run& run, RunValues& values, Visit&& visit) {
    auto& ctx = run.ctx;
    size_t word = 0;
    auto piece = [&](auto* record, size_t size) {
        visit(record, size, word);
        word += (size + 7) / 8;
    };
    piece(ctx.table, sizeof(ChannelTable));
    piece(ctx.nes, sizeof(NesApu));
    piece(ctx.fm, sizeof(FmApu));
    piece(&ctx.tracks, sizeof(TrackTable));
    piece(&ctx.ray, sizeof(RayState));
    piece(&values, sizeof(RunValues));
}

constexpr size_t words_of(size_t bytes) { return (bytes + 7) / 8; }
constexpr size_t kStateWords = words_of(sizeof(ChannelTable)) + words_of(sizeof(NesApu)) + words_of(sizeof(FmApu)) +
                               words_of(sizeof(TrackTable)) + words_of(sizeof(RayState)) + words_of(sizeof(RunValues));

RunValues values_of(const SongContext& ctx) {
    RunValues values;
    std::memset(&values, 0, sizeof values);   // its padding too: it is compared as bytes
    values.cursor = ctx.cursor;
    values.chosen_synth = ctx.chosen_synth;
    values.capacity_left = ctx.capacity_left;
    values.frames_total = ctx.frames_total;
    values.frames_wide = ctx.frames_wide;
    return values;
}

// The pass's state as one image of words (the FM records brought up to date).
void write_state(SongRun& run, std::vector<uint64_t>& image) {
    fm_sync_voices(*run.ctx.fm, *run.ctx.fm_renderer);
    image.assign(kStateWords, 0);
    RunValues values = values_of(run.ctx);
    visit_state(run, values, [&](const void* record, size_t size, size_t word) {
        std::memcpy(image.data() + word, record, size);
    });
}

void read_state(SongRun& run, const std::vector<uint64_t>& image) {
    RunValues values;
    visit_state(run, values, [&](void* record, size_t size, size_t word) {
        std::memcpy(record, image.data() + word, size);
    });
    SongContext& ctx = run.ctx;
    ctx.cursor = values.cursor;
    ctx.chosen_synth = values.chosen_synth;
    ctx.capacity_left = values.capacity_left;
    ctx.frames_total = values.frames_total;
    ctx.frames_wide = values.frames_wide;
    ctx.interrupted = false;
    fm_renderer_forget_slots(*ctx.fm_renderer, ctx.frames_wide);
}

// Packs words, given in order as equal to the base image's or not, into
// runs: a word counting equal words, a word counting the words that follow,
// then those words XORed with the base's.
class RunPacker {
public:
    explicit RunPacker(std::vector<uint64_t>& out) : out_(out) {}
    void equal(uint64_t words) {
        literal_at_ = kNone;
        zeros_ += words;
    }
    void differ(uint64_t x) {
        if (literal_at_ == kNone) {
            out_.push_back(zeros_);
            zeros_ = 0;
            literal_at_ = out_.size();
            out_.push_back(0);
        }
        out_.push_back(x);
        ++out_[literal_at_];
    }

private:
    static constexpr size_t kNone = ~size_t{0};
    std::vector<uint64_t>& out_;
    uint64_t zeros_ = 0;
    size_t literal_at_ = kNone;
};

}  // namespace

SongRun* song_run_open(const SongPass& pass, SongOutcome& result) {
    result = SongOutcome{};
    SongRun* run = new (std::nothrow) SongRun;
    if (run == nullptr) {
        result.failure = LoadFailure::AllocChannels;
        result.detail = sizeof(SongRun);
        return nullptr;
    }
    run->pass = pass;
    run->pass.published = nullptr;
    // Render-ahead works from a forecast of the whole song from its start,
    // kept across restores (song_run_render_ahead).
    if (pass.capacity == 0 || !begin_pass(run->hold, run->ctx, run->pass, result, true)) {
        if (pass.capacity == 0) result.failure = LoadFailure::NotRecognised;
        delete run;
        return nullptr;
    }
    try {
        write_state(*run, run->base);
    } catch (const std::bad_alloc&) {
        result.failure = LoadFailure::AllocChannels;
        result.detail = static_cast<uint32_t>(kStateWords * 8);
        delete run;
        return nullptr;
    }
    run->result = result;
    return run;
}

void song_run_close(SongRun* run) { delete run; }

uint32_t song_run_block(SongRun& run, StereoFrame* out) {
    SongContext& ctx = run.ctx;
    ctx.output_position = out;
    return timeline_step(ctx);
}

bool song_run_ended(const SongRun& run) { return run.ctx.cursor.stage == TimelineStage::Done; }

bool song_run_interrupted(const SongRun& run) { return run.ctx.interrupted; }

uint64_t song_run_frames(const SongRun& run) { return run.ctx.frames_wide; }

SongOutcome song_run_outcome(SongRun& run) {
    SongOutcome result = run.result;
    collect_outcome(run.hold, run.ctx, result);
    return result;
}

// A snapshot is the state image XORed with the image the pass began with
// (most of the records never change: those words are 0), packed into runs
// (RunPacker), read from the records in place.
bool song_run_snapshot(SongRun& run, SongSnapshot& snapshot) {
    try {
        fm_sync_voices(*run.ctx.fm, *run.ctx.fm_renderer);
        snapshot.frame = run.ctx.frames_wide;
        snapshot.packed.clear();
        RunPacker pack(snapshot.packed);
        const uint64_t* base = run.base.data();
        constexpr size_t kSpan = 64;   // words compared at once while they are equal
        RunValues values = values_of(run.ctx);
        visit_state(run, values, [&](const void* record, size_t size, size_t word) {
            const auto* bytes = static_cast<const uint8_t*>(record);
            const size_t words = size / 8;
            for (size_t j = 0; j < words;) {
                if (j + kSpan <= words && std::memcmp(bytes + 8 * j, base + word + j, kSpan * 8) == 0) {
                    pack.equal(kSpan);
                    j += kSpan;
                    continue;
                }
                uint64_t w;
                std::memcpy(&w, bytes + 8 * j, 8);
                if (w == base[word + j]) {
                    pack.equal(1);
                } else {
                    pack.differ(w ^ base[word + j]);
                }
                ++j;
            }
            if (size % 8 != 0) {
                uint64_t w = 0;
                std::memcpy(&w, bytes + 8 * words, size % 8);
                if (w == base[word + words]) {
                    pack.equal(1);
                } else {
                    pack.differ(w ^ base[word + words]);
                }
            }
        });
        snapshot.packed.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        snapshot.packed.clear();
        return false;
    }
    return true;
}

void song_run_restore(SongRun& run, const SongSnapshot& snapshot) {
    std::vector<uint64_t>& image = run.scratch;
    image = run.base;
    const std::vector<uint64_t>& packed = snapshot.packed;
    size_t at = 0;
    for (size_t p = 0; p + 1 < packed.size();) {
        at += packed[p];
        const size_t literal = packed[p + 1];
        p += 2;
        for (size_t k = 0; k < literal; ++k) image[at + k] ^= packed[p + k];
        at += literal;
        p += literal;
    }
    read_state(run, image);
}

void song_run_render_ahead(SongRun& run) { fm_renderer_resume_ahead(*run.ctx.fm_renderer); }
