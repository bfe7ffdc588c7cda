/* The library's melkora_song_write under the fault sweep: renders SONG with
 * nothing failing, then writes OUTPUT with the shim armed. Exits with the
 * write's status negated (1-9) and its reason on standard error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "melkora.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: library_write SONG OUTPUT\n");
        return 1;
    }
    melkora_settings* settings = melkora_settings_new();
    if (settings == NULL || melkora_settings_set(settings, "rate", "48000") != 0) return 1;
    melkora_song* song = NULL;
    if (melkora_render_file(argv[1], settings, &song) != MELKORA_OK) {
        fprintf(stderr, "melkora: cannot render %s: %s\n", argv[1], melkora_song_error(song));
        return 1;
    }
    void (*arm)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "melkora_fault_arm");
    void (*disarm)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "melkora_fault_disarm");
    if (arm != NULL) arm();
    const int status = melkora_song_write(song, argv[2]);
    if (disarm != NULL) disarm();
    if (status != MELKORA_OK) fprintf(stderr, "melkora: %s\n", melkora_song_error(song));
    melkora_song_free(song);
    melkora_settings_free(settings);
    return -status;
}
