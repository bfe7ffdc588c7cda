/* The element's properties: the library's named settings, kept as the texts
 * melkora_settings_set takes, checked when set and applied in the order they
 * were set (so synth and force-nes, which set the same value, behave as on
 * the command line: the later one wins). */
#ifndef MELKORA_GST_DEC_PROPERTIES_H
#define MELKORA_GST_DEC_PROPERTIES_H

#include <glib-object.h>

#include "api/melkora.h"

G_BEGIN_DECLS

enum { kDecPropertyCount = 14 };

typedef struct {
    gchar* value[kDecPropertyCount];    /* NULL: not set, the library's default */
    guint64 order[kDecPropertyCount];   /* when each was set: 1, 2, ... */
    guint64 sets;                       /* properties set so far */
    gchar* refused;                     /* the last value refused and why, until reported; NULL: none */
} DecProperties;

/* Installs one string property per setting, ids 1 .. kDecPropertyCount. */
void dec_properties_install(GObjectClass* klass);
void dec_properties_clear(DecProperties* p);
/* Takes the value for property `id`; an empty or NULL value returns it to the
 * library's default. A value the library refuses is not taken: the reason is
 * kept in p->refused. */
void dec_properties_set(DecProperties* p, guint id, const gchar* value);
/* The value set, or the library's default text. */
const gchar* dec_properties_get(const DecProperties* p, guint id);
/* New settings with every value applied in the order set; NULL when memory
 * runs out. */
melkora_settings* dec_properties_settings(const DecProperties* p);

G_END_DECLS

#endif
