/* Renders a song with libmelkora and writes it in the format its name asks for
 * (.wav, .flac, .ogg, .opus or .mp3).
 *   cc render.c $(pkg-config --cflags --libs melkora) -o render
 *   ./render song.mid song.wav synth=fm rate=22050 */
#include <stdio.h>
#include <string.h>

#include <melkora.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s SONG OUTPUT [NAME=VALUE...]\n", argv[0]);
        return 1;
    }
    melkora_settings* settings = melkora_settings_new();
    if (settings == NULL) return 2;
    for (int i = 3; i < argc; ++i) {
        char name[64];
        const char* equals = strchr(argv[i], '=');
        const size_t length = equals != NULL ? (size_t)(equals - argv[i]) : 0;
        if (length == 0 || length >= sizeof name) {
            fprintf(stderr, "%s: not NAME=VALUE\n", argv[i]);
            return 1;
        }
        memcpy(name, argv[i], length);
        name[length] = '\0';
        if (melkora_settings_set(settings, name, equals + 1) != 0) {
            fprintf(stderr, "%s %s\n", name, melkora_settings_error(settings));
            return 1;
        }
    }
    melkora_song* song = NULL;
    int status = melkora_render_file(argv[1], settings, &song);
    if (status == MELKORA_OK) status = melkora_song_write(song, argv[2]);
    if (status != MELKORA_OK)
        fprintf(stderr, "render: %s\n", song != NULL ? melkora_song_error(song) : melkora_strerror(status));
    else
        printf("%s: %llu frames at %u Hz\n", argv[2], (unsigned long long)melkora_song_frames(song),
               (unsigned)melkora_song_rate(song));
    melkora_song_free(song);
    melkora_settings_free(settings);
    return status == MELKORA_OK ? 0 : 1;
}
