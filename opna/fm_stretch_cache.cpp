/*
 * Stores the output of FM voices in segments carved from large chunks and plays it back into
 * 16-bit sums. A lookup by start state finds or makes a stretch, reserve_room chains segments onto
 * it, a run renders into them from the end record, and a cursor reads the levels back. A stretch
 * enters and leaves its hash chain and the recency list together, since eviction walks both. Room
 * must be reserved before a run starts, because the run follows segment links without testing for
 * null. Nothing here takes a lock, so the caller orders the calls that change the cache.
 */
#include "opna/fm_stretch_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/common.h"
#include "opna/fm_operator.h"

// A chunk's header; the rest of the chunk's bytes follow it.
struct alignas(16) ArenaChunk {
    ArenaChunk* next;
};

namespace {

// A power of two, so that masking a hash with kBuckets - 1 picks a bucket.
constexpr uint32_t kBuckets = 1u << 14;
constexpr uint64_t kArenaChunkBytes = 4u << 20;

// Stores what rendering changes in a voice. load_progress must restore the same fields: one saved
// but not loaded would keep its value from the stretch's start.
void save_progress(const FmVoice& v, VoiceProgress& p) {
    for (int k = 0; k < 4; ++k) {
        const FmOperator& o = v.operators[k];
        p.op[k] = OperatorProgress{o.envelope_level, o.output, o.previous_sine, o.envelope_state, o.state_start};
    }
    p.sample_clock = v.sample_clock;
    p.voice_status = v.voice_status;
}

// Overwrites the changing fields only, so the record must already hold the stretch's start state,
// which supplies the rest.
void load_progress(FmVoice& v, const VoiceProgress& p) {
    for (int k = 0; k < 4; ++k) {
        FmOperator& o = v.operators[k];
        o.envelope_level = p.op[k].envelope_level;
        o.output = p.op[k].output;
        o.previous_sine = p.op[k].previous_sine;
        o.envelope_state = p.op[k].envelope_state;
        o.state_start = p.op[k].state_start;
    }
    v.sample_clock = p.sample_clock;
    v.voice_status = p.voice_status;
}

// `bytes` (rounded up to 16) carved from the cache's chunks, taking a new
// chunk when the current one cannot hold them; null when the budget is spent.
void* carve(StretchCache& cache, uint64_t bytes) {
    // Keeps every carved offset a multiple of 16, as the header's size is: 20 bytes become 35 with
    // the low four bits cleared, 32.
    bytes = (bytes + 15) & ~uint64_t{15};
    // Also keeps the unsigned subtraction below from wrapping round to a huge room.
    if (cache.chunk_bytes <= sizeof(ArenaChunk)) return nullptr;   // a budget too small for anything
    const uint64_t room = cache.chunk_bytes - sizeof(ArenaChunk);
    if (cache.chunks != nullptr && bytes <= room - cache.carved) {
        void* at = reinterpret_cast<unsigned char*>(cache.chunks + 1) + cache.carved;
        cache.carved += bytes;
        return at;
    }
    // A request larger than a whole chunk fails without marking the arena full, so smaller
    // requests can still get new chunks.
    if (cache.arena_full || bytes > room) return nullptr;
    void* raw = nullptr;
    // Memory is taken in whole chunks: a budget of 10 MiB yields two chunks of 4 MiB, as a third
    // would bring the total to 12.
    if (cache.arena_bytes + cache.chunk_bytes <= cache.budget) raw = std::malloc(cache.chunk_bytes);
    if (raw == nullptr) {
        // Stays set after either a spent budget or a failed malloc, so no later call asks again;
        // what is left of the current chunk can still be carved.
        cache.arena_full = true;
        return nullptr;
    }
    auto* chunk = static_cast<ArenaChunk*>(raw);
    chunk->next = cache.chunks;
    cache.chunks = chunk;
    cache.arena_bytes += cache.chunk_bytes;
    cache.carved = bytes;
    return chunk + 1;
}

// A missing neighbour means the stretch is at that end of the list, so the cache's own end pointer
// is moved instead.
void unlink_recent(StretchCache& cache, Stretch& s) {
    StretchStore& at = s.store;
    (at.newer != nullptr ? at.newer->store.older : cache.newest) = at.older;
    (at.older != nullptr ? at.older->store.newer : cache.oldest) = at.newer;
    at.newer = at.older = nullptr;
}

// The stretch must not be in the list already. In an empty list it becomes the oldest as well as
// the newest.
void link_newest(StretchCache& cache, Stretch& s) {
    s.store.older = cache.newest;
    s.store.newer = nullptr;
    (cache.newest != nullptr ? cache.newest->store.newer : cache.oldest) = &s;
    cache.newest = &s;
}

// Evicts the least recently played stretch that no slot plays and no job
// renders: out of its bucket and the list, its segments and record onto the
// free lists. False when every stretch is held so.
bool evict_one(StretchCache& cache, CursorSet set) {
    Stretch* victim = cache.oldest;
    while (victim != nullptr && (victim->job != nullptr || stretch_in_use(*victim, set)))
        victim = victim->store.newer;
    if (victim == nullptr) return false;
    StretchStore& at = victim->store;
    // The victim is known to be in the chain its stored hash selects, so the walk needs no test
    // for the chain's end.
    Stretch** link = &cache.buckets[at.hash & (kBuckets - 1)];
    while (*link != victim) link = &(*link)->store.chain;
    *link = at.chain;
    unlink_recent(cache, *victim);
    if (at.first_segment != nullptr) {
        // The whole run of segments joins the free list in one step through last_segment, however
        // long the stretch is.
        at.last_segment->next = cache.free_segments;
        cache.free_segments = at.first_segment;
    }
    // A free record has left its bucket, so its chain link serves as the free list's link.
    at.chain = cache.free_stretches;
    cache.free_stretches = victim;
    ++cache.evicted;
    return true;
}

// A free stretch record or segment: from its free list, carved, or made free
// by evicting; null when none can be had.
Stretch*& next_free(Stretch& s) { return s.store.chain; }
Segment*& next_free(Segment& s) { return s.next; }

// Recycled items come first, then new memory, then eviction. Each eviction frees at least a
// stretch record, but a victim may own no segments, so a request for a segment can evict several
// before it succeeds. The item returned still holds old or uninitialised bytes, which the caller
// must set.
template <typename T>
T* take_free(StretchCache& cache, T*& free_list, CursorSet set) {
    for (;;) {
        if (free_list != nullptr) {
            T* item = free_list;
            free_list = next_free(*item);
            return item;
        }
        if (void* raw = carve(cache, sizeof(T))) return static_cast<T*>(raw);
        if (!evict_one(cache, set)) return nullptr;
    }
}

// sum[i] += trunc_i32(levels[i] * 255 * velocity / 127), wrapping, for i < n:
// the contribution as rendering computes it. Runs of frames whose values all
// convert to 32 bits directly take a loop the compiler can vectorise, with
// eight- or four-lane vectors where the processor has them (the lanes round as scalar
// operations do). Not under ThreadSanitizer: the clones' resolver runs before
// its runtime is set up, and the program fails at load. Only with glibc: the
// clones are chosen by an indirect function, which a static musl program
// and Windows cannot resolve.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && defined(__GLIBC__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void add_scaled_levels(const double* levels, uint32_t n, uint8_t velocity, int16_t* sum) {
    constexpr uint32_t kRun = 64;
    double scaled[kRun];
    for (uint32_t at = 0; at < n; at += kRun) {
        const uint32_t m = std::min(kRun, n - at);
        const double* from = levels + at;
        // The levels stream from memory; the prefetchers stop at each page's edge.
        if (at + 2 * kRun < n)
            for (uint32_t k = 0; k < kRun; k += 8) __builtin_prefetch(from + 2 * kRun + k);
        // The order of the operations is part of the result: folding 255 * velocity / 127 into one
        // factor would round differently and could change a truncated sample.
        for (uint32_t j = 0; j < m; ++j) scaled[j] = from[j] * 255 * velocity / 127;
        // The comparisons are negated so that a NaN, which fails both, counts as outside.
        // -2147483648.0 is inside and 2147483648.0 is not; a plain cast of a value outside is
        // undefined, so one such value sends the whole run to trunc_i32.
        int outside = 0;
        for (uint32_t j = 0; j < m; ++j)
            outside |= static_cast<int>(!(scaled[j] >= -2147483648.0)) | static_cast<int>(!(scaled[j] < 2147483648.0));
        int16_t* to = sum + at;
        if (outside == 0) {
            for (uint32_t j = 0; j < m; ++j) to[j] = add_i16(to[j], static_cast<int32_t>(scaled[j]));
        } else {
            for (uint32_t j = 0; j < m; ++j) to[j] = add_i16(to[j], trunc_i32(scaled[j]));
        }
    }
}

}  // namespace

uint64_t fm_state_hash(const FmVoiceState& v) {
    uint64_t words[sizeof(FmVoiceState) / 8];
    static_assert(sizeof(FmVoiceState) % 8 == 0);
    std::memcpy(words, &v, sizeof words);
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t w : words) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        // A multiplication carries only towards higher bits, so the upper half is folded down to
        // reach the low bits that choose the bucket.
        h ^= h >> 32;
    }
    return h;
}

bool stretch_in_use(const Stretch& s, CursorSet set) {
    for (int k = 0; k < set.count; ++k)
        if (set.cursors[k].stretch == &s) return true;
    return false;
}

void open_stretch_cache(StretchCache& cache, uint64_t budget_bytes) {
    cache.budget = budget_bytes;
    // A budget under 4 MiB becomes a single chunk of its own size.
    cache.chunk_bytes = std::min(budget_bytes, kArenaChunkBytes);
    cache.buckets.assign(kBuckets, nullptr);
}

// Stretches and segments live inside the chunks, so every pointer to one is dead after this, those
// in buckets and cursors included.
void close_stretch_cache(StretchCache& cache) {
    for (ArenaChunk* c = cache.chunks; c != nullptr;) {
        ArenaChunk* next = c->next;
        std::free(c);
        c = next;
    }
    cache.chunks = nullptr;
}

bool lfo_inert(const FmApu& fm, const FmVoice& v) {
    if (fm.sample_rate == 0) return false;
    if (fm.lfo_omega == 0) return true;
    return v.pm_depth_cents == 0 && v.am_depth_db == 0 && std::isfinite(v.frequency) && v.frequency > 0;
}

Stretch* find_or_add_stretch(StretchCache& cache, const FmVoiceState& key, CursorSet in_use) {
    return find_or_add_stretch(cache, key, fm_state_hash(key), in_use);
}

// Returns null when neither memory nor an evictable stretch is left. A new stretch has no room
// yet, and until a cursor in the set plays it or a job holds it, a later eviction may take it.
Stretch* find_or_add_stretch(StretchCache& cache, const FmVoiceState& key, uint64_t hash, CursorSet in_use) {
    const auto chain_of = [&]() -> Stretch*& { return cache.buckets[hash & (kBuckets - 1)]; };
    for (Stretch* s = chain_of(); s != nullptr; s = s->store.chain)
        if (s->store.hash == hash && std::memcmp(&s->store.start, &key, sizeof key) == 0) {
            touch_stretch(cache, *s);
            return s;
        }
    Stretch* s = take_free(cache, cache.free_stretches, in_use);
    if (s == nullptr) return nullptr;
    // Clears what a recycled record held: no segments, no room, no job, nothing heard, length 0.
    std::memset(static_cast<void*>(s), 0, sizeof(Stretch));
    s->store.start = key;
    s->store.hash = hash;
    // With no frame rendered, the state at the end is the start state, so the first run begins
    // there.
    s->end.tail = key;
    Stretch*& bucket = chain_of();   // an eviction may have changed the chain
    s->store.chain = bucket;
    bucket = s;
    link_newest(cache, *s);
    return s;
}

void touch_stretch(StretchCache& cache, Stretch& s) {
    if (cache.newest == &s) return;
    unlink_recent(cache, s);
    link_newest(cache, s);
}

// Returns the room actually reached, which may be less than asked, and a run's target must not
// exceed it. The stretch itself must be played by a cursor in the set or have a job, or the
// evictions made here could choose it.
uint32_t reserve_room(StretchCache& cache, Stretch& s, uint32_t frames, CursorSet in_use) {
    StretchStore& at = s.store;
    while (at.room < frames) {
        Segment* seg = take_free(cache, cache.free_segments, in_use);
        if (seg == nullptr) break;
        seg->next = nullptr;
        // Segments follow one another without gaps, so the room so far is the first frame of the
        // new one.
        seg->first = at.room;
        (at.last_segment != nullptr ? at.last_segment->next : at.first_segment) = seg;
        at.last_segment = seg;
        // A null tail segment means the next frame to render had no segment; this one starts
        // exactly there.
        if (s.end.tail_segment == nullptr) s.end.tail_segment = seg;
        at.room += kSegmentFrames;
    }
    return at.room;
}

// Keeps the segments that hold rendered frames, and the first one in any case. A segment starting
// exactly at the length holds none, so it goes to the free list with those after it.
void trim_room(StretchCache& cache, Stretch& s) {
    StretchStore& at = s.store;
    Segment* last = at.first_segment;
    if (last == nullptr) return;
    while (last->next != nullptr && last->next->first < s.end.length) last = last->next;
    if (last->next == nullptr) return;
    at.last_segment->next = cache.free_segments;
    cache.free_segments = last->next;
    last->next = nullptr;
    at.last_segment = last;
    at.room = last->first + kSegmentFrames;
    // The tail may have pointed at a segment just given away. Null lets reserve_room set it again
    // if the stretch grows.
    if (s.end.tail_segment != last) s.end.tail_segment = nullptr;
}

void stretch_run_start(StretchRun& s, StretchEnd& end, uint32_t target) {
    s.end = &end;
    s.target = target;
    s.v = FmVoice{};
    static_cast<FmVoiceState&>(s.v) = end.tail;
    s.c = voice_constants(s.v);
    s.length = end.length;
    s.seg = end.tail_segment;
    // Taken for granted, not read from the end record: stretch_run_finish derives freed from this
    // flag, so a stretch that has already ended must not be started again.
    s.sounding = true;
}

// Returns the number of frames to render next and where their levels go, or 0 when the run is
// over. With C frames between checkpoints, a length of 2C + 5 and a target of 5C, the piece is C -
// 5 frames, so the next one starts on a checkpoint.
uint32_t stretch_run_piece(StretchRun& s, double*& levels) {
    if (s.length >= s.target || !s.sounding) return 0;
    if (s.length == s.seg->first + kSegmentFrames) s.seg = s.seg->next;
    // The checkpoint is the state before this frame is rendered, so it must be saved before the
    // caller runs the piece.
    if (s.length % kCheckpointFrames == 0)
        save_progress(s.v, s.seg->checkpoints[(s.length - s.seg->first) / kCheckpointFrames]);
    // On to the target or the next checkpoint, whichever comes first.
    const uint32_t stop = std::min(s.target, (s.length / kCheckpointFrames + 1) * kCheckpointFrames);
    levels = s.seg->levels + (s.length - s.seg->first);
    return stop - s.length;
}

// A voice that ends inside a piece reports fewer frames than it was given; the cleared flag then
// makes the next piece 0.
void stretch_run_advance(StretchRun& s, uint32_t done, bool sounding) {
    s.length += done;
    s.sounding = sounding;
}

uint32_t stretch_run_finish(StretchRun& s) {
    StretchEnd& end = *s.end;
    Segment* seg = s.seg;
    // After a full segment the tail moves on to the next, which is null when the room is used up.
    if (seg != nullptr && s.length == seg->first + kSegmentFrames) seg = seg->next;
    const uint32_t rendered = s.length - end.length;
    end.length = s.length;
    end.tail_segment = seg;
    end.freed = !s.sounding;
    // Copies only the FmVoiceState part, leaving the tag and output velocity behind.
    end.tail = s.v;
    return rendered;
}

uint32_t extend_stretch(StretchEnd& end, uint32_t target, uint32_t rate) {
    StretchRun s;
    stretch_run_start(s, end, target);
    const VoiceRun run = voice_run_for(s.v.algorithm, true);
    double* levels = nullptr;
    while (const uint32_t n = stretch_run_piece(s, levels)) {
        bool sounding = true;
        const uint32_t done = run(s.v, s.c, rate, nullptr, n, nullptr, levels, sounding);
        stretch_run_advance(s, done, sounding);
    }
    return stretch_run_finish(s);
}

// Fills the record with the state at the cursor's place, without moving the cursor, and returns
// the frames simulated again to get there. The place must not lie beyond the stretch's length.
uint32_t materialize(FmVoice& record, Cursor& cur, uint32_t rate) {
    const Stretch& s = *cur.stretch;
    FmVoiceState& state = record;
    uint32_t resimulated = 0;
    if (cur.pos == s.end.length) {
        state = s.end.tail;
        if (s.end.freed) {   // the voice ended: a free slot
            record.output_velocity = 0;
            record.tag = 0;
        }
    } else {
        // The cursor's segment is a shortcut that lies at or before its place; the links lead only
        // forwards.
        const Segment* seg = cur.segment != nullptr ? cur.segment : s.store.first_segment;
        while (cur.pos >= seg->first + kSegmentFrames) seg = seg->next;
        state = s.store.start;
        // With C frames between checkpoints, a place of 2C + 5 loads the checkpoint at 2C and runs
        // 5 frames.
        const uint32_t from = cur.pos / kCheckpointFrames * kCheckpointFrames;
        load_progress(record, seg->checkpoints[(from - seg->first) / kCheckpointFrames]);
        bool sounding = true;
        resimulated = cur.pos - from;
        voice_run_for(record.algorithm, true)(record, voice_constants(record), rate, nullptr, resimulated, nullptr,
                                              nullptr, sounding);
    }
    cur.stale = false;
    return resimulated;
}

// Counts the frames about to be taken without moving the cursor, so it must run before add_samples
// does.
uint32_t note_heard(const Cursor& cur, uint32_t frames, uint64_t& replayed) {
    Stretch& s = *cur.stretch;
    const uint32_t take = std::min(frames, stretch_available(s) - cur.pos);
    const uint32_t from = cur.pos;
    const uint32_t to = from + take;
    // Only frames below the old heard mark count as replayed. With heard at 100, a place of 80 and
    // 40 frames taken, 100 - 80 = 20 are replays and the mark moves to 120.
    replayed += std::min(to, s.heard) - std::min(from, s.heard);
    s.heard = std::max(s.heard, to);
    return take;
}

// Changes only the cursor and the sum. A return below `frames` means the stretch has no more to
// read for now, and the rest of the sum is left as it was.
uint32_t add_samples(Cursor& cur, uint8_t velocity, uint32_t frames, int16_t* sum) {
    const Stretch& s = *cur.stretch;
    const uint32_t take = std::min(frames, stretch_available(s) - cur.pos);
    Segment* seg = cur.segment != nullptr ? cur.segment : s.store.first_segment;
    for (uint32_t done = 0; done < take;) {
        while (cur.pos >= seg->first + kSegmentFrames) seg = seg->next;
        const uint32_t k = std::min(take - done, seg->first + kSegmentFrames - cur.pos);
        add_scaled_levels(seg->levels + (cur.pos - seg->first), k, velocity, sum + done);
        done += k;
        cur.pos += k;
    }
    // May be a segment just read to its end; the next call steps past it.
    cur.segment = seg;
    return take;
}

uint32_t take_samples(Cursor& cur, uint8_t velocity, uint32_t frames, int16_t* sum, uint64_t& replayed) {
    note_heard(cur, frames, replayed);
    return add_samples(cur, velocity, frames, sum);
}
