/* melkoradec driven through its pipeline, where gst-launch-1.0 cannot:
 *
 * gst_element_test seek SONG WAV SECONDS FRAME [PROPERTY=VALUE...]
 *   a flushing accurate seek in time while paused; part way through playing
 *   from there, one in samples to FRAME with a stop 10001 frames later; then
 *   one to the time again, to the end. After each, the frames must be the
 *   command line's WAV's from the frame the time rounds down to (up to the
 *   stop). The duration queries must give the WAV's length.
 * gst_element_test error SONG MESSAGE [PROPERTY=VALUE...]
 *   playing SONG must post an error whose text holds MESSAGE, and the
 *   pipeline must then go down to NULL. */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* what) {
    fprintf(stderr, "gst_element_test: %s\n", what);
    return 1;
}

/* Waits for the pipeline to settle after a state change or a seek; FALSE on an error. */
static gboolean settle(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    const gboolean done = message != NULL && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE;
    if (message != NULL && !done) {
        GError* error = NULL;
        gst_message_parse_error(message, &error, NULL);
        fprintf(stderr, "gst_element_test: error: %s\n", error->message);
        g_error_free(error);
    }
    if (message != NULL) gst_message_unref(message);
    return done;
}

/* Pulls buffers until `limit` frames have come (0: until EOS, which must
 * come at frame `end`) and compares them with the WAV's frames from `frame`;
 * returns the frames compared, or -1. */
static gint64 compare_from(GstAppSink* sink, const guint8* wav_frames, guint64 wav_count, guint64 frame,
                           guint64 limit, guint64 end) {
    guint64 next = frame;
    for (;;) {
        if (limit != 0 && next - frame >= limit) break;
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (sample == NULL) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        const guint64 count = map.size / 4;
        gboolean same = GST_BUFFER_OFFSET(buffer) == next && next + count <= wav_count &&
                        memcmp(map.data, wav_frames + next * 4, map.size) == 0;
        if (!same) {
            fprintf(stderr, "gst_element_test: the buffer of %" G_GUINT64_FORMAT " frames at offset %" G_GUINT64_FORMAT
                            " is not the WAV's from frame %" G_GUINT64_FORMAT "\n",
                    count, GST_BUFFER_OFFSET(buffer), next);
        }
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
        if (!same) return -1;
        next += count;
    }
    if (limit == 0 && next != end) {
        fprintf(stderr, "gst_element_test: the frames ended at %" G_GUINT64_FORMAT ", not at %" G_GUINT64_FORMAT "\n",
                next, end);
        return -1;
    }
    return (gint64)(next - frame);
}

/* filesrc ! melkoradec ! SINK, the decoder's properties from PROPERTY=VALUE arguments. */
static GstElement* make_pipeline(const char* song, GstElement* sink, int count, char** properties) {
    GstElement* pipeline = gst_pipeline_new(NULL);
    GstElement* source = gst_element_factory_make("filesrc", NULL);
    GstElement* decoder = gst_element_factory_make("melkoradec", NULL);
    if (source == NULL || decoder == NULL || sink == NULL) {
        fail("filesrc, melkoradec or the sink is missing");
        return NULL;
    }
    g_object_set(source, "location", song, NULL);
    for (int i = 0; i < count; ++i) {
        gchar** pair = g_strsplit(properties[i], "=", 2);
        if (pair[1] != NULL) gst_util_set_object_arg(G_OBJECT(decoder), pair[0], pair[1]);
        g_strfreev(pair);
    }
    gst_bin_add_many(GST_BIN(pipeline), source, decoder, sink, NULL);
    if (!gst_element_link_many(source, decoder, sink, NULL)) {
        fail("cannot link the pipeline");
        return NULL;
    }
    return pipeline;
}

static int expect_error(int argc, char** argv) {
    if (argc < 4) return fail("usage: gst_element_test error SONG MESSAGE [PROPERTY=VALUE...]");
    GstElement* pipeline = make_pipeline(argv[2], gst_element_factory_make("fakesink", NULL), argc - 4, argv + 4);
    if (pipeline == NULL) return 1;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (message == NULL || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return fail(message == NULL ? "no error within 60 s" : "the song played to its end");
    GError* error = NULL;
    gst_message_parse_error(message, &error, NULL);
    gst_message_unref(message);
    const gboolean said = strstr(error->message, argv[3]) != NULL;
    fprintf(stderr, "gst_element_test: %s: error: %s\n", argv[2], error->message);
    g_error_free(error);
    if (!said) return fail("the error does not say what was expected");
    if (gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_SUCCESS)
        return fail("the pipeline does not go down after the error");
    gst_object_unref(pipeline);
    return 0;
}

static int seek(int argc, char** argv) {
    if (argc < 6) return fail("usage: gst_element_test seek SONG WAV SECONDS FRAME [PROPERTY=VALUE...]");
    ++argv;
    --argc;
    gchar* wav = NULL;
    gsize wav_size = 0;
    if (!g_file_get_contents(argv[2], &wav, &wav_size, NULL) || wav_size < 44) return fail("cannot read the WAV");
    const guint32 rate = GST_READ_UINT32_LE(wav + 24);
    const guint8* frames = (const guint8*)wav + 44;
    const guint64 frame_count = (wav_size - 44) / 4;
    const GstClockTime seek_time = (GstClockTime)(g_ascii_strtod(argv[3], NULL) * GST_SECOND);
    const guint64 seek_frame = g_ascii_strtoull(argv[4], NULL, 10);

    GstElement* sink = gst_element_factory_make("appsink", NULL);
    if (sink != NULL) g_object_set(sink, "sync", FALSE, NULL);
    GstElement* pipeline = make_pipeline(argv[1], sink, argc - 5, argv + 5);
    if (pipeline == NULL) return 1;

    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    if (!settle(pipeline)) return fail("the pipeline did not preroll");
    gint64 samples = 0, duration = 0;
    if (!gst_element_query_duration(pipeline, GST_FORMAT_DEFAULT, &samples) || (guint64)samples != frame_count)
        return fail("the duration in samples is not the WAV's frames");
    if (!gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) ||
        (guint64)duration != gst_util_uint64_scale_int_ceil(frame_count, GST_SECOND, (gint)rate))
        return fail("the duration in time is not the WAV's length");

    /* In time, paused: to the frame the time rounds down to. */
    if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE,
                                 (gint64)seek_time) ||
        !settle(pipeline))
        return fail("the seek in time failed");
    const guint64 time_frame = gst_util_uint64_scale_int(seek_time, (gint)rate, GST_SECOND);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstAppSink* app = GST_APP_SINK(sink);
    if (compare_from(app, frames, frame_count, time_frame, 3 * 4096, 0) < 0)
        return fail("the frames after the seek in time differ");

    /* In samples, while playing, with a stop: exactly the frames before it. */
    const guint64 stop_frame = MIN(seek_frame + 10001, frame_count);
    if (!gst_element_seek(pipeline, 1.0, GST_FORMAT_DEFAULT, GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE,
                          GST_SEEK_TYPE_SET, (gint64)seek_frame, GST_SEEK_TYPE_SET, (gint64)stop_frame) ||
        !settle(pipeline))
        return fail("the seek in samples failed");
    if (compare_from(app, frames, frame_count, seek_frame, 0, stop_frame) < 0)
        return fail("the frames after the seek in samples differ");

    /* Back to the time, without the stop, to the end. */
    if (!gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE,
                          GST_SEEK_TYPE_SET, (gint64)seek_time, GST_SEEK_TYPE_SET, -1) ||
        !settle(pipeline))
        return fail("the seek back in time failed");
    if (compare_from(app, frames, frame_count, time_frame, 0, frame_count) < 0)
        return fail("the frames after the seek back in time differ");

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    g_free(wav);
    printf("gst_element_test: %s: the frames after seeks to %s s and frame %s are the WAV's\n", argv[1], argv[3],
           argv[4]);
    return 0;
}

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    if (argc >= 2 && strcmp(argv[1], "seek") == 0) return seek(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "error") == 0) return expect_error(argc, argv);
    return fail("usage: gst_element_test seek|error ...");
}
