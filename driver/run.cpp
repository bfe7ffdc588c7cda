#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <alloca.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "api/exit_status.h"
#include "api/encoded_output.h"
#include "api/flac_output.h"
#include "api/melkora.h"
#include "api/output_file.h"
#include "api/records.h"
#include "core/console.h"
#include "core/cr_math.h"
#include "core/memory_stream.h"
#include "core/stop_flag.h"
#include "driver/alsa_sink.h"
#include "driver/batch.h"
#include "driver/help_en.h"
#include "driver/info.h"
#include "driver/help_ja.h"
#include "driver/options.h"
#include "driver/play.h"
#include "driver/preview.h"
#include "driver/progress.h"
#include "driver/run_signals.h"
#include "driver/song_input.h"

namespace {

#ifndef MELKORA_VERSION
#error "MELKORA_VERSION comes from the project's version in CMakeLists.txt"
#endif

// Why a run ends early: its status, the console text that goes with it
// (already in the console's encoding) and the line for the diagnostics,
// "SUBJECT: REASON" (none when empty).
struct RunFailure {
    ExitStatus status = ExitStatus::Ok;
    std::string console_bytes;
    std::string line;
};

// One song's run, from the checks of its output to the kept file.
struct Run {
    const Options& options;
    const RunPlace& place;
    Console& console;
    const char* song;
    std::string output_name;
    StopFlag stop;                          // set by the signal handlers through the run's slot
    int slot = -1;
    OutputFile file;
    OutputFormat format = OutputFormat::Wav;
    std::vector<uint8_t> song_bytes;        // a song that is not a regular file, read to its end once
    melkora_settings* settings = nullptr;
    melkora_render* render = nullptr;
    uint32_t rate = 0;
    uint32_t frames = 0;                    // counted
    uint32_t made = 0;                      // rendered
    std::atomic<uint32_t> published{0};     // frames rendered so far, for the preview and the progress line
    AlsaDevice device;
    PreviewPlayer player;
    bool previewing = false;
    ProgressLine progress;
    bool showing_progress = false;
    ExitStatus status = ExitStatus::Ok;

    Run(const Options& o, const RunPlace& p, const char* s, const std::string& name)
        : options(o), place(p), console(*p.console), song(s), output_name(name) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        stop_preview(player);
        if (showing_progress) stop_progress_line(progress);
        // A run abandoned by an exception still has its file: only that goes.
        unguard_output_view(slot);
        discard_output_file(file);
        melkora_render_free(render);
        melkora_settings_free(settings);
        unregister_run(slot);
    }
};

// The console text of a failure, formatted now in the console's encoding;
// the arguments are passed as they are.
std::string console_text(const Console& like, const char* utf8_format, ...) __attribute__((format(printf, 2, 3)));
std::string console_text(const Console& like, const char* utf8_format, ...) {
    MemoryStream memory;
    if (!open_memory_stream(memory)) return std::string();
    Console text = console_like(like, memory.stream);
    va_list args;
    va_start(args, utf8_format);
    console_vsay(text, utf8_format, args);
    va_end(args);
    return std::string(memory_stream_bytes(memory));
}

// A full disk, or the user's quota spent (where the system has quotas).
bool out_of_space(int error) {
#if defined(EDQUOT)
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

RunFailure failure(ExitStatus status, std::string console_bytes, const std::string& subject, const std::string& reason) {
    return RunFailure{status, std::move(console_bytes), subject + ": " + reason};
}

void flush_console(Run& run) { std::fflush(console_stream(run.console)); }

// Ends a run that cannot finish its output: its console text, the line on
// the diagnostics, and only the run's own file removed.
ExitStatus report(Run& run, const RunFailure& failure) {
    say_made(run.console, failure.console_bytes);
    flush_console(run);
    if (!failure.line.empty()) std::fprintf(run.place.diagnostics, "melkora: %s\n", failure.line.c_str());
    unguard_output_view(run.slot);
    discard_output_file(run.file);
    flush_console(run);
    return failure.status;
}

bool fail(Run& run, const RunFailure& f) {
    run.status = report(run, f);
    return false;
}

// Another process cut the file short under the mapped view.
bool lose_output(Run& run) {
    return fail(run, RunFailure{ExitStatus::OutputLost,
                                console_text(run.console,
                                             "\n%sの書き出し中に一時ファイルが他のプロセスによって切り詰められました。終了します。\n",
                                             run.output_name.c_str()),
                                ""});
}

#ifdef _WIN32
// The volume and index of the file behind `h`; false for a console, a pipe
// or a handle that is not there (Windows' stat gives no inode to compare).
bool file_id(HANDLE h, uint64_t* id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        return false;
    id[0] = info.dwVolumeSerialNumber;
    id[1] = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return true;
}

bool file_id_of_name(const char* name, uint64_t* id) {
    const HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = file_id(h, id);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return known;
}

bool is_same_file(const char* song, const char* output) {
    uint64_t a[2], b[2];
    if (file_id_of_name(song, a) && file_id_of_name(output, b)) return a[0] == b[0] && a[1] == b[1];
    return std::strcmp(song, output) == 0;
}

bool output_is_console(const char* output) {
    uint64_t target[2], other[2];
    const bool to_stdout = std::strcmp(output, "-") == 0;
    if (to_stdout ? !file_id(reinterpret_cast<HANDLE>(_get_osfhandle(STDOUT_FILENO)), target)
                  : !file_id_of_name(output, target))
        return false;
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (to_stdout && fd == STDOUT_FILENO) continue;
        if (file_id(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), other) && other[0] == target[0] && other[1] == target[1])
            return true;
    }
    return false;
}
#else
// True when `output` names the song file itself (same file, or same path).
bool is_same_file(const char* song, const char* output) {
    struct stat a {}, b {};
    if (stat(song, &a) == 0 && stat(output, &b) == 0) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return std::strcmp(song, output) == 0;
}

// True when the WAV would share a file with the console or the diagnostics
// on standard error ("-" puts the WAV on standard output and the console on
// standard error). /dev/null takes anything.
bool output_is_console(const char* output) {
    struct stat target {}, null_device {}, other {};
    const bool to_stdout = std::strcmp(output, "-") == 0;
    if (to_stdout ? fstat(STDOUT_FILENO, &target) != 0 : stat(output, &target) != 0) return false;
    if (stat("/dev/null", &null_device) == 0 && target.st_dev == null_device.st_dev && target.st_ino == null_device.st_ino)
        return false;
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (to_stdout && fd == STDOUT_FILENO) continue;
        if (fstat(fd, &other) == 0 && other.st_dev == target.st_dev && other.st_ino == target.st_ino) return true;
    }
    return false;
}
#endif

// A standard descriptor that was closed when the program started would be
// reused by the output file, and the console text would be written into the
// WAV: each closed one is pointed at /dev/null first. Standard output gets it
// read-only, so that `-o -` is refused as it would be with nothing there.
// (Windows gives a program started without them descriptors that fail every
// write.)
void reserve_standard_descriptors() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", fd == STDOUT_FILENO ? O_RDONLY : O_RDWR) < 0) return;
    }
#endif
}

// What an exception that ends a run means, in the words of the error codes.
const char* exception_reason(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return std::strerror(ENOMEM);
    if (const auto* system = dynamic_cast<const std::system_error*>(&e); system != nullptr)
        return std::strerror(system->code().value());
    return e.what();
}

// Renderer statistics, on the diagnostics so the console text stays as it is.
void print_stats(const Run& run) {
    uint64_t rendered = 0, replayed = 0, cache_bytes = 0;
    melkora_render_fm_stats(run.render, &rendered, &replayed, &cache_bytes);
    const uint64_t all = rendered + replayed;
    std::fprintf(run.place.diagnostics,
                 "fm voice-frames: %llu rendered, %llu replayed (hit share %.1f %%); fm cache peak %llu bytes\n",
                 static_cast<unsigned long long>(rendered), static_cast<unsigned long long>(replayed),
                 all != 0 ? 100.0 * static_cast<double>(replayed) / static_cast<double>(all) : 0.0,
                 static_cast<unsigned long long>(cache_bytes));
}

// ---- Stages: each returns false when the run ends there, with run.status set.

// The output is neither the song nor the console, and of a kind melkora writes.
bool check_output(Run& run) {
    const char* output = run.output_name.c_str();
    if (run.output_name == "-" && is_terminal(STDOUT_FILENO))
        return fail(run, failure(ExitStatus::Usage, "", "-",
                                 "standard output is a terminal; the WAV is not written onto it (redirect it, or "
                                 "name a file with -o)"));
    run.format = output_format_of(run.output_name);
    if (run.format == OutputFormat::Unknown)
        return fail(run, failure(ExitStatus::Usage, "", run.output_name,
                                 std::string("cannot write this kind of file (the extension decides); melkora writes ") +
                                     writable_extensions()));
    if (run.output_name != "-" && is_same_file(run.song, output))
        return fail(run, failure(ExitStatus::Usage,
                                 console_text(run.console, "出力ファイルが入力ファイルと同じです。入力ファイルを上書きしないよう終了します。\n"),
                                 run.output_name, "is the song itself; it is not overwritten"));
    if (output_is_console(output))
        return fail(run, failure(ExitStatus::Usage,
                                 console_text(run.console, "出力ファイルがコンソール出力と同じです。WAVファイルにメッセージが混ざらないよう終了します。\n"),
                                 run.output_name, "is where the console text goes; the WAV is not mixed with it"));
    return true;
}

// Creates what the output is rendered into; an existing output is not touched yet.
bool open_output(Run& run) {
    if (!run.place.batch) install_run_signals(run.console);
    run.slot = register_run(&run.stop);
    if (const int error = open_output_file(run.file, run.output_name.c_str()); error != 0)
        return fail(run, failure(ExitStatus::Usage,
                                 console_text(run.console, "エラーコード0x%x\n終了します。\nファイルを開いていませんか。\n",
                                              static_cast<unsigned>(error)),
                                 run.output_name,
                                 run.file.why != nullptr ? run.file.why
                                 : error == ENODEV       ? "neither a regular file, a FIFO nor a character device"
                                                         : std::strerror(error)));
    say(run.console, "%sへ出力します。\n", run.output_name.c_str());
    return true;
}

int is_stopped(void* user) { return static_cast<Run*>(user)->stop.reason.load(std::memory_order_relaxed) != 0 ? 1 : 0; }

int on_progress(uint64_t done, uint64_t total, void* user) {
    Run& run = *static_cast<Run*>(user);
    run.published.store(static_cast<uint32_t>(done), std::memory_order_release);
    // The last call comes when every frame is rendered, before the scaling.
    if (done == total) {
        stop_preview(run.player);
        if (run.showing_progress) stop_progress_line(run.progress);
        run.showing_progress = false;
    }
    return 0;
}

// The library's settings of the run: the positional numbers, then the
// named settings in their order, with the run's console and stop request.
bool make_settings(Run& run) {
    run.settings = melkora_settings_new();
    if (run.settings == nullptr) return fail(run, failure(ExitStatus::OutputSize, "", run.song, std::strerror(ENOMEM)));
    const std::vector<const char*>& positionals = run.options.positionals;
    if (!positionals.empty())
        melkora_settings_set_positional(run.settings, positional_number_count(run.options), positionals.data() + 1);
    for (const auto& [name, value] : run.options.settings) melkora_settings_set(run.settings, name.c_str(), value.c_str());
    if (run.place.threads != 0 && !run.options.threads_given)
        melkora_settings_set(run.settings, "threads", std::to_string(run.place.threads).c_str());
    if (run.options.quiet) melkora_settings_set(run.settings, "quiet", "on");
    // A batch's song thread holds its seat in the thread budget for the song.
    run.settings->run.thread_seated = run.place.batch;
    melkora_settings_set_console(run.settings, console_stream(run.console),
                                 run.console.encoding == ConsoleEncoding::Utf8 ? MELKORA_CONSOLE_UTF8
                                                                              : MELKORA_CONSOLE_SHIFT_JIS);
    melkora_settings_set_cancel(run.settings, is_stopped, &run);
    melkora_settings_set_progress(run.settings, on_progress, &run);
    return true;
}

ExitStatus status_of(Run& run, int status) {
    if (status == MELKORA_ERROR_CANCELLED) return interrupted_by(run.stop.reason.load());
    return exit_status_of(status);
}

// The library's reason for a failed render; a render whose memory ran out
// before it could keep one (or that was never made) has none.
RunFailure render_failure(Run& run, int status) {
    const char* why = run.render != nullptr ? melkora_render_error(run.render) : "";
    if (why[0] != '\0') return RunFailure{status_of(run, status), "", why};
    return failure(status_of(run, status), "", run.song, std::strerror(ENOMEM));
}

// True when the command line sets the rate: --rate, or a positional SAMPLE_RATE.
bool rate_given(const Options& options) {
    if (options.positionals.size() >= 3) return true;
    for (const auto& [name, value] : options.settings)
        if (name == "rate") return true;
    return false;
}

// --quality and --bitrate, as the library took them.
EncodeChoice encode_choice(const Options& options) {
    EncodeChoice choice;
    for (const auto& [name, value] : options.settings) {
        if (name == "quality") choice.quality = std::atoi(value.c_str());
        if (name == "bitrate") choice.bitrate_kbps = static_cast<uint32_t>(std::atoi(value.c_str()));
    }
    return choice;
}

// The settings' checks and the counting pass.
bool count(Run& run) {
    if (!make_settings(run)) return false;
    // Opus has no 44100 Hz: without a rate given, an Opus output renders at 48000 Hz.
    if (const uint32_t asked = melkora_settings_rate(run.settings);
        run.format == OutputFormat::Opus && !rate_given(run.options) && asked != 48000) {
        melkora_settings_set(run.settings, "rate", "48000");
        std::fprintf(run.place.diagnostics, "melkora: %s: Opus takes no %u Hz; rendering at 48000 Hz (--rate sets another)\n",
                     run.output_name.c_str(), asked);
    }
    const uint32_t rate = melkora_settings_rate(run.settings);
    if (rate != 0) {
        if (const std::string why = format_refuses_rate(run.format, rate); !why.empty())
            return fail(run, failure(ExitStatus::Usage, "", run.output_name, why));
        if (const std::string why = format_refuses_choice(run.format, rate, encode_choice(run.options)); !why.empty())
            return fail(run, failure(ExitStatus::Usage, "", run.output_name, why));
    }
    int status = MELKORA_OK;
    const int read_error = song_is_stream(run.song) ? read_song_stream(run.song, &run.stop, &run.song_bytes) : -1;
    if (read_error == EINTR) return fail(run, RunFailure{interrupted_by(run.stop.reason.load()), "", ""});
    if (read_error > 0)
        return fail(run, failure(ExitStatus::SongRefused,
                                 console_text(run.console, "メモリマップトファイルの割り当てに失敗しました。エラーコード0x%x\n終了します。\n",
                                              static_cast<unsigned>(read_error)),
                                 run.song, std::string("cannot read the song: ") + std::strerror(read_error)));
    if (read_error == 0)
        status = melkora_render_open_named_memory(run.song_bytes.data(), run.song_bytes.size(), run.song, run.settings,
                                                  &run.render);
    else
        status = melkora_render_open_file(run.song, run.settings, &run.render);
    if (status == MELKORA_ERROR_CANCELLED)
        return fail(run, RunFailure{status_of(run, status), "",
                                    run.output_name + ": interrupted before rendering; it is left as it was"});
    if (status != MELKORA_OK) return fail(run, render_failure(run, status));
    run.rate = melkora_render_rate(run.render);
    run.frames = static_cast<uint32_t>(melkora_render_frames(run.render));
    return true;
}

// Sizes and maps the output (a FLAC's samples are rendered in memory; the
// file gets the encoded stream at the end).
bool prepare_output(Run& run) {
    int stage = 2;
    const bool encoded = run.format != OutputFormat::Wav;
    int error = 0;
    for (;;) {
        error = encoded ? map_memory_samples(run.file, run.frames) : map_output_file(run.file, run.frames, &stage);
        // In a batch, a disk that is full now may have room once another song has ended.
        if (error == 0 || stage != 2 || !out_of_space(error) || run.place.space == nullptr) break;
        if (ftruncate(run.file.fd, 0) != 0 || !run.place.space->wait_for_room(&run.stop)) break;
    }
    if (error != 0) {
        // The space is reserved before rendering, so these show up here.
        std::string text = console_text(run.console, "エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        if (out_of_space(error)) text += console_text(run.console, "出力先の空き容量が足りません。\n");
        if (error == EFBIG) text += console_text(run.console, "出力ファイルがファイルサイズの上限を超えます。\n");
        return fail(run, failure(stage == 2 ? ExitStatus::OutputSize : ExitStatus::OutputMap, std::move(text),
                                 run.output_name, std::strerror(error)));
    }
    if (!encoded) guard_output_view(run.slot, run.file.view, run.file.view_bytes, run.file.temporary.c_str());
    write_wav_header(run.file, run.rate);
    return true;
}

// The preview on the sound device and the position line on a terminal,
// while the song renders.
void start_watching(Run& run) {
    // Without a sound device the song is rendered as with --no-preview.
    const Options& options = run.options;
    run.previewing = !run.place.batch && !options.no_preview && !options.play;
    if (run.previewing &&
        !start_preview(run.player, alsa_sink(run.device), run.file.samples(), run.frames, run.rate, &run.published)) {
        std::fprintf(run.place.diagnostics, "melkora: no sound device (%s): rendering without preview\n",
                     alsa_open_error_text(run.device));
        run.previewing = false;
    }
    // The position line on a terminal, where the console's progress line is not shown.
    if (!run.place.batch && stderr_is_terminal() && !options.quiet && !is_terminal(STDOUT_FILENO)) {
        flush_console(run);
        start_progress_line(run.progress, "rendering", &run.published, run.frames, run.rate);
        run.showing_progress = true;
    }
}

ExitStatus keep_output(Run& run, int signal_number, KeptSamples* kept = nullptr);

// An interrupted run keeps the frames it has as a valid file; a further
// signal may still cut a stream's writing short.
bool keep_interrupted(Run& run) {
    const int signal_number = run.stop.reason.exchange(0);
    run.status = keep_output(run, signal_number);
    if (run.status != ExitStatus::Ok) return false;
    say(run.console, "\n中断しました。%ldサンプルまでを有効なWAVファイルとして書き出しました。\n", static_cast<long>(run.made));
    flush_console(run);
    std::fprintf(run.place.diagnostics,
                 "melkora: interrupted: %s keeps the %u frames rendered so far (%.2f s), at their rendered level (not "
                 "scaled to full level)\n",
                 run.output_name.c_str(), run.made, static_cast<double>(run.made) / run.rate);
    run.status = interrupted_by(signal_number);
    return false;
}

// The rendering pass into the output, scaled to full level.
bool render(Run& run) {
    start_watching(run);
    uint64_t made = 0;
    const int status = melkora_render_run(run.render, reinterpret_cast<int16_t*>(run.file.samples()), &made);
    run.made = static_cast<uint32_t>(made);
    stop_preview(run.player);
    if (run.showing_progress) stop_progress_line(run.progress);
    run.showing_progress = false;
    if (status == MELKORA_ERROR_CANCELLED) {
        if (output_view_lost(run.slot)) return lose_output(run);
        // Before the first frame there is nothing worth replacing the old output with.
        if (run.made == 0) return fail(run, RunFailure{status_of(run, status), "", ""});
        return keep_interrupted(run);
    }
    if (status != MELKORA_OK) return fail(run, render_failure(run, status));
    if (run.options.stats) print_stats(run);
    if (output_view_lost(run.slot)) return lose_output(run);
    return true;
}

// Puts the finished output of run.made frames in place, its frames held in
// `kept` (when given) to be read back. Returns Ok, the status of a further
// signal that cut a stream's writing short, or the failure's status after
// reporting it.
ExitStatus keep_output(Run& run, int signal_number, KeptSamples* kept) {
    unguard_output_view(run.slot);
    if (output_view_lost(run.slot)) {
        lose_output(run);
        return run.status;
    }
    int error = 0;
    if (run.format != OutputFormat::Wav) {
        const std::string why =
            write_encoded(run.file, run.made, run.rate, run.format, encode_choice(run.options), &run.stop);
        if (!why.empty()) {
            // A signal while encoding: the old output stays as it was.
            if (const int stopped = run.stop.reason.load(); stopped != 0)
                return report(run, failure(interrupted_by(signal_number != 0 ? signal_number : stopped), "", run.output_name,
                                           "interrupted while encoding; it is left as it was"));
            return report(run, failure(ExitStatus::OutputSize, "", run.output_name, "cannot encode the output: " + why));
        }
        if (kept != nullptr) hold_kept_samples(run.file, true, kept);
        error = keep_written_output_file(run.file, &run.stop);
    } else {
        finish_wav_header(run.file, run.made);
        if (kept != nullptr) hold_kept_samples(run.file, false, kept);
        error = keep_output_file(run.file, run.made, &run.stop);
    }
    if (error == 0) return ExitStatus::Ok;
    if (kept != nullptr) release_kept_samples(*kept);
    if (error == EINTR && run.stop.reason.load() != 0) {
        say(run.console, "\n中断しました。%sへの書き出しは途中で止まりました。\n", run.output_name.c_str());
        return interrupted_by(signal_number != 0 ? signal_number : run.stop.reason.load());
    }
    // After an interruption the console may stand in the middle of the progress line.
    std::string text = console_text(run.console, signal_number != 0 ? "\nエラーコード0x%x\n終了します。\n" : "エラーコード0x%x\n終了します。\n",
                                    static_cast<unsigned>(error));
    text += console_text(run.console, "%sへの書き出しに失敗しました。\n", run.output_name.c_str());
    if (error == ENOENT) text += console_text(run.console, "出力先のフォルダが見つかりません。\n");
    if (out_of_space(error)) text += console_text(run.console, "出力先の空き容量が足りません。\n");
    return report(run, failure(ExitStatus::OutputLost, std::move(text), run.output_name, std::strerror(error)));
}

// Keeps the output and, with --play, plays it.
ExitStatus finish(Run& run) {
    // --play reads the frames back from what they were rendered into: the
    // kept file, a stream's memory, or a FLAC's sample area.
    struct Held {
        KeptSamples samples;
        ~Held() { release_kept_samples(samples); }
    } held;
    const ExitStatus kept = keep_output(run, 0, run.options.play ? &held.samples : nullptr);
    flush_console(run);
    if (kept != ExitStatus::Ok || !run.options.play) return kept;
    if (held.samples.fd < 0 && held.samples.area == nullptr) {
        std::fprintf(run.place.diagnostics, "melkora: --play: %s cannot be read back (%s); it is kept\n",
                     run.output_name.c_str(), std::strerror(EMFILE));
        return ExitStatus::NoSoundDevice;
    }

    const PlayResult played =
        play_finished(run.device, held.samples, run.made, run.rate, stderr_is_terminal() && !run.options.quiet, run.stop);
    if (played == PlayResult::NoDevice) {
        say(run.console, "WAVEデバイスのオープンに失敗しました。\n");
        flush_console(run);
        std::fprintf(run.place.diagnostics, "melkora: --play: no sound device (%s); %s is kept\n",
                     alsa_open_error_text(run.device), run.output_name.c_str());
        return ExitStatus::NoSoundDevice;
    }
    if (played == PlayResult::Stopped) {
        run.stop.reason.store(0);
        std::fprintf(run.place.diagnostics, "melkora: playback stopped; %s is complete and kept\n", run.output_name.c_str());
    }
    return ExitStatus::Ok;
}

// `melkora *.mid` reads every name after the first as a positional number:
// each that names a file is said so, with the way to render several songs.
void warn_of_songs_read_as_numbers(const Options& options) {
    static const char* const kNames[] = {"FORCE_NES", "SAMPLE_RATE", "PSG_VOICES", "TRIANGLE_PART", "DRUM_PART",
                                         "APU_NOISES"};
    for (size_t i = 1; i < options.positionals.size(); ++i) {
        struct stat st {};
        const char* argument = options.positionals[i];
        if (stat(argument, &st) != 0) continue;
        std::fprintf(stderr, "melkora: warning: '%s' names a file but is read as %s; --batch renders several songs\n",
                     argument, i <= 6 ? kNames[i - 1] : "an ignored extra number");
    }
}

}  // namespace

bool song_is_stream(const char* song) {
    if (std::strcmp(song, "-") == 0) return true;
    struct stat st {};
    return stat(song, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

ExitStatus run_song(const Options& options, const RunPlace& place, const char* song, const std::string& output_name) {
    Run run(options, place, song, output_name);
    try {
        for (bool (*stage)(Run&) : {check_output, open_output, count, prepare_output, render})
            if (!stage(run)) return run.status;
        return finish(run);
    } catch (const std::exception& e) {
        // Memory or threads ran out: the run is abandoned and its file removed.
        std::fprintf(place.diagnostics, "melkora: %s: %s\n", song, exception_reason(e));
        flush_console(run);
        return ExitStatus::OutputSize;
    }
}

namespace {

// A printing path's status once its text is out: standard output that could
// not take all of it (a full disk, a closed descriptor) fails the run.
int printed(int status) {
    int error = std::fflush(stdout) != 0 ? errno : 0;
    if (error == 0 && std::ferror(stdout)) error = EIO;
    if (error == 0) return status;
    std::fprintf(stderr, "melkora: standard output: %s\n", std::strerror(error));
    return status != exit_code(ExitStatus::Ok) ? status : exit_code(ExitStatus::OutputLost);
}

int run_program(int argc, char** argv) {
    reserve_standard_descriptors();
    Console console;
    console.encoding = console_encoding_from_locale();
    console.language = messages_language(argc, argv);
    Options options;
    if (!parse_command_line(argc, argv, options, console)) return exit_code(ExitStatus::Usage);
    console.quiet = options.quiet;
    if (options.help) {
        print_english_help(console);
        return printed(exit_code(ExitStatus::Ok));
    }
    if (options.version) {
        say_made(console, std::string("melkora ") + MELKORA_VERSION + "\nmath: " + kMathKind + "\n");
        return printed(exit_code(ExitStatus::Ok));
    }
    if (options.info) return printed(run_info(options));
    if (options.json) {
        std::fprintf(stderr, "melkora: --json goes with --info (see melkora --help)\n");
        return exit_code(ExitStatus::Usage);
    }
    if (options.batch) return run_batch(options, console);
    if (options.positionals.empty()) {
        console.quiet = false;   // the help is what was asked for, -q or not
        print_help(console);
        return printed(exit_code(ExitStatus::Usage));
    }
    const char* song = options.positionals[0];
    if (options.output == nullptr && song_is_stream(song)) {
        std::fprintf(stderr, "melkora: %s: a song from %s needs -o to name its output\n", song,
                     std::strcmp(song, "-") == 0 ? "standard input" : "a pipe or a device");
        return exit_code(ExitStatus::Usage);
    }
    warn_of_songs_read_as_numbers(options);
    const std::string output_name = options.output != nullptr ? std::string(options.output) : std::string(song) + ".wav";
    // The WAV on standard output: the console text goes to standard error.
    // It is buffered as standard output is, not written per event.
    if (output_name == "-") {
        setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
        console.stream = stderr;
    }
    const RunPlace place{&console, stderr, false, 0};
    const ExitStatus status = run_song(options, place, song, output_name);
    settle_console(console);
    return exit_code(status);
}

}  // namespace

// The mix kernel takes a large stack frame, and the main thread's stack
// grows into it on demand: under an address-space limit that the render's
// own mappings have used up by then, that growth would fail with SIGSEGV.
// The stack is grown now, while the limit is still far, and stays so.
static __attribute__((noinline)) void reserve_main_stack() {
#ifndef _WIN32
    constexpr size_t kWanted = size_t{2} << 20;
    constexpr size_t kMargin = size_t{256} << 10;
    size_t bytes = kWanted;
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWanted + kMargin)
        bytes = limit.rlim_cur > 2 * kMargin ? limit.rlim_cur - kMargin : 0;
    if (bytes == 0) return;
    volatile char* area = static_cast<volatile char*>(alloca(bytes));
    // From the top down, as the stack grows.
    for (size_t at = bytes; at >= 4096; at -= 4096) area[at - 1] = 0;
#endif
}

int run_melkora(int argc, char** argv) {
    reserve_main_stack();
    try {
        return run_program(argc, argv);
    } catch (const std::exception& e) {
        // Outside a song's run (the options, a batch's lists): nothing to remove.
        std::fprintf(stderr, "melkora: %s\n", exception_reason(e));
        return exit_code(ExitStatus::OutputSize);
    }
}
