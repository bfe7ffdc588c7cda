/* The plugin "melkora": the element melkoradec, the type finders and the
 * synthesizer tag. */
#include <gst/gst.h>

#include "gstreamer/melkoradec.h"
#include "gstreamer/typefind.h"

static gboolean plugin_init(GstPlugin* plugin) {
    /* Registered before the element, since a tag must exist before a tag list can carry it;
       merging keeps only the first value. */
    gst_tag_register(MELKORA_TAG_SYNTHESIZER, GST_TAG_FLAG_META, G_TYPE_STRING, "synthesizer",
                     "the synthesizer the song's melodic channels play on", gst_tag_merge_use_first);
    /* If the type finders fail to register, the element is skipped, and returning FALSE fails the
       plugin load. Primary rank lets autopluggers pick the element. */
    return melkora_typefind_register(plugin) &&
           gst_element_register(plugin, "melkoradec", GST_RANK_PRIMARY, GST_TYPE_MELKORA_DEC);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, melkora,
                  "Renders Standard MIDI Files and RAY songs with melkora's NES APU and FM synthesizers",
                  plugin_init, MELKORA_GST_VERSION, GST_LICENSE_UNKNOWN, "melkora", "the melkora source tree")
