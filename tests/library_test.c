/* The C library against the command line: the same songs and settings must
 * give the WAV bytes the command line writes. Plain C99 with POSIX threads,
 * linked with the shared library. Usage: library_test MELKORA_BINARY SOURCE_DIR */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "melkora.h"

/* Renders songs through the C library and holds the results against reference files that the
   command-line binary writes in a child process. main sets the binary's path, the source directory
   and a fresh scratch directory before the first test; the helpers read these shared variables to
   find songs and to place output files. The comparing tests run the binary first, then render the
   same song with the same settings and compare bytes. The later tests use the library alone and
   look at statuses, error texts, callbacks and the info record. A failed check is counted and the
   run goes on, so main turns the count into the exit status at the end. */
extern char** environ;

static const char* binary;
static const char* source_dir;
/* Has to be a writable array: mkdtemp replaces the X's of the template in place, and every output
   path is built from the result. */
static char scratch[256];
static int failures = 0;

/* Evaluates the condition exactly once, which matters because many checks contain the call under
   test itself. A failure does not leave the function, so the lines after it still run. The
   do/while makes the macro one statement, usable as the body of a for loop without braces. */
#define CHECK(condition)                                                               \
    do {                                                                               \
        if (!(condition)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

/* Returns a malloc'd buffer that the caller frees, or NULL when the file cannot be opened. In that
   case *size is not written, so callers start it at 0. The data gets no terminating NUL; only the
   size tells where it ends. */
static char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    char* data = NULL;
    size_t used = 0, room = 0;
    for (;;) {
        /* Growing as soon as the buffer is full keeps the request to fread above zero, so a count
           of 0 can be taken as the end. A file of exactly 65536 bytes fills the first buffer, is
           given 131072, reads 0 and stops. */
        if (used == room) {
            room = room != 0 ? room * 2 : 65536;
            data = realloc(data, room);
        }
        const size_t n = fread(data + used, 1, room - used, f);
        used += n;
        if (n == 0) break;
    }
    fclose(f);
    *size = used;
    return data;
}

/* Runs the command line on `song` with `args` into `output`; returns its status. */
static int run_program(const char* song, const char* const* args, const char* output) {
    /* Six fixed entries and the closing NULL leave room for 25 strings from args; the longest list
       used here has six. */
    const char* argv[32];
    int n = 0;
    argv[n++] = binary;
    argv[n++] = "--no-preview";
    argv[n++] = "-q";
    argv[n++] = "-o";
    argv[n++] = output;
    for (; args != NULL && *args != NULL; ++args) argv[n++] = *args;
    argv[n++] = song;
    argv[n] = NULL;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    /* The child's standard output and error are discarded, so that the test's own messages stand
       alone. These actions apply in the child only. */
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    /* posix_spawn takes binary as a path, without a PATH search, and returns an error number
       instead of setting errno. The cast is needed because its parameter is declared without const
       on the strings. */
    if (posix_spawn(&pid, binary, &actions, NULL, (char* const*)argv, environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    /* A child ended by a signal gives -1, so a crash cannot pass for status 0. */
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void song_path(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", source_dir, name); }

/* Settings from the command line's options: "--rate" "22050" is rate=22050. */
static melkora_settings* settings_of(const char* const* args) {
    /* The caller owns the result and frees it. With args NULL or empty the settings stay at their
       defaults. */
    melkora_settings* s = melkora_settings_new();
    while (args != NULL && *args != NULL) {
        /* This option stands without a value, so it advances by one and must be caught before the
           general case. Taken as a pair at the end of a list, it would use the closing NULL as its
           value and step past the terminator. */
        if (strcmp(args[0], "--no-fm-cache") == 0) {
            CHECK(melkora_settings_set(s, "fm-cache", "off") == 0);
            args += 1;
            continue;
        }
        /* Only -j has a different name as a setting; the others lose their two dashes, so
           "--triangle-channel" becomes "triangle-channel". */
        const char* name = strcmp(args[0], "-j") == 0 ? "threads" : args[0] + 2;
        CHECK(melkora_settings_set(s, name, args[1]) == 0);
        args += 2;
    }
    return s;
}

/* The song's samples equal the data of the command line's WAV for the same settings. */
static int same_as_program(const melkora_song* song, const char* wav_path) {
    size_t size = 0;
    char* wav = read_file(wav_path, &size);
    if (wav == NULL || size < 44) return 0;
    const uint64_t frames = melkora_song_frames(song);
    /* A frame is 4 bytes after a 44-byte header, so 1000 frames need a file of exactly 4044 bytes.
       The size is compared first, which keeps memcmp inside the file's buffer and also refuses a
       WAV with anything after the samples. */
    const int same = size == 44 + frames * 4 && memcmp(wav + 44, melkora_song_samples(song), frames * 4) == 0;
    free(wav);
    return same;
}

static void test_file_and_memory(void) {
    /* Each row is a song path, then its options, then NULL. The width of 8 leaves room for six
       option strings. */
    static const char* const cases[][8] = {
        {"examples/demo.mid", NULL},
        {"examples/demo.mid", "--synth", "fm", "--rate", "22050", NULL},
        {"examples/demo.ray", "-j", "1", NULL},
        {"tests/fixtures/nes_song.mid", "--triangle-channel", "3", "--no-fm-cache", NULL},
    };
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        char song[512], wav[512];
        song_path(song, sizeof song, cases[c][0]);
        snprintf(wav, sizeof wav, "%s/program.wav", scratch);
        /* The options start after the path. In the first row this points straight at the NULL,
           which gives a run with defaults on both sides. */
        const char* const* args = &cases[c][1];
        CHECK(run_program(song, args, wav) == 0);

        /* One settings object serves both the render from the file and the one from memory, so the
           first render must leave it usable. */
        melkora_settings* settings = settings_of(args);
        melkora_song* rendered = NULL;
        CHECK(melkora_render_file(song, settings, &rendered) == MELKORA_OK);
        CHECK(rendered != NULL && same_as_program(rendered, wav));
        CHECK(strstr(melkora_song_console(rendered), "変換完了") != NULL);
        CHECK(strcmp(melkora_song_error(rendered), "") == 0);

        /* The same song from memory. */
        size_t size = 0;
        char* bytes = read_file(song, &size);
        melkora_song* from_memory = NULL;
        CHECK(melkora_render_memory(bytes, size, settings, &from_memory) == MELKORA_OK);
        CHECK(from_memory != NULL && same_as_program(from_memory, wav));

        /* Written back, the WAV is the command line's, byte for byte. */
        char written[512];
        snprintf(written, sizeof written, "%s/library.wav", scratch);
        CHECK(melkora_song_write(rendered, written) == MELKORA_OK);
        size_t a_size = 0, b_size = 0;
        char* a = read_file(written, &a_size);
        char* b = read_file(wav, &b_size);
        CHECK(a != NULL && b != NULL && a_size == b_size && memcmp(a, b, a_size) == 0);
        free(a);
        free(b);
        free(bytes);
        melkora_song_free(from_memory);
        melkora_song_free(rendered);
        melkora_settings_free(settings);
    }
}

/* The FLAC written by the library is the command line's FLAC. */
static void test_flac(void) {
    /* Both sides run with defaults: no options for the program, NULL settings for the library.
       Only the .flac ending of the two output names asks for FLAC. */
    char song[512], program[512], library[512];
    song_path(song, sizeof song, "examples/demo.mid");
    snprintf(program, sizeof program, "%s/program.flac", scratch);
    snprintf(library, sizeof library, "%s/library.flac", scratch);
    CHECK(run_program(song, NULL, program) == 0);
    melkora_song* rendered = NULL;
    CHECK(melkora_render_file(song, NULL, &rendered) == MELKORA_OK);
    CHECK(melkora_song_write(rendered, library) == MELKORA_OK);
    size_t a_size = 0, b_size = 0;
    char* a = read_file(program, &a_size);
    char* b = read_file(library, &b_size);
    /* The size above 4 rules out two files that are equal merely because they hold nothing beyond
       FLAC's four-byte marker. */
    CHECK(a != NULL && b != NULL && a_size == b_size && a_size > 4 && memcmp(a, b, a_size) == 0);
    free(a);
    free(b);
    melkora_song_free(rendered);
}

/* One render job: song and args go in, rendered and status come out. It lives on the starter's
   stack, so the thread must be joined before the round ends and before the results are read. */
struct threaded {
    const char* song;
    const char* const* args;
    melkora_song* rendered;
    int status;
};

static void* render_on_thread(void* arg) {
    struct threaded* t = arg;
    /* Each thread builds its own settings, so the two renders share no settings object. They are
       freed here while the song lives on, and its samples are compared after the join. */
    melkora_settings* settings = settings_of(t->args);
    t->status = melkora_render_file(t->song, settings, &t->rendered);
    melkora_settings_free(settings);
    return NULL;
}

/* Two songs with different settings at once, each as its own command-line run. */
static void test_two_at_once(void) {
    static const char* const fm_args[] = {"--synth", "fm", "--rate", "32000", "--drum-channel", "none", NULL};
    static const char* const nes_args[] = {"--synth", "nes", "--pulse-voices", "3", "-j", "4", NULL};
    char fm_song[512], nes_song[512], fm_wav[512], nes_wav[512];
    song_path(fm_song, sizeof fm_song, "tests/fixtures/fm_song.mid");
    song_path(nes_song, sizeof nes_song, "examples/demo.mid");
    snprintf(fm_wav, sizeof fm_wav, "%s/fm.wav", scratch);
    snprintf(nes_wav, sizeof nes_wav, "%s/nes.wav", scratch);
    /* The references are made once, before any thread starts; each round compares against the same
       two files. */
    CHECK(run_program(fm_song, fm_args, fm_wav) == 0);
    CHECK(run_program(nes_song, nes_args, nes_wav) == 0);
    for (int round = 0; round < 3; ++round) {
        /* The status starts at -1, an error value, so a job that never stored a result fails its
           check. */
        struct threaded fm = {fm_song, fm_args, NULL, -1}, nes = {nes_song, nes_args, NULL, -1};
        pthread_t a, b;
        pthread_create(&a, NULL, render_on_thread, &fm);
        pthread_create(&b, NULL, render_on_thread, &nes);
        pthread_join(a, NULL);
        pthread_join(b, NULL);
        CHECK(fm.status == MELKORA_OK && same_as_program(fm.rendered, fm_wav));
        CHECK(nes.status == MELKORA_OK && same_as_program(nes.rendered, nes_wav));
        melkora_song_free(fm.rendered);
        melkora_song_free(nes.rendered);
    }
}

/* Lets the render go on while no frames are done and asks it to stop at the first report above 0.
   That is why the cancelled song is expected to hold some frames. */
static int cancel_after_first(uint64_t done, uint64_t total, void* user) {
    (void)total;
    int* calls = user;
    ++*calls;
    return done > 0;
}

static void test_failures(void) {
    /* A missing song: its status and the reason, the console text readable. */
    melkora_song* missing = NULL;
    /* A refused song still yields a song object, which carries the status and the reason and has
       to be freed like any other. */
    CHECK(melkora_render_file("/nonexistent/song.mid", NULL, &missing) == MELKORA_ERROR_SONG_REFUSED);
    CHECK(missing != NULL && melkora_song_status(missing) == MELKORA_ERROR_SONG_REFUSED);
    CHECK(strstr(melkora_song_error(missing), "cannot open the song") != NULL);
    CHECK(melkora_song_frames(missing) == 0);
    melkora_song_free(missing);

    /* Unknown settings and bad values are refused and leave the setting as it was. */
    melkora_settings* s = melkora_settings_new();
    CHECK(melkora_settings_set(s, "volume", "3") == MELKORA_ERROR_BAD_SETTING);
    CHECK(strcmp(melkora_settings_error(s), "is not a setting") == 0);
    CHECK(melkora_settings_set(s, "rate", "0") == MELKORA_ERROR_BAD_SETTING);
    /* 256 is one above the upper end of the range that the error text must name. */
    CHECK(melkora_settings_set(s, "pulse-voices", "256") == MELKORA_ERROR_BAD_SETTING);
    CHECK(strstr(melkora_settings_error(s), "0-255") != NULL);
    CHECK(melkora_settings_set(s, "fm-cache", "maybe") == MELKORA_ERROR_BAD_SETTING);
    /* Still the default, which shows that the refused "0" changed nothing. The 8000 set next stays
       in force for the cancelled render below. */
    CHECK(melkora_settings_rate(s) == 44100);
    CHECK(melkora_settings_set(s, "rate", "8000") == 0 && melkora_settings_rate(s) == 8000);

    /* A progress callback that says stop cancels the render. */
    int calls = 0;
    /* The settings keep the address of calls, so calls has to outlive the renders made with them. */
    melkora_settings_set_progress(s, cancel_after_first, &calls);
    char song[512];
    song_path(song, sizeof song, "examples/demo.mid");
    melkora_song* cancelled = NULL;
    CHECK(melkora_render_file(song, s, &cancelled) == MELKORA_ERROR_CANCELLED);
    CHECK(calls >= 1);
    CHECK(cancelled != NULL && melkora_song_frames(cancelled) > 0);
    melkora_song_free(cancelled);
    melkora_settings_free(s);

    /* A positional SAMPLE_RATE of 0 is a bad setting. */
    melkora_settings* zero = melkora_settings_new();
    const char* numbers[] = {"8", "0"};
    /* The second number is the sample rate. Its refusal is looked for when rendering, in the
       status and in the error text of the returned song. */
    melkora_settings_set_positional(zero, 2, numbers);
    melkora_song* refused = NULL;
    CHECK(melkora_render_file(song, zero, &refused) == MELKORA_ERROR_BAD_SETTING);
    CHECK(strstr(melkora_song_error(refused), "SAMPLE_RATE") != NULL);
    melkora_song_free(refused);
    melkora_settings_free(zero);
}

/* The info record before and after the rendering pass: the render's own
 * frames and peaks once it has run (with tail auto it stops early), and the
 * song's markings. */
static void test_info(void) {
    char song[512];
    song_path(song, sizeof song, "tests/fixtures/fm_song.mid");
    melkora_settings* s = melkora_settings_new();
    CHECK(melkora_settings_set(s, "tail", "auto") == 0);
    melkora_render* render = NULL;
    CHECK(melkora_render_open_file(song, s, &render) == MELKORA_OK);
    /* Taken between opening and running, so the fields about the rendering must still be 0 while
       the song's own markings are already filled in. */
    melkora_song_info counted;
    CHECK(melkora_render_info(render, &counted) == MELKORA_OK);
    CHECK(counted.rendered == 0 && counted.peak_fm == 0 && counted.tempo == 400000 && counted.key_minor == -1);
    CHECK(strcmp(counted.title, "") == 0 && counted.text_count == 0);
    /* Sized for the frames counted at opening, 4 bytes each. The extra 4 keep the request above
       zero, since malloc(0) may return NULL and would look like a failure. */
    int16_t* samples = malloc((size_t)melkora_render_frames(render) * 4 + 4);
    uint64_t made = 0;
    CHECK(samples != NULL && melkora_render_run(render, samples, &made) == MELKORA_OK);
    melkora_song_info rendered;
    CHECK(melkora_render_info(render, &rendered) == MELKORA_OK);
    /* The run may make fewer frames than were counted; made tells how much of the buffer is
       filled, and here it must be less. */
    CHECK(rendered.rendered == 1 && rendered.rendered_frames == made && made < rendered.frames);
    CHECK(rendered.rendered_peak_fm > 0 && rendered.peak_fm == 0);
    free(samples);
    melkora_render_free(render);
    melkora_settings_free(s);
}

/* Returning 0 lets the render continue; the counter shows whether this callback was the one
   called. */
static int count_progress(uint64_t done, uint64_t total, void* user) {
    (void)done;
    (void)total;
    ++*(int*)user;
    return 0;
}

/* A nonzero return asks for the cancel at the first call. */
static int always(void* user) {
    ++*(int*)user;
    return 1;
}

/* Statuses are the library's own, each with a text; the version number
 * matches the header's; a render's own callbacks take the place of the
 * settings' ones, which keep their values for other renders. */
static void test_api(void) {
    /* The order matters: entry i must have the value -(i + 1), from -1 for the first to -9 for the
       last. A status added at the end would become -10, which the check for unknown statuses below
       uses. */
    static const int statuses[] = {MELKORA_ERROR_ARGUMENT,    MELKORA_ERROR_BAD_SETTING, MELKORA_ERROR_NO_MEMORY,
                                   MELKORA_ERROR_SONG_REFUSED, MELKORA_ERROR_TOO_LONG,    MELKORA_ERROR_OUTPUT,
                                   MELKORA_ERROR_OUTPUT_MAP,  MELKORA_ERROR_OUTPUT_LOST, MELKORA_ERROR_CANCELLED};
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
        CHECK(statuses[i] == -(int)(i + 1));
        CHECK(strcmp(melkora_strerror(statuses[i]), "unknown status") != 0);
        /* Comparing with the earlier entries covers each pair once and proves that no two statuses
           share a text. */
        for (size_t j = 0; j < i; ++j) CHECK(strcmp(melkora_strerror(statuses[i]), melkora_strerror(statuses[j])) != 0);
    }
    CHECK(strcmp(melkora_strerror(MELKORA_ERROR_NO_MEMORY), "out of memory") == 0);
    CHECK(strcmp(melkora_strerror(1), "unknown status") == 0 && strcmp(melkora_strerror(-10), "unknown status") == 0);

    /* Every listed setting name is taken (a bad value is refused for its value, not its name). */
    melkora_settings* names = melkora_settings_new();
    unsigned listed = 0;
    for (const char* name; (name = melkora_settings_name(listed)) != NULL; ++listed) {
        /* Relies on every setting refusing this one-character value. The "needs " at the start of
           the error tells a refused value from an unknown name, whose text is "is not a setting". */
        CHECK(melkora_settings_set(names, name, "\x01") == MELKORA_ERROR_BAD_SETTING);
        CHECK(strncmp(melkora_settings_error(names), "needs ", 6) == 0);
    }
    /* Asking beyond the end must also give NULL, not just the first index after the last name. */
    CHECK(listed > 0 && melkora_settings_name(listed + 1) == NULL);
    melkora_settings_free(names);

    char expected[32];
    snprintf(expected, sizeof expected, "%d.%d.%d", MELKORA_VERSION_MAJOR, MELKORA_VERSION_MINOR, MELKORA_VERSION_PATCH);
    CHECK(strcmp(melkora_version(), expected) == 0);
    /* The literal 200 has to be changed together with the version in the header. */
    CHECK(melkora_version_number() == MELKORA_VERSION_NUMBER && MELKORA_VERSION_NUMBER == 200);

    char song[512];
    song_path(song, sizeof song, "examples/demo.mid");
    melkora_settings* s = melkora_settings_new();
    int settings_calls = 0, render_calls = 0, cancel_calls = 0;
    melkora_settings_set_progress(s, count_progress, &settings_calls);
    melkora_render* render = NULL;
    CHECK(melkora_render_open_file(song, s, &render) == MELKORA_OK);
    /* Set after opening, so it replaces the callback the render took from the settings. The check
       after the run expects no calls on the settings' counter. */
    melkora_render_set_progress(render, count_progress, &render_calls);
    const uint64_t frames = melkora_render_frames(render);
    int16_t* samples = malloc((size_t)frames * 4 + 4);
    uint64_t made = 0;
    CHECK(melkora_render_run(render, samples, &made) == MELKORA_OK && made == frames);
    CHECK(settings_calls == 0 && render_calls >= 1);
    melkora_render_free(render);

    /* A render cancelled by its own callback; the next render of the same settings is not. */
    render = NULL;
    CHECK(melkora_render_open_file(song, s, &render) == MELKORA_OK);
    melkora_render_set_cancel(render, always, &cancel_calls);
    /* The buffer from the first run is reused: song and settings are the same, so the frame count
       it was sized for still holds. */
    CHECK(melkora_render_run(render, samples, &made) == MELKORA_ERROR_CANCELLED && cancel_calls >= 1);
    CHECK(strstr(melkora_render_error(render), "cancelled") != NULL);
    melkora_render_free(render);
    melkora_song* whole = NULL;
    CHECK(melkora_render_file(song, s, &whole) == MELKORA_OK && settings_calls >= 1);
    melkora_song_free(whole);
    free(samples);
    melkora_settings_free(s);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        /* Status 2 marks a run that could not start, for wrong arguments or no scratch directory;
           failed checks give 1. */
        fprintf(stderr, "usage: library_test MELKORA_BINARY SOURCE_DIR\n");
        return 2;
    }
    binary = argv[1];
    source_dir = argv[2];
    snprintf(scratch, sizeof scratch, "/tmp/melkora-library-XXXXXX");
    if (mkdtemp(scratch) == NULL) return 2;
    CHECK(strcmp(melkora_version(), "") != 0);
    test_file_and_memory();
    test_flac();
    test_two_at_once();
    test_failures();
    test_info();
    test_api();
    char command[512];
    /* Removes the directory with all the outputs in it. If that fails, a message is printed but
       the exit status still depends on the checks alone. */
    snprintf(command, sizeof command, "rm -rf '%s'", scratch);
    if (system(command) != 0) fprintf(stderr, "cannot remove %s\n", scratch);
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures != 0 ? 1 : 0;
}
