/* Type finders for RAY songs (caps audio/x-melkora-ray) and, at a low rank
 * for where no other finder is installed, Standard MIDI Files (audio/midi). */
#ifndef MELKORA_GST_TYPEFIND_H
#define MELKORA_GST_TYPEFIND_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define MELKORA_RAY_CAPS "audio/x-melkora-ray"

gboolean melkora_typefind_register(GstPlugin* plugin);

G_END_DECLS

#endif
