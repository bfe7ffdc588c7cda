// The FM block renderer's working memory: the cache of rendered voice
// stretches, each slot's place in the stretch it plays, and the buffers the
// voices are summed in. One is made per rendering pass and handed to
// render_fm (opna/render_fm.h) and to every function that changes an FM
// voice. Its rules, and why its bytes never depend on threads or timing:
// opna/fm_render_contract.h.
#pragma once
#include <cstdint>

#include "core/worker_pool.h"
#include "opna/fm_apu.h"
#include "opna/fm_note_log.h"
#include "opna/fm_render_contract.h"

// Size of the stretch cache's memory: stretch records, segments and
// checkpoints together (its pages are only touched as it fills).
constexpr uint64_t kFmCacheBudgetBytes = 192ull << 20;

// What the renderer did, for --stats and the tests; it may depend on timing.
struct FmRenderStats {
    uint64_t voice_frames_rendered = 0;   // frames computed operator by operator, re-simulation included
    uint64_t voice_frames_replayed = 0;   // frames of output that repeat frames rendered before
    uint64_t cache_peak_bytes = 0;
    bool cache_budget_spent = false;      // the cache filled: stretches were evicted to make room
    uint64_t stretches_evicted = 0;
    uint64_t jobs_posted = 0;             // render-ahead jobs handed to the runner
};

// cache: replay stretches rendered before (off: every voice renders live,
// still a run of frames at a time and on the pool render_fm is given).
FmRenderer* fm_renderer_create(bool cache, uint64_t budget_bytes = kFmCacheBudgetBytes);
// Takes every render-ahead job back from its runner first.
void fm_renderer_destroy(FmRenderer* renderer);
FmRenderStats fm_renderer_stats(const FmRenderer& renderer);

// Renders the stretches of the notes a forecast lists (opna/fm_note_log.h)
// ahead of them, as background tasks on `runner` (opna/fm_prefetch.h; in a
// render, the worker pool's, so no render runs more threads than -j). The
// forecast is asked for as the first block renders. Does nothing with the
// cache off.
void fm_renderer_prefetch(FmRenderer& renderer, FmForecast forecast, void* context, TaskRunner runner);

// Brings every slot up to the exact record of the current frame.
void fm_sync_voices(FmApu& fm, FmRenderer& renderer);

// Forgets where each slot is in the stretch it plays, before the FM unit's
// records are replaced by others (a state restored from a snapshot): the
// slots then find their stretches by their new records, as a slot whose
// record an event changed does; `frame` is the restored state's frame of the
// song. The cache is kept; render-ahead takes its jobs back and waits for
// fm_renderer_resume_ahead.
void fm_renderer_forget_slots(FmRenderer& renderer, uint64_t frame);
// Render-ahead goes on from the current frame with the notes its forecast
// lists from there (after fm_renderer_forget_slots; otherwise nothing).
void fm_renderer_resume_ahead(FmRenderer& renderer);
