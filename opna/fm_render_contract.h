// The FM renderer's determinism contract, stated once: the block renderer
// (opna/fm_render_block.cpp), its stretch cache (opna/fm_stretch_cache.h),
// the jobs that render notes ahead (opna/fm_prefetch.h) and the forecast they
// work from (opna/fm_note_log.h) all keep these rules and point here.
//
// 1. A stretch, and its key. While no event touches a voice, what it plays
//    from now on is a function of its FmVoiceState alone (the tag only says
//    where the output goes, the output velocity only scales it), as long as
//    the LFO cannot reach it (lfo_inert): the LFO is still (0 rad/s, every LFO
//    value is +0), or the voice has no modulation depth and a finite positive
//    frequency (base + 0 * lfo is then the still frequency, the AM exponent
//    +-0). Such a voice plays a stretch: the algorithm's output per frame,
//    before the velocity scale, from a start state. A stretch is found by the
//    exact bytes of that state (FmVoiceState has no padding, opna/fm_apu.h)
//    and by nothing else, so notes played louder or softer share it. It holds
//    those outputs, a checkpoint of the fields rendering changes every
//    kCheckpointFrames frames, and its end record: how far it is rendered and
//    the state there (the cleared state when the voice ends in it).
//
// 2. Replay equals live rendering, bit for bit. A replayed frame is the
//    stored output times 255 * output_velocity / 127, truncated to 32 bits
//    and added with 16-bit wrap, the operations and order of the live loop
//    (voice_run_for, opna/fm_operator.h); a slot's record is brought to its
//    place from the checkpoint at or before it by the same loop. Proved by
//    tests/test_fm_renderer.cpp (BlockRendererMatchesReference): against
//    fm_render_reference, the same output, channel sums, fm_active and voice
//    records after every chunk, every cache, thread and LFO setting.
//
// 3. Whoever extends a stretch runs the same code from the same state:
//    extend_stretch from the stretch's end record, be it the block renderer's
//    batch task or a render-ahead job on its own copy of that record. A
//    stretch's frames therefore do not depend on who rendered them, or when.
//
// 4. Readers read only published frames. With no job on a stretch its end
//    record says how far it may be read; with one, the length the job has
//    published (stored with release after each piece, loaded with acquire).
//    A voice that needs more claims the stretch: the job is taken back from
//    its runner (cancelled if not started, else stopped after its piece and
//    waited for) and its end record becomes the stretch's. A stretch with a
//    job is never evicted and its room never changes; memory is taken only on
//    the calling thread, before a job is posted or a batch runs.
//
// 5. What may depend on timing, and why the bytes cannot. Which stretches are
//    rendered early and how far (jobs run when workers are free; a claimed
//    job leaves the rest of its note to the blocks), which stretches are
//    evicted and when (the least recently played one no slot plays and no
//    job renders, once the budget is spent), and the counts --stats prints.
//    None of it reaches a byte: a voice finds a stretch only by its own exact
//    state, so a stretch rendered early, late, never, evicted, or from a
//    forecast that was wrong changes only whether the voice replays or
//    renders live, and by 2 and 3 both give the same frames. Proved by the
//    lying-forecast and runner-seam cases of the same test (jobs at once,
//    never, part way) and by tests/test_fm_e2e.cpp's song rendered through
//    the forecast at -j 1, 2 and 8 and with the cache off.
//
// 6. Voice records. A slot that plays from the cache keeps its record as it
//    was when it began (or was last brought up to date); only its tag and
//    key-off bits, which the slot searches read, are kept current, and a slot
//    that ends gets its end record at once. fm_voice_for_change (opna/fm_apu.h)
//    brings a record up to date before a change, fm_sync_voices
//    (opna/fm_renderer.h) before records are read.
#pragma once
