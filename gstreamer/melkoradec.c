/* melkoradec: the song from the sink pad, the stream's frames out of the
 * source pad's task; see melkoradec.h for who touches what. */
#include "gstreamer/melkoradec.h"

#include <gst/audio/audio.h>
#include <string.h>

#include "api/melkora.h"
#include "gstreamer/dec_properties.h"
#include "gstreamer/typefind.h"

GST_DEBUG_CATEGORY_STATIC(melkoradec_debug);
#define GST_CAT_DEFAULT melkoradec_debug

enum {
    kBlockFrames = 4096,   /* frames per buffer pushed */
    kFrameBytes = 4,       /* left and right, 16 bits each */
};

/* What the sink pad has done with the song. */
typedef enum { kCollecting, kOpened, kRefused } SongState;

struct _GstMelkoraDec {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;

    DecProperties properties;    /* object lock */

    /* The sink pad's streaming thread's. */
    SongState song_state;
    GByteArray* song;            /* the bytes so far, until opened */

    /* Set when the song opens; then the source task's, and a seek's while it
     * holds the source pad's stream lock. */
    melkora_stream* stream;
    melkora_settings* settings;  /* those the stream was opened with */
    GstSegment segment;          /* in time; start at a frame's timestamp */
    guint64 end;                 /* the frame after the last one to push (the segment's stop) */
    guint32 seqnum;              /* of the seek the segment comes from, 0: none */
    gboolean need_stream_start, need_segment, discont;
    GstTagList* tags;            /* pushed after the first segment, then NULL */

    /* Object lock: what queries read. */
    guint32 rate;                /* 0 until the song is open */
    guint64 frames;              /* the song's length; with tail auto it may shrink once the end is known */
    guint64 position;            /* the next frame pushed */

    gint deactivating;           /* atomic: the source pad is going down, so a render in progress stops */

    /* The level pass's progress messages (on the thread that runs it). */
    gboolean prepared;           /* the source task has had the stream find its level */
    gboolean progress_started;   /* a progress message was posted */
    guint progress_percent;      /* the last one posted */
};

G_DEFINE_TYPE(GstMelkoraDec, gst_melkora_dec, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/midi; audio/x-midi; " MELKORA_RAY_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, layout = (string) interleaved, "
                    "channels = (int) 2, rate = (int) [ 1, MAX ]"));

/* The timestamp of a frame, rounded up: so the frame of a timestamp, which a
 * seek rounds down (frame = time * rate / 1e9), is that frame again. */
static GstClockTime frame_time(guint64 frame, guint32 rate) {
    return gst_util_uint64_scale_int_ceil(frame, GST_SECOND, (gint)rate);
}

static guint64 time_frame(GstClockTime time, guint32 rate) {
    return gst_util_uint64_scale_int(time, (gint)rate, GST_SECOND);
}

/* The frames before a stop time: those whose timestamps lie before it (so a
 * stop at a frame's timestamp ends before that frame). */
static guint64 end_frame(GstClockTime stop, guint32 rate) {
    return stop == 0 ? 0 : time_frame(stop - 1, rate) + 1;
}

static int stream_cancelled(void* user) {
    GstMelkoraDec* self = user;
    return g_atomic_int_get(&self->deactivating);
}

static void post_progress(GstMelkoraDec* self, GstProgressType type, guint percent) {
    gchar* text = type == GST_PROGRESS_TYPE_COMPLETE ? g_strdup("The level is found")
                                                     : g_strdup_printf("Finding the level: %u%%", percent);
    GstMessage* message = gst_message_new_progress(GST_OBJECT(self), type, "level", text);
    g_free(text);
    gst_structure_set((GstStructure*)gst_message_get_structure(message), "percent", G_TYPE_INT, (gint)percent, NULL);
    gst_element_post_message(GST_ELEMENT(self), message);
}

/* While the stream finds the level (a silent pass over the song): a progress
 * message at the start and at each further tenth. */
static int level_progress(uint64_t done, uint64_t total, void* user) {
    GstMelkoraDec* self = user;
    const guint percent = total == 0 || done >= total ? 100 : (guint)gst_util_uint64_scale(done, 100, total);
    if (!self->progress_started) {
        self->progress_started = TRUE;
        self->progress_percent = percent;
        post_progress(self, GST_PROGRESS_TYPE_START, percent);
    } else if (percent / 10 > self->progress_percent / 10) {
        self->progress_percent = percent;
        post_progress(self, GST_PROGRESS_TYPE_CONTINUE, percent);
    }
    return g_atomic_int_get(&self->deactivating);
}

/* Has the stream find its level, if the song's first seek has not; FALSE when
 * that failed (an error posted) or was cancelled. */
static gboolean find_level(GstMelkoraDec* self) {
    self->prepared = TRUE;
    const int status = melkora_stream_prepare(self->stream);
    /* Reading renders ahead of the reads, and calls the progress callback again: not a level pass. */
    melkora_stream_set_progress(self->stream, NULL, NULL);
    if (self->progress_started) {
        post_progress(self, status == MELKORA_OK ? GST_PROGRESS_TYPE_COMPLETE : GST_PROGRESS_TYPE_ERROR,
                      status == MELKORA_OK ? 100 : self->progress_percent);
    }
    if (status == MELKORA_OK || g_atomic_int_get(&self->deactivating)) return status == MELKORA_OK;
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", melkora_stream_error(self->stream)), ("%s", melkora_strerror(status)));
    return FALSE;
}

/* Posts a refused property value (and forgets it); FALSE when there was one. */
static gboolean report_refused_property(GstMelkoraDec* self) {
    GST_OBJECT_LOCK(self);
    gchar* refused = self->properties.refused;
    self->properties.refused = NULL;
    GST_OBJECT_UNLOCK(self);
    if (refused == NULL) return TRUE;
    GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Bad property value %s", refused), (NULL));
    g_free(refused);
    return FALSE;
}

static GstTagList* song_tags(const melkora_song_info* info) {
    GstTagList* tags = gst_tag_list_new_empty();
    if (info->title != NULL && *info->title != '\0' && g_utf8_validate(info->title, -1, NULL))
        gst_tag_list_add(tags, GST_TAG_MERGE_APPEND, GST_TAG_TITLE, info->title, NULL);
    if (info->copyright != NULL && *info->copyright != '\0' && g_utf8_validate(info->copyright, -1, NULL))
        gst_tag_list_add(tags, GST_TAG_MERGE_APPEND, GST_TAG_COPYRIGHT, info->copyright, NULL);
    for (guint32 i = 0; i < info->text_count; ++i) {
        const char* text = info->texts[i];
        if (*text != '\0' && g_utf8_validate(text, -1, NULL))
            gst_tag_list_add(tags, GST_TAG_MERGE_APPEND, GST_TAG_COMMENT, text, NULL);
    }
    gst_tag_list_add(tags, GST_TAG_MERGE_APPEND, MELKORA_TAG_SYNTHESIZER,
                     info->synth == MELKORA_SYNTH_FM ? "FM" : "NES APU", GST_TAG_CONTAINER_FORMAT,
                     info->format == 2 ? "RAY" : "Standard MIDI File", NULL);
    return tags;
}

static void src_loop(gpointer data);

/* Empties the song's bytes, letting their memory go (the stream keeps its own copy). */
static void drop_song_bytes(GstMelkoraDec* self) {
    if (self->song->len == 0) return;
    g_byte_array_unref(self->song);
    self->song = g_byte_array_new();
}

/* The song's name for the library's texts: the file upstream reads, or its
 * URI when it is not a file, as upstream answers a URI query; "-" when it
 * does not. Freed with g_free. */
static gchar* upstream_song_name(GstMelkoraDec* self) {
    gchar* name = NULL;
    GstQuery* query = gst_query_new_uri();
    if (gst_pad_peer_query(self->sinkpad, query)) {
        gchar* uri = NULL;
        gst_query_parse_uri(query, &uri);
        if (uri != NULL && g_str_has_prefix(uri, "file:")) name = g_filename_from_uri(uri, NULL, NULL);
        if (name == NULL) {
            name = uri;
        } else {
            g_free(uri);
        }
    }
    gst_query_unref(query);
    return name != NULL ? name : g_strdup("-");
}

/* At the song's end: opens it and starts the source pad's task. A song that
 * cannot be opened posts the library's reason. */
static void open_song(GstMelkoraDec* self) {
    if (self->song_state != kCollecting) return;
    self->song_state = kRefused;
    if (!report_refused_property(self)) return;
    if (self->song->len == 0) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("The song is empty"), (NULL));
        return;
    }
    GST_OBJECT_LOCK(self);
    melkora_settings* settings = dec_properties_settings(&self->properties);
    GST_OBJECT_UNLOCK(self);
    if (settings == NULL) {
        GST_ELEMENT_ERROR(self, CORE, FAILED, ("Out of memory"), (NULL));
        return;
    }
    melkora_stream* stream = NULL;
    gchar* name = upstream_song_name(self);
    const int status = melkora_stream_open_named_memory(self->song->data, self->song->len, name, settings, &stream);
    g_free(name);
    drop_song_bytes(self);
    if (status != MELKORA_OK) {
        const char* reason = stream != NULL ? melkora_stream_error(stream) : melkora_strerror(status);
        if (status == MELKORA_ERROR_BAD_SETTING)
            GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("%s", reason), ("%s", melkora_strerror(status)));
        else
            GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", reason), ("%s", melkora_strerror(status)));
        melkora_stream_free(stream);
        melkora_settings_free(settings);
        return;
    }
    melkora_song_info info;
    if (melkora_stream_info(stream, &info) != MELKORA_OK) memset(&info, 0, sizeof info);
    melkora_stream_set_cancel(stream, stream_cancelled, self);
    melkora_stream_set_progress(stream, level_progress, self);
    const guint32 rate = melkora_stream_rate(stream);
    const guint64 frames = melkora_stream_frames(stream);
    /* Under the stream lock, as a seek reads these once the rate is set. */
    GST_PAD_STREAM_LOCK(self->srcpad);
    self->song_state = kOpened;
    self->stream = stream;
    self->settings = settings;
    self->tags = song_tags(&info);
    gst_segment_init(&self->segment, GST_FORMAT_TIME);
    self->segment.duration = frame_time(frames, rate);
    self->end = G_MAXUINT64;
    self->seqnum = 0;
    self->need_stream_start = self->need_segment = self->discont = TRUE;
    self->prepared = self->progress_started = FALSE;
    self->progress_percent = 0;
    GST_OBJECT_LOCK(self);
    self->rate = rate;
    self->frames = frames;
    self->position = 0;
    GST_OBJECT_UNLOCK(self);
    GST_PAD_STREAM_UNLOCK(self->srcpad);
    GST_INFO_OBJECT(self, "opened: %" G_GUINT64_FORMAT " frames at %u Hz", frames, rate);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_duration_changed(GST_OBJECT(self)));
    gst_pad_start_task(self->srcpad, src_loop, self->srcpad, NULL);
}

static GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
    (void)pad;
    GstMelkoraDec* self = GST_MELKORA_DEC(parent);
    if (self->song_state != kCollecting) {
        gst_buffer_unref(buffer);
        return self->song_state == kOpened ? GST_FLOW_EOS : GST_FLOW_ERROR;
    }
    const gsize size = gst_buffer_get_size(buffer);
    if (size > kMelkoraMaxSongBytes - self->song->len) {
        gst_buffer_unref(buffer);
        self->song_state = kRefused;
        drop_song_bytes(self);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("The song is larger than %d MiB", kMelkoraMaxSongBytes >> 20),
                          (NULL));
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("The song's data cannot be read"), (NULL));
        return GST_FLOW_ERROR;
    }
    g_byte_array_append(self->song, map.data, (guint)map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
}

/* Upstream's events end here: the source pad makes its own stream. */
static gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    (void)pad;
    GstMelkoraDec* self = GST_MELKORA_DEC(parent);
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
        open_song(self);
        break;
    case GST_EVENT_FLUSH_STOP:
        /* Upstream starts again: so does the song (unless it is open already). */
        if (self->song_state == kCollecting) drop_song_bytes(self);
        break;
    default:
        /* Caps, segment, tags, stream start (left on the pad for the stream's id): the song's, not ours. */
        break;
    }
    gst_event_unref(event);
    return TRUE;
}

/* Pushes EOS, or at the end of a segment seek's segment the segment-done. */
static void finish(GstMelkoraDec* self) {
    GstEvent* event;
    if (self->segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
        const gint64 stop = GST_CLOCK_TIME_IS_VALID(self->segment.stop) ? (gint64)self->segment.stop
                                                                         : (gint64)self->segment.position;
        GstMessage* message = gst_message_new_segment_done(GST_OBJECT(self), GST_FORMAT_TIME, stop);
        if (self->seqnum != 0) gst_message_set_seqnum(message, self->seqnum);
        gst_element_post_message(GST_ELEMENT(self), message);
        event = gst_event_new_segment_done(GST_FORMAT_TIME, stop);
    } else {
        event = gst_event_new_eos();
    }
    if (self->seqnum != 0) gst_event_set_seqnum(event, self->seqnum);
    gst_pad_push_event(self->srcpad, event);
}

/* The events that come before the samples: stream start and caps once, the
 * segment after the start and after each seek, the tags once. */
static void push_stream_events(GstMelkoraDec* self) {
    if (self->need_stream_start) {
        self->need_stream_start = FALSE;
        gchar* id = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT(self), NULL);
        GstEvent* start = gst_event_new_stream_start(id);
        g_free(id);
        gst_event_set_group_id(start, gst_util_group_id_next());
        gst_pad_push_event(self->srcpad, start);
        GstAudioInfo audio;
        gst_audio_info_set_format(&audio, GST_AUDIO_FORMAT_S16LE, (gint)self->rate, 2, NULL);
        GstCaps* caps = gst_audio_info_to_caps(&audio);
        gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
    }
    if (self->need_segment) {
        self->need_segment = FALSE;
        GstEvent* segment = gst_event_new_segment(&self->segment);
        if (self->seqnum != 0) gst_event_set_seqnum(segment, self->seqnum);
        gst_pad_push_event(self->srcpad, segment);
    }
    if (self->tags != NULL) {
        gst_pad_push_event(self->srcpad, gst_event_new_tag(self->tags));
        self->tags = NULL;
    }
}

/* After an error posted: the task stops, and EOS tells downstream so. */
static void give_up(GstMelkoraDec* self) {
    gst_pad_pause_task(self->srcpad);
    gst_pad_push_event(self->srcpad, gst_event_new_eos());
}

/* At the end, or after a failed push: an error downstream or a flush. */
static void stop_pushing(GstMelkoraDec* self, GstFlowReturn flow) {
    GST_DEBUG_OBJECT(self, "pausing: %s", gst_flow_get_name(flow));
    if (flow == GST_FLOW_EOS) {
        gst_pad_pause_task(self->srcpad);
        finish(self);
    } else if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
        GST_ELEMENT_FLOW_ERROR(self, flow);
        give_up(self);
    } else {
        gst_pad_pause_task(self->srcpad);
    }
}

/* One block of frames, read and pushed. */
static void src_loop(gpointer data) {
    GstPad* pad = data;
    GstMelkoraDec* self = GST_MELKORA_DEC(GST_PAD_PARENT(pad));
    push_stream_events(self);
    if (!self->prepared && !find_level(self)) {
        if (g_atomic_int_get(&self->deactivating)) gst_pad_pause_task(pad);
        else give_up(self);
        return;
    }
    GST_OBJECT_LOCK(self);
    const guint64 position = self->position;
    const guint32 rate = self->rate;
    GST_OBJECT_UNLOCK(self);
    if (position >= self->end) {
        stop_pushing(self, GST_FLOW_EOS);
        return;
    }
    const guint64 wanted = MIN((guint64)kBlockFrames, self->end - position);
    GstBuffer* buffer = gst_buffer_new_allocate(NULL, wanted * kFrameBytes, NULL);
    GstMapInfo map;
    if (buffer == NULL || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        if (buffer != NULL) gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(self, CORE, FAILED, ("Out of memory"), (NULL));
        give_up(self);
        return;
    }
    const guint64 got = melkora_stream_read(self->stream, (int16_t*)map.data, wanted);
#if G_BYTE_ORDER == G_BIG_ENDIAN
    guint16* samples = (guint16*)map.data;
    for (guint64 i = 0; i < 2 * got; ++i) samples[i] = GUINT16_TO_LE(samples[i]);
#endif
    gst_buffer_unmap(buffer, &map);
    if (got == 0) {
        gst_buffer_unref(buffer);
        if (g_atomic_int_get(&self->deactivating)) {
            gst_pad_pause_task(pad);
        } else if (melkora_stream_status(self->stream) != MELKORA_OK) {
            GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", melkora_stream_error(self->stream)), (NULL));
            give_up(self);
        } else {
            stop_pushing(self, GST_FLOW_EOS);
        }
        return;
    }
    if (got < wanted) gst_buffer_resize(buffer, 0, (gssize)(got * kFrameBytes));
    GST_BUFFER_OFFSET(buffer) = position;
    GST_BUFFER_OFFSET_END(buffer) = position + got;
    GST_BUFFER_PTS(buffer) = frame_time(position, rate);
    GST_BUFFER_DURATION(buffer) = frame_time(position + got, rate) - GST_BUFFER_PTS(buffer);
    if (self->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        self->discont = FALSE;
    }
    /* With tail auto the length is known once the end has been found. */
    const guint64 frames = melkora_stream_frames(self->stream);
    GST_OBJECT_LOCK(self);
    const gboolean shorter = frames != self->frames;
    self->frames = frames;
    self->position = position + got;
    GST_OBJECT_UNLOCK(self);
    self->segment.position = frame_time(position + got, rate);
    if (shorter) gst_element_post_message(GST_ELEMENT(self), gst_message_new_duration_changed(GST_OBJECT(self)));
    const GstFlowReturn flow = gst_pad_push(pad, buffer);
    if (flow != GST_FLOW_OK) stop_pushing(self, flow);
}

/* A seek in time or in frames: to the frame the time rounds down to. With
 * FLUSH, what is downstream is dropped first; without, the frames pushed so
 * far play on and the new segment follows them. */
static gboolean src_seek(GstMelkoraDec* self, GstEvent* event) {
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type, stop_type;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
    GST_OBJECT_LOCK(self);
    const guint32 song_rate = self->rate;
    GST_OBJECT_UNLOCK(self);
    if (song_rate == 0 || rate <= 0.0 || (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT)) {
        GST_DEBUG_OBJECT(self, "seek refused: no song yet, a rate of %g or format %s", rate,
                         gst_format_get_name(format));
        return FALSE;
    }
    /* Frames become their timestamps, which round back to them. */
    if (format == GST_FORMAT_DEFAULT) {
        if (start_type != GST_SEEK_TYPE_NONE && start >= 0) start = (gint64)frame_time((guint64)start, song_rate);
        if (stop_type != GST_SEEK_TYPE_NONE && stop >= 0) stop = (gint64)frame_time((guint64)stop, song_rate);
    }
    /* A start after the stop (the new one, or the segment's when the seek keeps it) is refused here, before
     * gst_segment_do_seek would complain of it. */
    const GstClockTime kept_stop = stop_type == GST_SEEK_TYPE_NONE ? self->segment.stop : (GstClockTime)stop;
    if (start_type == GST_SEEK_TYPE_SET && stop_type != GST_SEEK_TYPE_END && GST_CLOCK_TIME_IS_VALID(kept_stop) &&
        (GstClockTime)start > kept_stop) {
        GST_DEBUG_OBJECT(self, "seek refused: its start is after its stop");
        return FALSE;
    }
    const guint32 seqnum = gst_event_get_seqnum(event);
    const gboolean flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
    if (flush) {
        GstEvent* flush_start = gst_event_new_flush_start();
        gst_event_set_seqnum(flush_start, seqnum);
        gst_pad_push_event(self->srcpad, flush_start);
    } else {
        gst_pad_pause_task(self->srcpad);
    }
    GST_PAD_STREAM_LOCK(self->srcpad);
    if (self->stream == NULL) {
        /* The song was let go meanwhile: the element is going down. */
        GST_PAD_STREAM_UNLOCK(self->srcpad);
        return FALSE;
    }
    if (flush) {
        GstEvent* flush_stop = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(flush_stop, seqnum);
        gst_pad_push_event(self->srcpad, flush_stop);
    }
    GstSegment segment = self->segment;
    gboolean update;
    gboolean done = gst_segment_do_seek(&segment, rate, GST_FORMAT_TIME, flags, start_type, (guint64)start,
                                        stop_type, (guint64)stop, &update);
    int status = MELKORA_OK;
    if (done) {
        const guint64 frame = time_frame(segment.position, song_rate);
        status = melkora_stream_seek(self->stream, frame);
        done = status == MELKORA_OK;
    }
    if (done) {
        const guint64 frame = melkora_stream_position(self->stream);
        segment.start = segment.position = segment.time = frame_time(frame, song_rate);
        self->segment = segment;
        self->end = GST_CLOCK_TIME_IS_VALID(segment.stop) ? end_frame(segment.stop, song_rate) : G_MAXUINT64;
        self->seqnum = seqnum;
        self->discont = TRUE;
        GST_OBJECT_LOCK(self);
        self->position = frame;
        GST_OBJECT_UNLOCK(self);
        GST_DEBUG_OBJECT(self, "seek to frame %" G_GUINT64_FORMAT, frame);
        if (flags & GST_SEEK_FLAG_SEGMENT) {
            GstMessage* message =
                gst_message_new_segment_start(GST_OBJECT(self), GST_FORMAT_TIME, (gint64)segment.start);
            gst_message_set_seqnum(message, seqnum);
            gst_element_post_message(GST_ELEMENT(self), message);
        }
    } else if (status != MELKORA_OK && !g_atomic_int_get(&self->deactivating)) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", melkora_stream_error(self->stream)), (NULL));
    }
    /* A flush took the segment from the pads downstream. */
    if (done || flush) self->need_segment = TRUE;
    /* The task goes on either way: after a failed seek from where it was. */
    if (status == MELKORA_OK) gst_pad_start_task(self->srcpad, src_loop, self->srcpad, NULL);
    GST_PAD_STREAM_UNLOCK(self->srcpad);
    return done;
}

static gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    GstMelkoraDec* self = GST_MELKORA_DEC(parent);
    if (GST_EVENT_TYPE(event) != GST_EVENT_SEEK) return gst_pad_event_default(pad, parent, event);
    const gboolean done = src_seek(self, event);
    gst_event_unref(event);
    return done;
}

static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    GstMelkoraDec* self = GST_MELKORA_DEC(parent);
    GST_OBJECT_LOCK(self);
    const guint32 rate = self->rate;
    const guint64 frames = self->frames;
    const guint64 position = self->position;
    GST_OBJECT_UNLOCK(self);
    GstFormat format;
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_DURATION:
        gst_query_parse_duration(query, &format, NULL);
        if (rate == 0 || (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT)) return FALSE;
        gst_query_set_duration(query, format,
                               (gint64)(format == GST_FORMAT_TIME ? frame_time(frames, rate) : frames));
        return TRUE;
    case GST_QUERY_POSITION:
        gst_query_parse_position(query, &format, NULL);
        if (rate == 0 || (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT)) return FALSE;
        gst_query_set_position(query, format,
                               (gint64)(format == GST_FORMAT_TIME ? frame_time(position, rate) : position));
        return TRUE;
    case GST_QUERY_SEEKING:
        gst_query_parse_seeking(query, &format, NULL, NULL, NULL);
        if (format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) {
            gst_query_set_seeking(query, format, FALSE, -1, -1);
        } else {
            gst_query_set_seeking(query, format, rate != 0, 0,
                                  rate == 0 ? -1
                                            : (gint64)(format == GST_FORMAT_TIME ? frame_time(frames, rate)
                                                                                 : frames));
        }
        return TRUE;
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

static gboolean src_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
    GstMelkoraDec* self = GST_MELKORA_DEC(parent);
    if (mode != GST_PAD_MODE_PUSH) return FALSE;
    if (active) return TRUE;
    g_atomic_int_set(&self->deactivating, 1);
    return gst_pad_stop_task(pad);
}

/* Forgets the song, before a new one and when going down. */
static void forget_song(GstMelkoraDec* self) {
    g_clear_pointer(&self->stream, melkora_stream_free);
    g_clear_pointer(&self->settings, melkora_settings_free);
    g_clear_pointer(&self->tags, gst_tag_list_unref);
    drop_song_bytes(self);
    self->song_state = kCollecting;
    GST_OBJECT_LOCK(self);
    self->rate = 0;
    self->frames = self->position = 0;
    GST_OBJECT_UNLOCK(self);
}

/* The same under the source pad's stream lock, so that a seek made meanwhile
 * finds the stream or none. */
static void release_song(GstMelkoraDec* self) {
    GST_PAD_STREAM_LOCK(self->srcpad);
    forget_song(self);
    GST_PAD_STREAM_UNLOCK(self->srcpad);
}

static GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    GstMelkoraDec* self = GST_MELKORA_DEC(element);
    switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
        if (!report_refused_property(self)) return GST_STATE_CHANGE_FAILURE;
        break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
        release_song(self);
        g_atomic_int_set(&self->deactivating, 0);
        break;
    default:
        break;
    }
    const GstStateChangeReturn result =
        GST_ELEMENT_CLASS(gst_melkora_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        /* The sink pad went down after the source pad: a task it started at
         * EOS in between is stopped here. */
        gst_pad_stop_task(self->srcpad);
        release_song(self);
    }
    return result;
}

static void set_property(GObject* object, guint id, const GValue* value, GParamSpec* param) {
    GstMelkoraDec* self = GST_MELKORA_DEC(object);
    if (id == 0 || id > kDecPropertyCount) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    GST_OBJECT_LOCK(self);
    dec_properties_set(&self->properties, id, g_value_get_string(value));
    GST_OBJECT_UNLOCK(self);
}

static void get_property(GObject* object, guint id, GValue* value, GParamSpec* param) {
    GstMelkoraDec* self = GST_MELKORA_DEC(object);
    if (id == 0 || id > kDecPropertyCount) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
        return;
    }
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, dec_properties_get(&self->properties, id));
    GST_OBJECT_UNLOCK(self);
}

static void finalize(GObject* object) {
    GstMelkoraDec* self = GST_MELKORA_DEC(object);
    /* The pads are gone by now (dispose removed them). */
    forget_song(self);
    g_byte_array_unref(self->song);
    dec_properties_clear(&self->properties);
    G_OBJECT_CLASS(gst_melkora_dec_parent_class)->finalize(object);
}

static void gst_melkora_dec_class_init(GstMelkoraDecClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GST_DEBUG_CATEGORY_INIT(melkoradec_debug, "melkoradec", 0, "melkora song decoder");
    object_class->set_property = set_property;
    object_class->get_property = get_property;
    object_class->finalize = finalize;
    dec_properties_install(object_class);
    element_class->change_state = change_state;
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "melkora song decoder", "Codec/Decoder/Audio",
        "Renders a Standard MIDI File or a RAY song, read to its end, with melkora's NES APU and FM "
        "synthesizers into 16-bit stereo: the samples of the command line's WAV with the same settings",
        "the melkora developers");
}

static void gst_melkora_dec_init(GstMelkoraDec* self) {
    self->song = g_byte_array_new();
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, sink_chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(self->srcpad, src_event);
    gst_pad_set_query_function(self->srcpad, src_query);
    gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}
