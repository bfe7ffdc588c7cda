// The block renderer (render_fm) is held to the reference renderer
// (fm_render_reference): random songs full of repeated, doubled, retuned,
// taken-away and overlapping notes, with chunks from 0 frames to very long
// ones, rendered by both; the output, the channels' sums, the pool counter and
// the voice records must agree after every chunk, whatever the cache, the
// threads, the LFO, and however the notes rendered ahead run (on the pool, at
// once, never, part way) from a true forecast or a lying one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "core/worker_pool.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"
#include "opna/fm_lfo.h"
#include "opna/fm_note_log.h"
#include "opna/fm_renderer.h"
#include "opna/fm_render_reference.h"
#include "opna/render_fm.h"

namespace {

enum class OpKind { NoteOn, NoteOff, Bend, Render, Mono, Kind, RayVoice };

struct Op {
    OpKind kind;
    uint8_t channel = 0;
    uint8_t note = 0;
    uint8_t velocity = 0;
    uint8_t patch = 0;
    uint16_t value = 0;     // bend, LFO frequency value, or channel kind
    uint8_t pms = 0, ams = 0;
    uint32_t frames = 0;
};

// A song drawn from a fixed seed. Few notes and patches, so that states
// repeat; chunk lengths from 0 to many blocks.
std::vector<Op> random_song(uint32_t seed, bool ray_lfo, uint32_t events) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const uint8_t notes[] = {48, 55, 60, 64, 67, 72};
    std::vector<Op> ops;
    std::vector<Op> held;      // keys on, not yet off (as drawn; a key may be held twice)
    std::vector<Op> phrase;    // a phrase that comes back note for note and frame for frame
    for (uint32_t e = 0; e < events; ++e) {
        const uint32_t roll = pick(100);
        Op op{};
        op.channel = static_cast<uint8_t>(pick(4));
        if (roll < 25 && held.size() < 12) {
            op.kind = OpKind::NoteOn;
            op.note = notes[pick(6)];
            op.velocity = static_cast<uint8_t>(pick(3) == 0 ? 64 : 100);
            op.patch = static_cast<uint8_t>(pick(3));
        } else if (roll < 50 && !held.empty()) {
            const uint32_t h = pick(static_cast<uint32_t>(held.size()));
            op = Op{OpKind::NoteOff, held[h].channel, held[h].note};
            held.erase(held.begin() + h);
        } else if (roll < 56) {
            op.kind = OpKind::Bend;
            op.value = static_cast<uint16_t>(pick(3) == 0 ? 8192 : pick(16384));
        } else if (roll < 58) {
            op.kind = OpKind::Mono;
            op.value = static_cast<uint16_t>(pick(2));
        } else if (roll < 59) {
            op.kind = OpKind::Kind;
            op.value = static_cast<uint16_t>(pick(4) == 0 ? SynthKind::NesPulse : SynthKind::Fm);
        } else if (roll < 64 && ray_lfo) {
            op.kind = OpKind::RayVoice;
            op.note = notes[pick(6)];
            op.patch = static_cast<uint8_t>(pick(4));
            op.value = static_cast<uint16_t>(pick(3) == 0 ? 0 : 9000 + pick(10000));
            op.pms = static_cast<uint8_t>(pick(2) == 0 ? 0 : 127);
            op.ams = static_cast<uint8_t>(pick(2) == 0 ? 0 : 100);
        } else {
            op.kind = OpKind::Render;
            const uint32_t r = pick(20);
            op.frames = r < 5 ? 0 : r < 11 ? pick(300) : r < 18 ? 300 + pick(3000) : r < 19 ? 5000 + pick(20000) : 40000;
        }
        if (op.kind == OpKind::NoteOn || op.kind == OpKind::RayVoice) held.push_back(op);
        ops.push_back(op);
        // A phrase is recorded now and then and played again later, with its
        // keys released at its end.
        if (phrase.size() < 40 && pick(2) == 0) phrase.push_back(op);
        if (pick(25) == 0 && phrase.size() > 10) {
            for (const Op& p : phrase) {
                ops.push_back(p);
                if (p.kind == OpKind::NoteOn || p.kind == OpKind::RayVoice) ops.push_back(Op{OpKind::NoteOff, p.channel, p.note});
            }
            phrase.clear();
        }
    }
    // Every voice released and rendered out.
    for (uint8_t c = 0; c < 4; ++c)
        for (uint8_t n : notes) ops.push_back(Op{OpKind::NoteOff, c, n});
    ops.push_back(Op{OpKind::Render, 0, 0, 0, 0, 0, 0, 0, 90000});
    return ops;
}

// How the jobs that render notes ahead run: not at all (no forecast), on the
// render's worker pool, or through a test's runner that runs each job in
// full as it is posted, never, or a few pieces and then no further until it
// is taken back.
enum class Ahead { None, Pool, AtOnce, Never, PartWay };

// What the forecast says: the song's notes as a pass that renders nothing
// finds them, or lies about them.
enum class Lie { None, RandomStates, ShiftedFrames, SwappedKeyOffs };

// One way of rendering: without a renderer, the reference renderer; with one,
// the block renderer.
struct RenderWay {
    bool renderer;
    bool cache = false;
    uint32_t threads = 1;
    uint64_t budget = kFmCacheBudgetBytes;
    Ahead ahead = Ahead::None;
    Lie lie = Lie::None;
    ThreadBudget* threads_from = nullptr;   // the pool's workers from this budget
};

// An event of the song (anything but a chunk of frames), as the MIDI and RAY
// layers hand it to the FM unit.
void apply_event(FmApu& fm, FmRenderer* renderer, ChannelTable& table, const Op& op) {
    ChannelState& ch = table.channels[op.channel];
    switch (op.kind) {
        case OpKind::NoteOn:
            fm_note(fm, renderer, op.channel, table, 1, &fm_melodic_bank[op.patch], op.note, op.velocity);
            break;
        case OpKind::NoteOff:
            fm_note(fm, renderer, op.channel, table, 1, &fm_melodic_bank[0], op.note, 0);
            break;
        case OpKind::Bend:
            ch.pitch_bend = op.value;
            fm_retune_channel(fm, renderer, table, op.channel);
            break;
        case OpKind::Mono:
            ch.polyphonic = op.value;
            break;
        case OpKind::Kind:
            ch.synth_kind = static_cast<SynthKind>(op.value);
            break;
        case OpKind::RayVoice: {
            // As a RAY note does: key on, then the voice record and the LFO.
            const std::optional<uint8_t> slot =
                fm_note(fm, renderer, op.channel, table, 0, &fm_melodic_bank[0], op.note, 127);
            if (!slot) break;
            const FmPatch& p = ray_patch_bank[op.patch];
            fm_set_algorithm(fm, renderer, *slot, p.algorithm, p.feedback);
            for (uint8_t k = 0; k < 4; ++k) {
                FmPatchOperator o = p.op[k];
                o.AM = 1;
                fm_setup_operator(fm, renderer, *slot, k, o);
            }
            fm_apply_lfo(fm, renderer, *slot, op.value, op.pms, op.ams);
            break;
        }
        case OpKind::Render:
            break;
    }
}

// An FM unit and its channels at 44100 Hz for a pass that renders nothing
// and logs its notes.
struct LoggingPass {
    std::unique_ptr<FmApu> fm = std::make_unique<FmApu>();
    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
    FmNoteLog log;
    LoggingPass() {
        prepare_fm_apu(*fm, 44100);
        reset_channels(*table, 44100, ChannelSetup{SynthKind::Fm});
        fm->note_log = &log;
    }
    LoggingPass(const LoggingPass&) = delete;
    LoggingPass& operator=(const LoggingPass&) = delete;
};

// The forecast a pass that renders nothing makes of the song: its notes as
// fm_note logs them, time moving on with every chunk.
FmNoteLog forecast(const std::vector<Op>& ops) {
    LoggingPass pass;
    for (const Op& op : ops) {
        if (op.kind == OpKind::Render)
            note_log_advance(*pass.fm, pass.log, op.frames);
        else
            apply_event(*pass.fm, nullptr, *pass.table, op);
    }
    EXPECT_GT(pass.log.hints.size(), 100u);
    return std::move(pass.log);
}

// A forecast told wrong, from a fixed seed: some start states changed (in
// fields the renderer reads safely whatever they hold), notes moved in time
// and their lengths changed, key offs and lengths swapped between notes.
void tell_lies(FmNoteLog& log, Lie lie) {
    std::mt19937 rng(777);
    std::uniform_real_distribution<double> level(-1.0, 1.0);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    switch (lie) {
        case Lie::None: break;
        case Lie::RandomStates:
            for (FmVoiceState& v : log.states) {
                if (pick(2) == 0) continue;
                FmOperator& op = v.operators[pick(4)];
                op.output = level(rng);
                op.envelope_level = std::abs(level(rng));
                op.envelope_state = static_cast<EnvelopeState>(pick(4));
                v.sample_clock = pick(50000);
                v.voice_status = static_cast<uint8_t>(v.voice_status | (pick(2) != 0 ? kStatusKeyOff : 0));
            }
            break;
        case Lie::ShiftedFrames:
            for (FmKeyHint& h : log.hints) {
                const int64_t shifted = static_cast<int64_t>(h.frame) + static_cast<int64_t>(pick(40000)) - 20000;
                h.frame = static_cast<uint64_t>(std::max<int64_t>(0, shifted));
                if (h.frames != kHintOpen) h.frames = h.frames / 2 + pick(h.frames + 1);
            }
            break;
        case Lie::SwappedKeyOffs:
            for (size_t k = 0; k + 1 < log.hints.size(); ++k) {
                FmKeyHint& a = log.hints[k];
                FmKeyHint& b = log.hints[pick(static_cast<uint32_t>(log.hints.size()))];
                std::swap(a.frames, b.frames);
                std::swap(a.keyed_off, b.keyed_off);
            }
            break;
    }
}

struct ForecastAsked {
    const std::vector<Op>* ops;
    Lie lie;
};

// The renderer asks for the forecast as its first block renders.
bool forecast_of_ops(void* context, FmNoteLog& log) {
    const ForecastAsked& asked = *static_cast<const ForecastAsked*>(context);
    log = forecast(*asked.ops);
    tell_lies(log, asked.lie);
    return true;
}

// A runner of the render-ahead jobs on the calling thread: each job in full
// as it is posted, never (it is cancelled when taken back), or `pieces`
// pieces and then nothing until it is taken back (stopped while running).
struct SeamRunner {
    Ahead mode;
    uint32_t pieces = 3;
    uint32_t posted = 0;
    uint32_t cancelled = 0;   // taken back before they ran
    uint32_t stopped = 0;     // taken back while running
};

bool seam_post(void* self, BackgroundTask& task) {
    SeamRunner& r = *static_cast<SeamRunner*>(self);
    if (!task_apply(task, TaskEvent::kPost)) return false;
    ++r.posted;
    if (r.mode == Ahead::Never) return true;
    task_apply(task, TaskEvent::kStart);
    task_run_pieces(task, r.mode == Ahead::AtOnce ? 0 : r.pieces);
    return true;
}

void seam_take_back(void* self, BackgroundTask& task) {
    SeamRunner& r = *static_cast<SeamRunner*>(self);
    if (task_apply(task, TaskEvent::kCancel)) {
        ++r.cancelled;
        return;
    }
    if (task_apply(task, TaskEvent::kStop)) {
        ++r.stopped;
        task_run_pieces(task, 1);   // sees the stop and ends
    }
    task_apply(task, TaskEvent::kCollect);
}

struct Rendering {
    std::vector<StereoFrame> out;
    std::vector<int16_t> sums;          // every channel's frame_sum after each chunk
    std::vector<uint8_t> active;        // fm_active after each event
    std::vector<FmVoice> records;       // the slots after each chunk
    FmRenderStats stats;
    SeamRunner seam{Ahead::None};
};

Rendering play(const std::vector<Op>& ops, const RenderWay& setup) {
    auto fm = std::make_unique<FmApu>();
    auto table = std::make_unique<ChannelTable>();
    prepare_fm_apu(*fm, 44100);
    reset_channels(*table, 44100, ChannelSetup{SynthKind::Fm});
    WorkerPool pool;
    if (setup.threads > 1) pool_start(pool, setup.threads);
    pool.start_after_ns = 0;   // the threads from the first batch on
    if (setup.threads > 1 && setup.threads_from != nullptr) pool_use_budget(pool, *setup.threads_from);
    FmRenderer* renderer = setup.renderer ? fm_renderer_create(setup.cache, setup.budget) : nullptr;
    Rendering run;
    run.seam.mode = setup.ahead;
    ForecastAsked asked{&ops, setup.lie};
    if (renderer != nullptr && setup.ahead != Ahead::None) {
        const TaskRunner runner = setup.ahead == Ahead::Pool ? pool_task_runner(pool)
                                                             : TaskRunner{seam_post, seam_take_back, &run.seam};
        fm_renderer_prefetch(*renderer, forecast_of_ops, &asked, runner);
    }
    for (const Op& op : ops) {
        if (op.kind != OpKind::Render) {
            apply_event(*fm, renderer, *table, op);
        } else {
            const size_t at = run.out.size();
            run.out.resize(at + op.frames, StereoFrame{0, 0});
            if (renderer != nullptr) {
                render_fm(*fm, *renderer, op.frames, run.out.data() + at, *table, setup.threads > 1 ? &pool : nullptr);
                fm_sync_voices(*fm, *renderer);   // the records are read below
            } else {
                fm_render_reference(*fm, op.frames, run.out.data() + at, *table);
            }
            for (const ChannelState& c : table->channels) run.sums.push_back(c.frame_sum);
            run.records.insert(run.records.end(), fm->fm_voices, fm->fm_voices + kFmSlots);
        }
        run.active.push_back(fm->fm_active);
    }
    if (renderer != nullptr) {
        run.stats = fm_renderer_stats(*renderer);
        fm_renderer_destroy(renderer);
    }
    pool_stop(pool);
    return run;
}

void expect_same(const Rendering& want, const Rendering& got) {
    ASSERT_EQ(want.out.size(), got.out.size());
    EXPECT_EQ(std::memcmp(want.out.data(), got.out.data(), want.out.size() * sizeof(StereoFrame)), 0);
    EXPECT_EQ(want.sums, got.sums);
    EXPECT_EQ(want.active, got.active);
    ASSERT_EQ(want.records.size(), got.records.size());
    for (size_t i = 0; i < want.records.size(); ++i) {
        if (std::memcmp(&want.records[i], &got.records[i], sizeof(FmVoice)) != 0) {
            ADD_FAILURE() << "slot " << i % kFmSlots << " differs after chunk " << i / kFmSlots;
            return;
        }
    }
}

// The two songs: MIDI-style notes under a still LFO (every voice cacheable),
// and RAY voices with the LFO running (some render live, some from the cache).
const std::vector<Op>& song(bool running_lfo) {
    static const std::vector<Op> still = random_song(12345u, false, 400);
    static const std::vector<Op> running = random_song(20261224u, true, 400);
    return running_lfo ? running : still;
}

const Rendering& reference(bool running_lfo) {
    static const Rendering still = play(song(false), RenderWay{false});
    static const Rendering running = play(song(true), RenderWay{false});
    return running_lfo ? running : still;
}

enum class Cache { Off, On, BudgetSpent };

// A budget that fills up early in either song.
constexpr uint64_t kSmallBudget = 400u << 10;

struct Case {
    bool running_lfo;
    Cache cache;
    uint32_t threads;
    Ahead ahead = Ahead::None;
    Lie lie = Lie::None;
};

std::string case_name(const Case& c) {
    const char* cache = c.cache == Cache::Off ? "CacheOff" : c.cache == Cache::On ? "CacheOn" : "BudgetSpent";
    const char* ahead[] = {"", "AheadOnPool", "AheadAtOnce", "AheadNever", "AheadPartWay"};
    const char* lie[] = {"", "RandomStates", "ShiftedFrames", "SwappedKeyOffs"};
    return std::string(c.running_lfo ? "RunningLfo" : "StillLfo") + cache + std::to_string(c.threads) +
           (c.threads == 1 ? "Thread" : "Threads") + ahead[static_cast<int>(c.ahead)] + lie[static_cast<int>(c.lie)];
}

void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (bool running_lfo : {false, true})
        for (Cache cache : {Cache::Off, Cache::On, Cache::BudgetSpent})
            for (uint32_t threads : {1u, 4u, 8u}) cases.push_back(Case{running_lfo, cache, threads});
    // Notes rendered ahead on the pool's workers.
    for (bool running_lfo : {false, true})
        for (Cache cache : {Cache::On, Cache::BudgetSpent})
            for (uint32_t threads : {2u, 8u}) cases.push_back(Case{running_lfo, cache, threads, Ahead::Pool});
    // Through the runner seam: every job at once, never or part way, from a
    // true forecast and from each kind of lie.
    for (Ahead ahead : {Ahead::AtOnce, Ahead::Never, Ahead::PartWay})
        for (Lie lie : {Lie::None, Lie::RandomStates, Lie::ShiftedFrames, Lie::SwappedKeyOffs})
            cases.push_back(Case{lie == Lie::RandomStates, lie == Lie::ShiftedFrames ? Cache::BudgetSpent : Cache::On,
                                 1u, ahead, lie});
    // The lying forecast on the pool, beside its batches.
    cases.push_back(Case{false, Cache::On, 8u, Ahead::Pool, Lie::SwappedKeyOffs});
    return cases;
}

class BlockRendererMatchesReference : public ::testing::TestWithParam<Case> {};

// The counts of the block renderer on one thread, with the cache on (with
// the budget that fills, when `small`).
const FmRenderStats& one_thread_stats(bool running_lfo, bool small) {
    static const FmRenderStats counts[2][2] = {
        {play(song(false), RenderWay{true, true, 1}).stats, play(song(true), RenderWay{true, true, 1}).stats},
        {play(song(false), RenderWay{true, true, 1, kSmallBudget}).stats,
         play(song(true), RenderWay{true, true, 1, kSmallBudget}).stats}};
    return counts[small][running_lfo];
}

TEST_P(BlockRendererMatchesReference, SameBytesSumsCountsAndRecords) {
    const Case& c = GetParam();
    const Rendering& want = reference(c.running_lfo);
    ASSERT_GT(want.out.size(), 500000u);
    const RenderWay way{true, c.cache != Cache::Off, c.threads,
                        c.cache == Cache::BudgetSpent ? kSmallBudget : kFmCacheBudgetBytes, c.ahead, c.lie};
    const Rendering got = play(song(c.running_lfo), way);
    expect_same(want, got);

    if (way.cache) {
        // The repeated phrases come back from the cache.
        EXPECT_GT(got.stats.voice_frames_replayed, 0u);
        EXPECT_LE(got.stats.cache_peak_bytes, way.budget);
    } else {
        EXPECT_EQ(got.stats.voice_frames_replayed, 0u);
    }
    EXPECT_EQ(got.stats.cache_budget_spent, c.cache == Cache::BudgetSpent);
    // A full cache makes room by evicting the stretches played least recently.
    EXPECT_EQ(got.stats.stretches_evicted > 0, c.cache == Cache::BudgetSpent);
    // Every way of running the jobs was reached.
    if (c.ahead != Ahead::None) {
        EXPECT_GT(got.stats.jobs_posted, 0u);
        if (c.ahead == Ahead::Never) {
            EXPECT_GT(got.seam.cancelled, 0u);
        }
        if (c.ahead == Ahead::PartWay) {
            EXPECT_GT(got.seam.stopped, 0u);
        }
        if (c.ahead == Ahead::AtOnce) {
            EXPECT_EQ(got.seam.cancelled + got.seam.stopped, 0u);
        }
    }
    // The counts --stats prints are those of one thread (rendering ahead
    // leaves to timing how much of a note its job renders).
    if (c.cache != Cache::Off && c.threads > 1 && c.ahead == Ahead::None) {
        const FmRenderStats& one = one_thread_stats(c.running_lfo, c.cache == Cache::BudgetSpent);
        EXPECT_EQ(got.stats.stretches_evicted, one.stretches_evicted);
        EXPECT_EQ(got.stats.voice_frames_rendered, one.voice_frames_rendered);
        EXPECT_EQ(got.stats.voice_frames_replayed, one.voice_frames_replayed);
    }
}

// Every song, cache setting and thread count.
INSTANTIATE_TEST_SUITE_P(Ways, BlockRendererMatchesReference, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return case_name(info.param); });

// Renders side by side on threads of their own, their pools' workers from one
// budget smaller than their threads together, so that each batch gets what
// the others leave (at times nothing): the same bytes as the reference, with
// notes rendered ahead on the pools and without.
TEST(SharedThreadBudget, RendersBesideEachOtherKeepTheirBytes) {
    ThreadBudget budget;
    budget_set_total(budget, 5);
    const RenderWay ways[] = {
        {true, true, 4, kFmCacheBudgetBytes, Ahead::None, Lie::None, &budget},
        {true, true, 8, kFmCacheBudgetBytes, Ahead::Pool, Lie::None, &budget},
        {true, true, 4, kSmallBudget, Ahead::Pool, Lie::None, &budget},
        {true, false, 8, kFmCacheBudgetBytes, Ahead::None, Lie::None, &budget},
    };
    // The references first: they are made once, on this thread.
    reference(false);
    reference(true);
    Rendering got[std::size(ways)][2];
    std::vector<std::thread> renders;
    for (size_t w = 0; w < std::size(ways); ++w)
        renders.emplace_back([&, w] {
            for (bool running_lfo : {false, true}) got[w][running_lfo] = play(song(running_lfo), ways[w]);
        });
    for (std::thread& t : renders) t.join();
    for (size_t w = 0; w < std::size(ways); ++w)
        for (bool running_lfo : {false, true}) {
            SCOPED_TRACE(testing::Message() << "way " << w << (running_lfo ? " running LFO" : " still LFO"));
            expect_same(reference(running_lfo), got[w][running_lfo]);
        }
    EXPECT_EQ(budget.spare.load(), 5);   // every thread given back
}

// A budget too small for a chunk, or for a segment beside a stretch record:
// nothing is replayed and every voice renders live, with the same bytes.
TEST(StretchCacheBudget, TooSmallForAStretchRendersLive) {
    for (uint64_t budget : {uint64_t{0}, uint64_t{16}, uint64_t{20000}}) {
        SCOPED_TRACE(budget);
        const Rendering got = play(song(false), RenderWay{true, true, 1, budget});
        expect_same(reference(false), got);
        EXPECT_EQ(got.stats.voice_frames_replayed, 0u);
        EXPECT_LE(got.stats.cache_peak_bytes, budget);
    }
}

// A voice of a doubled part: two slots start from one state at once and
// play one stretch; the second note of the same key, rendered later, plays
// it again from the start.
TEST(StretchCacheCounts, DoubledAndRepeatedNotesReplay) {
    auto fm = std::make_unique<FmApu>();
    auto table = std::make_unique<ChannelTable>();
    prepare_fm_apu(*fm, 44100);
    reset_channels(*table, 44100, ChannelSetup{SynthKind::Fm});
    FmRenderer* renderer = fm_renderer_create(true);
    std::vector<StereoFrame> out(30000);
    fm_note(*fm, renderer, 0, *table, 1, &fm_melodic_bank[5], 60, 100);
    fm_note(*fm, renderer, 0, *table, 1, &fm_melodic_bank[5], 60, 100);
    render_fm(*fm, *renderer, 10000, out.data(), *table, nullptr);
    FmRenderStats s = fm_renderer_stats(*renderer);
    EXPECT_EQ(s.voice_frames_rendered, 10000u);
    EXPECT_EQ(s.voice_frames_replayed, 10000u);
    // Both released at different frames, then a new note from the same state.
    fm_note(*fm, renderer, 0, *table, 1, &fm_melodic_bank[5], 60, 0);
    render_fm(*fm, *renderer, 100, out.data(), *table, nullptr);
    fm_note(*fm, renderer, 0, *table, 1, &fm_melodic_bank[5], 60, 0);
    render_fm(*fm, *renderer, 19900, out.data(), *table, nullptr);
    fm_note(*fm, renderer, 1, *table, 1, &fm_melodic_bank[5], 60, 100);
    render_fm(*fm, *renderer, 5000, out.data(), *table, nullptr);
    s = fm_renderer_stats(*renderer);
    EXPECT_EQ(s.voice_frames_replayed, 15000u);
    fm_renderer_destroy(renderer);
}

// The forecast the renderer works from: each note with the state it starts
// from once its frame's events are done, lasting until its key off (that of
// the lowest slot of its key, as the renderer keys off) or a change of its
// channel.
TEST(FmNoteLog, NotesLastUntilTheirKeyOffOrAChangeOfTheirChannel) {
    LoggingPass pass;
    auto& fm = pass.fm;
    auto& table = pass.table;
    FmNoteLog& log = pass.log;
    const auto on = [&](uint8_t channel, uint8_t note) {
        fm_note(*fm, nullptr, channel, *table, 1, &fm_melodic_bank[2], note, 100);
    };
    const auto off = [&](uint8_t channel, uint8_t note) {
        fm_note(*fm, nullptr, channel, *table, 1, &fm_melodic_bank[2], note, 0);
    };
    on(0, 60);                                  // hint 0, frame 0
    on(1, 64);                                  // hint 1, frame 0: the same patch, another key
    note_log_advance(*fm, log, 100);
    on(0, 60);                                  // hint 2, frame 100, over hint 0 (a slot above it)
    note_log_advance(*fm, log, 200);
    off(0, 60);                                 // frame 300: the lower slot's
    note_log_advance(*fm, log, 200);
    off(0, 60);                                 // frame 500: the other
    off(0, 60);                                 // nothing open: nothing
    on(0, 67);                                  // hint 3, frame 500
    table->channels[1].pitch_bend = 9000;
    fm_retune_channel(*fm, nullptr, *table, 1);   // frame 500: ends hint 1
    note_log_advance(*fm, log, 50);
    table->channels[0].pitch_bend = 9000;
    fm_retune_channel(*fm, nullptr, *table, 0);   // frame 550: ends hint 3
    on(2, 72);                                  // hint 4, frame 550: never ended
    off(2, 72);                                 // the same frame: gone at once
    note_log_advance(*fm, log, 10);

    ASSERT_EQ(log.hints.size(), 5u);
    struct Want {
        uint64_t frame;
        uint32_t frames;
        bool keyed_off;
    };
    const Want want[] = {{0, 300, true}, {0, 500, false}, {100, 400, true}, {500, 50, false}, {550, 0, true}};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(log.hints[k].frame, want[k].frame);
        EXPECT_EQ(log.hints[k].frames, want[k].frames);
        EXPECT_EQ(log.hints[k].keyed_off, want[k].keyed_off);
    }
    // Hints 0 and 2 start from one state, 1 and 3 from others of their own.
    EXPECT_EQ(log.hints[0].state, log.hints[2].state);
    EXPECT_EQ(log.states.size(), 4u);
    EXPECT_NE(log.hints[0].state, log.hints[1].state);
    EXPECT_EQ(log.states[log.hints[0].state].sample_clock, 0u);
    // Once their releases have run out the keyed-off notes' slots are free;
    // the two never keyed off keep theirs.
    note_log_advance(*fm, log, 1000000);
    EXPECT_EQ(fm->fm_active, 2);
    EXPECT_EQ(fm->fm_voices[1].tag, voice_tag(1, 64));
    EXPECT_EQ(fm->fm_voices[3].tag, voice_tag(0, 67));
}

// The pass that forecasts renders nothing, yet takes and frees the slots the
// renderer does: after every chunk of both songs (held, doubled, taken-away
// notes, releases cut short, RAY voices) its busy slots are the reference
// renderer's, so every key on takes the slot it will take in the rendering.
TEST(FmNoteLog, SlotsFreeInTheFrameTheRendererFreesThem) {
    for (bool running_lfo : {false, true}) {
        SCOPED_TRACE(running_lfo);
        const std::vector<Op>& ops = song(running_lfo);
        const Rendering& want = reference(running_lfo);
        LoggingPass pass;
        size_t chunk = 0;
        for (const Op& op : ops) {
            if (op.kind != OpKind::Render) {
                apply_event(*pass.fm, nullptr, *pass.table, op);
                continue;
            }
            note_log_advance(*pass.fm, pass.log, op.frames);
            for (int s = 0; s < kFmSlots; ++s)
                ASSERT_EQ(pass.fm->fm_voices[s].tag, want.records[chunk * kFmSlots + s].tag)
                    << "slot " << s << " after chunk " << chunk;
            ++chunk;
        }
    }
}

}  // namespace
