/* What a song's first bytes say it is. */
#include "gstreamer/typefind.h"

#include <string.h>

/* A RAY file's first three bytes, as the song loader compares them
 * (case-sensitive). "RAy" is the usual one; the others are rarer and begin
 * ordinary words, so they only make the file a possible RAY song. */
static const struct {
    char signature[4];
    GstTypeFindProbability probability;
} kRaySignatures[] = {
    {"RAy", GST_TYPE_FIND_LIKELY},
    {"Rin", GST_TYPE_FIND_POSSIBLE},
    {"RiN", GST_TYPE_FIND_POSSIBLE},
    {"rin", GST_TYPE_FIND_POSSIBLE},
};

static void ray_typefind(GstTypeFind* find, gpointer user) {
    (void)user;
    const guint8* data = gst_type_find_peek(find, 0, 3);
    if (data == NULL) return;
    for (gsize i = 0; i < G_N_ELEMENTS(kRaySignatures); ++i) {
        if (memcmp(data, kRaySignatures[i].signature, 3) == 0) {
            gst_type_find_suggest_empty_simple(find, kRaySignatures[i].probability, MELKORA_RAY_CAPS);
            return;
        }
    }
}

/* "MThd" and a header length of 6 or more. */
static void smf_typefind(GstTypeFind* find, gpointer user) {
    (void)user;
    const guint8* data = gst_type_find_peek(find, 0, 8);
    if (data == NULL || memcmp(data, "MThd", 4) != 0) return;
    const guint32 length = GST_READ_UINT32_BE(data + 4);
    gst_type_find_suggest_empty_simple(find, length >= 6 ? GST_TYPE_FIND_MAXIMUM : GST_TYPE_FIND_LIKELY,
                                       "audio/midi");
}

gboolean melkora_typefind_register(GstPlugin* plugin) {
    GstCaps* ray = gst_caps_new_empty_simple(MELKORA_RAY_CAPS);
    GstCaps* smf = gst_caps_new_empty_simple("audio/midi");
    const gboolean done =
        gst_type_find_register(plugin, "melkora-ray", GST_RANK_SECONDARY, ray_typefind, "ray", ray, NULL, NULL) &&
        gst_type_find_register(plugin, "melkora-smf", GST_RANK_MARGINAL, smf_typefind, "mid,midi,smf", smf, NULL,
                               NULL);
    gst_caps_unref(ray);
    gst_caps_unref(smf);
    return done;
}
