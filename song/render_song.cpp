#include "song/render_song.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/console.h"
#include "core/settings.h"
#include "core/worker_pool.h"
#include "channel/mix.h"
#include "channel/channel_table.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"
#include "opna/fm_voice_cache.h"
#include "song/ray.h"
#include "song/song_context.h"
#include "song/timeline.h"

void print_load_failure(const SongOutcome& outcome) {
    const uint32_t d = outcome.detail;
    switch (outcome.failure) {
    case LoadFailure::None: break;
    case LoadFailure::AllocChannels: say("MIDI管理用の%dバイトのメモリの割り当てに失敗しました。\n", static_cast<int>(d)); break;
    case LoadFailure::AllocNes: say("NES APU用の%dバイトのメモリの割り当てに失敗しました。\n", static_cast<int>(d)); break;
    case LoadFailure::AllocFm: say("FM APU用の%dバイトのメモリの割り当てに失敗しました。\n", static_cast<int>(d)); break;
    case LoadFailure::Open: say("SMF/RAYファイルのオープンに失敗しました。エラーコード0x%x\n終了します。\n", d); break;
    case LoadFailure::Map: say("メモリマップトファイルの割り当てに失敗しました。エラーコード0x%x\n終了します。\n", d); break;
    case LoadFailure::View: say("メモリマップトファイルへの割り当てに失敗しました。エラーコード0x%x\n終了します。\n", d); break;
    case LoadFailure::NotRecognised: say("SMFヘッダがMThdではないか、RAYヘッダが未対応です。\n"); break;
    case LoadFailure::HeaderLength: say("MIDIヘッダが6バイトではありません。処理できません。\n"); break;
    case LoadFailure::Format: say("SMFフォーマット0か1のみ対応しています。\n"); break;
    case LoadFailure::FrameDivision:
        say("分解能がフレーム指定のため、このMIDIファイルは処理できません。\n");
        break;
    case LoadFailure::ChunkNotMTrk: say("Track%d：MIDIトラックチャンクがMTrkではありません。\n", static_cast<int>(d)); break;
    case LoadFailure::TooManyTracks:
        say("トラック数%dは最大再生可能トラック数%dを超えています。処理できません。\n", static_cast<int>(d), kMaxTracks);
        break;
    case LoadFailure::TooManyRayTracks:
        say("RAYファイルのトラック数%dは最大トラック数%dを超えています。処理できません。\n", static_cast<int>(d), kRayTracks);
        break;
    }
}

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
SongRead read_song_bytes(Holdings& hold, uint32_t* size) {
    struct stat st {};
    if (fstat(hold.fd, &st) != 0) return {LoadFailure::Map, static_cast<uint32_t>(errno)};
    if (!S_ISREG(st.st_mode)) return {LoadFailure::Map, static_cast<uint32_t>(S_ISDIR(st.st_mode) ? EISDIR : ENODEV)};
    if (st.st_size == 0) return {LoadFailure::Map, EINVAL};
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
    if (done == 0) return {LoadFailure::Map, EINVAL};
    close(hold.fd);
    hold.fd = -1;
    *size = static_cast<uint32_t>(done);
    return {LoadFailure::None, 0};
}

bool is_ray_signature(const ByteCursor& song) {
    for (const char* sig : {"RAy", "Rin", "RiN", "rin"})
        if (song.equals(0, sig, 3)) return true;
    return false;
}

// Reads the SMF header and track chunks into the track table. Returns the
// failure, printing the loader's lines in the rendering pass.
LoadFailure load_smf(SongContext& ctx, uint32_t* detail) {
    const ByteCursor& song = ctx.song;
    TrackTable& tracks = ctx.tracks;
    const bool loud = ctx.rendering;
    if (loud) say("MIDIファイルを検出しました。\n");
    if (!song.has(14) || song.peek_u32be(4) != 6) return LoadFailure::HeaderLength;
    const uint16_t format = song.peek_u16be(8);
    if (format > 1) return LoadFailure::Format;
    const uint16_t count = song.peek_u16be(10);
    if (loud) {
        say("SMFフォーマット%d\n", format);
        say("トラック数：%d\n", count);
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
        if (loud) say("Track%d：%ldバイト\n", t + 1, static_cast<long>(static_cast<int32_t>(declared)));
        // A track that runs past the end of the file is cut there.
        const ByteCursor body = song.window(chunk + 8, declared);
        if (body.left() != declared && loud)
            say("Track%d：ファイルの終わりで途切れています。%ldバイトまで読み取ります。\n", t + 1,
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

uint32_t render_song(const char* path, uint32_t capacity, uint32_t rate, StereoFrame* output, SongOutcome* outcome,
                     std::atomic<uint32_t>* published) {
    SongOutcome local;
    SongOutcome& result = outcome != nullptr ? *outcome : local;
    result = SongOutcome{};
    const bool rendering = capacity != 0;
    auto fail = [&](LoadFailure failure, uint32_t detail) -> uint32_t {
        result.failure = failure;
        result.detail = detail;
        if (rendering) print_load_failure(result);
        return 0;
    };

    Holdings hold;
    hold.table = static_cast<ChannelTable*>(std::calloc(1, sizeof(ChannelTable)));
    if (hold.table == nullptr) return fail(LoadFailure::AllocChannels, sizeof(ChannelTable));
    reset_channels(*hold.table, rate);
    hold.nes = static_cast<NesApu*>(std::calloc(1, sizeof(NesApu)));
    if (hold.nes == nullptr) return fail(LoadFailure::AllocNes, sizeof(NesApu));
    prepare_nes_apu(*hold.nes, hold.table->sample_rate);
    hold.fm = static_cast<FmApu*>(std::calloc(1, sizeof(FmApu)));
    if (hold.fm == nullptr) return fail(LoadFailure::AllocFm, sizeof(FmApu));
    prepare_fm_apu(*hold.fm, hold.table->sample_rate);

    SongContext ctx{};
    ctx.table = hold.table;
    ctx.nes = hold.nes;
    ctx.fm = hold.fm;
    ctx.rendering = rendering;
    ctx.rate = rate;
    ctx.capacity_left = capacity;
    ctx.output_position = output;
    ctx.published = published;

    // Non-blocking, so that a FIFO given as the song cannot hang the open.
    hold.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (hold.fd < 0) return fail(LoadFailure::Open, static_cast<uint32_t>(errno));
    uint32_t size = 0;
    const SongRead read_result = read_song_bytes(hold, &size);
    if (read_result.failure != LoadFailure::None) return fail(read_result.failure, read_result.error);
    ctx.song = ByteCursor::over(hold.song, size);

    int first_track = 0;
    if (ctx.song.equals(0, "MThd", 4)) {
        uint32_t detail = 0;
        const LoadFailure failure = load_smf(ctx, &detail);
        if (failure != LoadFailure::None) return fail(failure, detail);
        first_track = choose_next_track(ctx.tracks);
    } else if (is_ray_signature(ctx.song)) {
        if (rendering) say("RAYファイルを検出しました。\n");
        if (!ray_load(ctx)) return fail(LoadFailure::TooManyRayTracks, ctx.tracks.track_count);
        first_track = 0;
    } else {
        return fail(LoadFailure::NotRecognised, 0);
    }

    // The rendering pass's threads, started once for the whole song. Without
    // the scratch the channels are mixed on this thread alone.
    if (rendering) {
        const uint32_t threads = engine_settings.threads != 0 ? engine_settings.threads : default_thread_count();
        if (threads > 1) {
            hold.mix_scratch = static_cast<MixScratch*>(std::malloc(sizeof(MixScratch)));
            pool_start(hold.pool, threads);
            ctx.pool = &hold.pool;
            ctx.mix_scratch = hold.mix_scratch;
        }
        // The FM voices' stretch cache (render_fm is handed the pool).
        hold.fm_renderer = fm_renderer_create(engine_settings.fm_cache);
        ctx.fm_renderer = hold.fm_renderer;
    }
    run_timeline(ctx, first_track);
    if (hold.fm_renderer != nullptr) {
        fm_sync_voices(*hold.fm, *hold.fm_renderer);
        const FmRenderStats stats = fm_renderer_stats(*hold.fm_renderer);
        result.fm_voice_frames_rendered = stats.voice_frames_rendered;
        result.fm_voice_frames_replayed = stats.voice_frames_replayed;
        result.fm_cache_bytes = stats.cache_peak_bytes;
    }
    result.frames_wide = ctx.frames_wide;
    result.interrupted = ctx.interrupted;
    result.overflow = rendering && !ctx.interrupted && ctx.tracks.total_remaining != 0;
    return ctx.frames_total;
}
