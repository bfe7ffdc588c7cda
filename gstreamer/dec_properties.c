/* The element's properties over melkora_settings_set. */
#include "gstreamer/dec_properties.h"

#include <gst/gst.h>

/* One row per property: the setting's name (also the property's), the text
 * that stands for the library's default, and the property's blurb. */
typedef struct {
    const char* name;
    /* Only shown to the user, by dec_properties_get and as the property's default; it is not
       passed to the library. */
    const char* fallback;
    const char* blurb;
} DecProperty;

/* A row's index is its property id minus 1 and also its index in DecProperties, so the number of
   rows must match kDecPropertyCount. */
static const DecProperty kDecProperties[kDecPropertyCount] = {
    {"synth", "auto",
     "The synthesizer of the melodic channels: nes, fm, or auto (FM once more voices than force-nes play at once)"},
    {"force-nes", "8", "The polyphony above which the melodic channels play on FM: 0-255 (nes is 255, fm is 0)"},
    {"rate", "44100", "The sample rate in Hz: 1 or more"},
    {"pulse-voices", "32", "NES pulse voices: 0-255"},
    {"noise-voices", "16", "NES noise voices: 0-16"},
    {"triangle-channel", "none", "The MIDI channel the NES triangle plays: 1-16, or none"},
    {"drum-channel", "10", "The MIDI drum channel: 1-16, or none (which also silences channel 2)"},
    {"tail", "0",
     "Seconds rendered after the last event: 0-3600, or auto (until every voice has finished, at most 30 s)"},
    {"normalize", "on", "Scale the song to full level: on or off (keep the rendered level)"},
    {"gain", "0", "dB, -100 to 100: scales the samples after normalisation (rounded, clipped to 16 bits)"},
    {"mute", "", "MIDI channels 1-16 left out of the mix, separated by commas (\"1,10\"); empty: none"},
    {"solo", "", "The only MIDI channels 1-16 in the mix, separated by commas (\"1,10\"); empty: all"},
    {"threads", "", "Renderer threads: 1-1024; empty: one per core, at most 8 (the samples are the same)"},
    {"fm-cache", "on", "Replay repeated FM notes from a cache: on or off (the samples are the same)"},
};

/* Ids start at 1 because GObject reserves 0. G_PARAM_STATIC_STRINGS makes GObject keep the table's
   pointers instead of copies, so the texts must live as long as the program. */
void dec_properties_install(GObjectClass* klass) {
    for (guint i = 0; i < kDecPropertyCount; ++i) {
        const DecProperty* row = &kDecProperties[i];
        g_object_class_install_property(
            klass, i + 1,
            g_param_spec_string(row->name, row->name, row->blurb, row->fallback,
                                G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    }
}

/* g_clear_pointer leaves NULL behind, so clearing twice does no harm. */
void dec_properties_clear(DecProperties* p) {
    for (guint i = 0; i < kDecPropertyCount; ++i) g_clear_pointer(&p->value[i], g_free);
    g_clear_pointer(&p->refused, g_free);
}

/* The caller must pass an id from 1 to kDecPropertyCount; it is not checked here. Clearing a value
   leaves its order number behind, which is harmless because dec_properties_settings skips NULL
   values. */
void dec_properties_set(DecProperties* p, guint id, const gchar* value) {
    const guint i = id - 1;
    if (value == NULL || *value == '\0') {
        g_clear_pointer(&p->value[i], g_free);
        return;
    }
    /* Checked on settings of their own: a value's validity does not depend on the other settings. */
    melkora_settings* check = melkora_settings_new();
    if (check == NULL) {
        g_free(p->refused);
        p->refused = g_strdup_printf("%s=%s: out of memory", kDecProperties[i].name, value);
        return;
    }
    /* A refusal leaves the earlier accepted value and its place in the order as they were, and
       replaces an older refusal not yet reported. */
    if (melkora_settings_set(check, kDecProperties[i].name, value) != MELKORA_OK) {
        g_free(p->refused);
        p->refused = g_strdup_printf("%s=%s: %s", kDecProperties[i].name, value, melkora_settings_error(check));
    } else {
        g_free(p->value[i]);
        p->value[i] = g_strdup(value);
        /* Counting starts at 1, so 0 can mean "nothing applied yet". Setting a property again
           moves it to the end: synth, force-nes, synth leaves force-nes at 2 and synth at 3, so
           synth is applied last. */
        p->order[i] = ++p->sets;
    }
    melkora_settings_free(check);
}

/* The text still belongs to `p` or to the table: the caller must not free it, and a later set or
   clear may. */
const gchar* dec_properties_get(const DecProperties* p, guint id) {
    const guint i = id - 1;
    return p->value[i] != NULL ? p->value[i] : kDecProperties[i].fallback;
}

/* The caller owns the result and frees it with melkora_settings_free. */
melkora_settings* dec_properties_settings(const DecProperties* p) {
    melkora_settings* settings = melkora_settings_new();
    if (settings == NULL) return NULL;
    /* Each set value in the order set: the earliest not yet applied, in turn. */
    guint64 applied = 0;
    for (;;) {
        /* kDecPropertyCount, one past the last index, stands for "none found" and ends the outer
           loop. */
        guint next = kDecPropertyCount;
        for (guint i = 0; i < kDecPropertyCount; ++i) {
            /* With rate at 1, force-nes at 2 and synth at 3, successive rounds pick rate,
               force-nes and synth, and a fourth finds nothing above 3. */
            if (p->value[i] == NULL || p->order[i] <= applied) continue;
            if (next == kDecPropertyCount || p->order[i] < p->order[next]) next = i;
        }
        if (next == kDecPropertyCount) break;
        /* Checked when set, so taken now (unless memory runs out). */
        if (melkora_settings_set(settings, kDecProperties[next].name, p->value[next]) != MELKORA_OK) {
            /* The caller gets all the values or none, not settings that are partly filled. */
            melkora_settings_free(settings);
            return NULL;
        }
        applied = p->order[next];
    }
    return settings;
}
