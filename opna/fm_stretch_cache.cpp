#include "opna/fm_stretch_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/common.h"
#include "opna/fm_operator.h"

struct ArenaChunk {
    ArenaChunk* next;
    std::atomic<uint64_t> used;   // bytes carved so far
    unsigned char* data;          // StretchCache::chunk_bytes
};

namespace {

constexpr uint32_t kFirstSegmentFrames = 512;  // segments double up to the last size
constexpr uint32_t kLastSegmentFrames = 16384;
constexpr uint32_t kBuckets = 1u << 14;
constexpr uint64_t kArenaChunkBytes = 4u << 20;   // larger than any segment

uint64_t hash_state(const FmVoiceState& v) {
    uint64_t words[sizeof(FmVoiceState) / 8];
    static_assert(sizeof(FmVoiceState) % 8 == 0);
    std::memcpy(words, &v, sizeof words);
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint64_t w : words) {
        h ^= w;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    return h;
}

void save_progress(const FmVoice& v, VoiceProgress& p) {
    for (int k = 0; k < 4; ++k) {
        const FmOperator& o = v.operators[k];
        p.op[k] = OperatorProgress{o.envelope_level, o.output, o.previous_sine, o.envelope_state, o.state_start};
    }
    p.sample_clock = v.sample_clock;
    p.voice_status = v.voice_status;
}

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

// `bytes` (rounded up to 16) from the cache's chunks; null when the budget
// is spent (or a chunk cannot hold them). A chunk's fill level is atomic; a
// new chunk is taken under the lock.
unsigned char* take_arena(StretchCache& cache, uint64_t bytes) {
    bytes = (bytes + 15) & ~uint64_t{15};
    for (;;) {
        ArenaChunk* chunk = cache.arena.load(std::memory_order_acquire);
        if (chunk != nullptr) {
            uint64_t at = chunk->used.load(std::memory_order_relaxed);
            while (bytes <= cache.chunk_bytes - at)
                if (chunk->used.compare_exchange_weak(at, at + bytes, std::memory_order_relaxed))
                    return chunk->data + at;
        }
        if (cache.arena_full.load(std::memory_order_relaxed)) return nullptr;
        std::lock_guard<std::mutex> held(cache.arena_lock);
        if (cache.arena.load(std::memory_order_relaxed) != chunk) continue;   // another task took one
        ArenaChunk* next = nullptr;
        if (cache.arena_bytes + cache.chunk_bytes <= cache.budget)
            next = static_cast<ArenaChunk*>(std::malloc(sizeof(ArenaChunk)));
        if (next == nullptr) {
            cache.arena_full.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        next->data = static_cast<unsigned char*>(std::malloc(cache.chunk_bytes));
        if (next->data == nullptr) {
            std::free(next);
            cache.arena_full.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        next->used.store(0, std::memory_order_relaxed);
        next->next = cache.chunks;
        cache.chunks = next;
        cache.arena_bytes += cache.chunk_bytes;
        cache.arena.store(next, std::memory_order_release);
    }
}

Segment* new_segment(StretchCache& cache, uint32_t first, uint32_t frames) {
    const uint64_t checkpoint_bytes = sizeof(VoiceProgress) * (frames / kCheckpointFrames);
    const uint64_t bytes = sizeof(Segment) + checkpoint_bytes + sizeof(double) * frames;
    unsigned char* raw = take_arena(cache, bytes);
    if (raw == nullptr) return nullptr;
    auto* seg = reinterpret_cast<Segment*>(raw);
    seg->next = nullptr;
    seg->first = first;
    seg->frames = frames;
    seg->checkpoints = reinterpret_cast<VoiceProgress*>(raw + sizeof(Segment));
    seg->levels = reinterpret_cast<double*>(raw + sizeof(Segment) + checkpoint_bytes);
    return seg;
}

// The stretch's segment that takes frame `length`, added when the last one
// is full; null when the budget is spent.
Segment* segment_for(StretchCache& cache, Stretch& s, uint32_t length) {
    Segment* seg = s.last_segment;
    if (seg != nullptr && length < seg->first + seg->frames) return seg;
    const uint32_t frames = seg == nullptr ? kFirstSegmentFrames : std::min(2 * seg->frames, kLastSegmentFrames);
    Segment* next = new_segment(cache, length, frames);
    if (next == nullptr) return nullptr;
    if (seg == nullptr)
        s.first_segment = next;
    else
        seg->next = next;
    s.last_segment = next;
    return next;
}

// sum[i] += trunc_i32(levels[i] * 255 * velocity / 127), wrapping, for i < n:
// the contribution as rendering computes it. Runs of frames whose values all
// convert to 32 bits directly take a loop the compiler can vectorise, with
// eight- or four-lane vectors where the processor has them (the lanes round as scalar
// operations do). Not under ThreadSanitizer: the clones' resolver runs before
// its runtime is set up, and the program fails at load.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void add_scaled_levels(const double* levels, uint32_t n, uint8_t velocity, int16_t* sum) {
    constexpr uint32_t kRun = 64;
    double scaled[kRun];
    for (uint32_t at = 0; at < n; at += kRun) {
        const uint32_t m = std::min(kRun, n - at);
        for (uint32_t j = 0; j < m; ++j) scaled[j] = levels[at + j] * 255 * velocity / 127;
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

void open_stretch_cache(StretchCache& cache, uint64_t budget_bytes) {
    cache.budget = budget_bytes;
    cache.chunk_bytes = std::min(budget_bytes, kArenaChunkBytes);
    cache.buckets.assign(kBuckets, nullptr);
}

void close_stretch_cache(StretchCache& cache) {
    for (ArenaChunk* c = cache.chunks; c != nullptr;) {
        ArenaChunk* next = c->next;
        std::free(c->data);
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

Stretch* find_or_add_stretch(StretchCache& cache, const FmVoiceState& key) {
    const uint64_t hash = hash_state(key);
    Stretch*& bucket = cache.buckets[hash & (kBuckets - 1)];
    for (Stretch* s = bucket; s != nullptr; s = s->chain)
        if (s->hash == hash && std::memcmp(&s->start, &key, sizeof key) == 0) return s;
    unsigned char* raw = take_arena(cache, sizeof(Stretch));
    if (raw == nullptr) return nullptr;
    auto* s = reinterpret_cast<Stretch*>(raw);
    std::memset(static_cast<void*>(s), 0, sizeof(Stretch));
    s->start = key;
    s->tail = key;
    s->hash = hash;
    s->chain = bucket;
    bucket = s;
    return s;
}

void extend_stretch(StretchCache& cache, Stretch& s, uint32_t rate) {
    FmVoice v{};
    static_cast<FmVoiceState&>(v) = s.tail;
    const VoiceConstants c = voice_constants(v);
    const VoiceRun run = voice_run_for(v.algorithm, true);
    uint32_t length = s.length;
    bool sounding = true;
    while (length < s.target && sounding) {
        Segment* seg = segment_for(cache, s, length);
        if (seg == nullptr) {
            s.closed = true;
            break;
        }
        if (length % kCheckpointFrames == 0)
            save_progress(v, seg->checkpoints[(length - seg->first) / kCheckpointFrames]);
        // On to the target, the segment's end or the next checkpoint, whichever comes first.
        const uint32_t end =
            std::min({s.target, seg->first + seg->frames, (length / kCheckpointFrames + 1) * kCheckpointFrames});
        length += run(v, c, rate, nullptr, end - length, nullptr, seg->levels + (length - seg->first), sounding);
    }
    s.rendered = length - s.length;
    s.length = length;
    s.freed = !sounding;
    s.tail = v;
}

uint32_t materialize(FmVoice& record, Cursor& cur, uint32_t rate) {
    const Stretch& s = *cur.stretch;
    FmVoiceState& state = record;
    uint32_t resimulated = 0;
    if (cur.pos == s.length) {
        state = s.tail;
        if (s.freed) {   // the voice ended: a free slot
            record.output_velocity = 0;
            record.tag = 0;
        }
    } else {
        const Segment* seg = cur.segment != nullptr ? cur.segment : s.first_segment;
        while (cur.pos >= seg->first + seg->frames) seg = seg->next;
        state = s.start;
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

uint32_t note_heard(const Cursor& cur, uint32_t frames, uint64_t& replayed) {
    Stretch& s = *cur.stretch;
    const uint32_t take = std::min(frames, s.length - cur.pos);
    const uint32_t from = cur.pos;
    const uint32_t to = from + take;
    replayed += std::min(to, s.heard) - std::min(from, s.heard);
    s.heard = std::max(s.heard, to);
    return take;
}

uint32_t add_samples(Cursor& cur, uint8_t velocity, uint32_t frames, int16_t* sum) {
    const Stretch& s = *cur.stretch;
    const uint32_t take = std::min(frames, s.length - cur.pos);
    Segment* seg = cur.segment != nullptr ? cur.segment : s.first_segment;
    for (uint32_t done = 0; done < take;) {
        while (cur.pos >= seg->first + seg->frames) seg = seg->next;
        const uint32_t k = std::min(take - done, seg->first + seg->frames - cur.pos);
        add_scaled_levels(seg->levels + (cur.pos - seg->first), k, velocity, sum + done);
        done += k;
        cur.pos += k;
    }
    cur.segment = seg;
    return take;
}

uint32_t take_samples(Cursor& cur, uint8_t velocity, uint32_t frames, int16_t* sum, uint64_t& replayed) {
    note_heard(cur, frames, replayed);
    return add_samples(cur, velocity, frames, sum);
}
