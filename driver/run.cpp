#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/settings.h"
#include "core/stop_flag.h"
#include "core/worker_pool.h"
#include "driver/alsa_sink.h"
#include "driver/batch.h"
#include "driver/cmdline.h"
#include "driver/exit_status.h"
#include "driver/flac_output.h"
#include "driver/help_en.h"
#include "driver/help_ja.h"
#include "driver/options.h"
#include "driver/output_file.h"
#include "driver/play.h"
#include "driver/preview.h"
#include "driver/progress.h"
#include "driver/run_signals.h"
#include "opna/fm_apu.h"
#include "song/render_song.h"

namespace {

#ifndef MELKORA_VERSION
#error "MELKORA_VERSION comes from the project's version in CMakeLists.txt"
#endif

// The largest rate whose byte rate (4 per frame) fits the header's 32 bits.
constexpr int32_t kMaxSampleRate = 0x3FFFFFFF;

// True when `output` names the song file itself (same file, or same path).
bool is_same_file(const char* song, const char* output) {
    struct stat a {}, b {};
    if (stat(song, &a) == 0 && stat(output, &b) == 0) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return std::strcmp(song, output) == 0;
}

void print_summary(Console& console, const RunSettings& settings, SynthKind chosen) {
    const char* synth = chosen == SynthKind::Fm        ? "FM"
                        : chosen == SynthKind::NesPulse ? "NES PSG"
                                                        : "unknown";
    say(console, "デフォルト音源=%s\n", synth);
    say(console, "SAMPLE_RATE=%d\n", settings.SAMPLE_RATE);
    say(console, "NES_PSG_VOICES=%d\n", settings.PSG_VOICES);
    say(console, "NES_NOISES=%d\n", settings.NES_NOISES);
    say(console, "OPNA_FM_VOICES=%d\n", kFmSlots);
    say(console, "OPNA_SSG_VOICES=%d\n", kSsgVoices);
    say(console, "NES_TRIANGLE_PART=%d\n", settings.TRIANGLE_PART + 1);
    const int32_t drum = settings.DRUM_PART;
    // |DRUM_PART| + 1 wraps in 32 bits (a DRUM_PART of -2147483647 shows -2147483648).
    const uint32_t magnitude = drum < 0 ? 0u - static_cast<uint32_t>(drum) : static_cast<uint32_t>(drum);
    say(console, "DRUM_PART=%c%d\n", drum < 0 ? '-' : ' ', static_cast<int32_t>(magnitude + 1u));
}

// The one line on standard error that goes with a failure's console text:
// what failed, on which path, and why.
void report(Console& console, const std::string& path, const std::string& reason) {
    std::fflush(console_stream(console));
    std::fprintf(stderr, "melkora: %s: %s\n", path.c_str(), reason.c_str());
}

std::string load_failure_reason(const SongOutcome& outcome) {
    const uint32_t d = outcome.detail;
    switch (outcome.failure) {
    case LoadFailure::None: break;
    case LoadFailure::AllocChannels:
    case LoadFailure::AllocNes:
    case LoadFailure::AllocFm: return std::strerror(ENOMEM);
    case LoadFailure::Open: return "cannot open the song: " + std::string(std::strerror(static_cast<int>(d)));
    case LoadFailure::Map:
    case LoadFailure::View: return "cannot map the song: " + std::string(std::strerror(static_cast<int>(d)));
    case LoadFailure::NotRecognised: return "neither a Standard MIDI File (MThd) nor a RAY file";
    case LoadFailure::HeaderLength: return "the MIDI header is not 6 bytes long";
    case LoadFailure::Format: return "only Standard MIDI File formats 0 and 1 are read";
    case LoadFailure::FrameDivision: return "SMPTE time division is not supported";
    case LoadFailure::ChunkNotMTrk: return "track " + std::to_string(d) + " is not an MTrk chunk";
    case LoadFailure::TooManyTracks: return std::to_string(d) + " tracks, more than the 256 this program plays";
    case LoadFailure::TooManyRayTracks: return std::to_string(d) + " RAY tracks, more than this program plays";
    }
    return "cannot be loaded";
}

// Renderer statistics, on standard error so the console text stays as it is.
void print_stats(const SongOutcome& rendered) {
    const uint64_t rendered_frames = rendered.fm_voice_frames_rendered;
    const uint64_t replayed = rendered.fm_voice_frames_replayed;
    const uint64_t all = rendered_frames + replayed;
    std::fprintf(stderr, "fm voice-frames: %llu rendered, %llu replayed (hit share %.1f %%); fm cache peak %llu bytes\n",
                 static_cast<unsigned long long>(rendered_frames), static_cast<unsigned long long>(replayed),
                 all != 0 ? 100.0 * static_cast<double>(replayed) / static_cast<double>(all) : 0.0,
                 static_cast<unsigned long long>(rendered.fm_cache_bytes));
}

// A standard descriptor that was closed when the program started would be
// reused by the output file, and the console text would be written into the
// WAV: each closed one is pointed at /dev/null first.
void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) < 0) return;
    }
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

// Ends a run that cannot finish its WAV: only the run's own file goes.
ExitStatus abandon(Console& console, OutputFile& file, ExitStatus status) {
    unguard_output_view();
    discard_output_file(file);
    std::fflush(console_stream(console));
    return status;
}

// Another process cut the file short under the mapped view.
ExitStatus lose_output(Console& console, OutputFile& file, const std::string& name) {
    say(console, "\n%sの書き出し中に一時ファイルが他のプロセスによって切り詰められました。終了します。\n", name.c_str());
    return abandon(console, file, ExitStatus::OutputLost);
}

// What the run writes: a WAV, or the same samples as FLAC.
struct OutputFormat {
    bool flac = false;
    uint32_t rate = 0;
};

// Puts the finished output of `frames` frames in place. Returns Ok, the status
// of a further signal that cut a stream's writing short, or OutputLost with
// the error code and what it means.
ExitStatus keep_output(Console& console, OutputFile& file, uint32_t frames, const std::string& name, int signal_number,
                       const OutputFormat& format) {
    StopFlag& stop = run_stop_flag();
    unguard_output_view();
    if (output_view_lost()) return lose_output(console, file, name);
    int error = 0;
    if (format.flac) {
        if (const std::string why = write_flac(file, frames, format.rate); !why.empty()) {
            report(console, name, "cannot write the FLAC: " + why);
            return abandon(console, file, ExitStatus::OutputSize);
        }
        error = keep_written_output_file(file, &stop);
    } else {
        finish_wav_header(file, frames);
        error = keep_output_file(file, frames, &stop);
    }
    if (error == 0) return ExitStatus::Ok;
    if (error == EINTR && stop.reason.load() != 0) {
        say(console, "\n中断しました。%sへの書き出しは途中で止まりました。\n", name.c_str());
        return interrupted_by(signal_number != 0 ? signal_number : stop.reason.load());
    }
    // After an interruption the console may stand in the middle of the progress line.
    say(console, signal_number != 0 ? "\nエラーコード0x%x\n終了します。\n" : "エラーコード0x%x\n終了します。\n",
        static_cast<unsigned>(error));
    say(console, "%sへの書き出しに失敗しました。\n", name.c_str());
    if (error == ENOENT) say(console, "出力先のフォルダが見つかりません。\n");
    if (error == ENOSPC || error == EDQUOT) say(console, "出力先の空き容量が足りません。\n");
    report(console, name, std::strerror(error));
    return ExitStatus::OutputLost;
}

// An interrupted run keeps the `frames` frames it has as a valid file; a
// further signal may still cut a stream's writing short.
ExitStatus keep_interrupted(Console& console, OutputFile& file, uint32_t frames, const std::string& name, const OutputFormat& format) {
    const int signal_number = run_stop_flag().reason.exchange(0);
    const ExitStatus kept = keep_output(console, file, frames, name, signal_number, format);
    if (kept != ExitStatus::Ok) return kept;
    say(console, "\n中断しました。%ldサンプルまでを有効なWAVファイルとして書き出しました。\n", static_cast<long>(frames));
    std::fflush(console_stream(console));
    return interrupted_by(signal_number);
}

ExitStatus run_song(Console& console, const Options& options, const char* song, const std::string& output_name);

}  // namespace

int run_melkora(int argc, char** argv) {
    reserve_standard_descriptors();
    Console console;
    console.encoding = console_encoding_from_locale();
    Options options;
    if (!parse_command_line(argc, argv, options, console)) return exit_code(ExitStatus::Usage);
    if (options.help) {
        print_english_help(console);
        return exit_code(ExitStatus::Ok);
    }
    if (options.version) {
        say(console, "melkora %s\n", MELKORA_VERSION);
        return exit_code(ExitStatus::Ok);
    }
    if (options.batch) return run_batch(options, console);
    if (options.positionals.empty()) {
        print_help(console);
        return exit_code(ExitStatus::Usage);
    }
    const char* song = options.positionals[0];
    const std::string output_name = options.output != nullptr ? std::string(options.output) : std::string(song) + ".wav";
    return render_one_song(console, options, song, output_name);
}

int render_one_song(Console& console, const Options& options, const char* song, const std::string& output_name) {
    const ExitStatus status = run_song(console, options, song, output_name);
    settle_console(console);
    return exit_code(status);
}

namespace {

// The two passes for `song`, into `output_name`.
ExitStatus run_song(Console& console, const Options& options, const char* song, const std::string& output_name) {
    // The WAV on standard output: the console text goes to standard error.
    // It is buffered as standard output is, not written per event.
    if (output_name == "-") {
        setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
        console.stream = stderr;
    }
    if (output_name != "-" && is_same_file(song, output_name.c_str())) {
        say(console, "出力ファイルが入力ファイルと同じです。入力ファイルを上書きしないよう終了します。\n");
        report(console, output_name, "is the song itself; it is not overwritten");
        return ExitStatus::Usage;
    }
    if (output_is_console(output_name.c_str())) {
        say(console, "出力ファイルがコンソール出力と同じです。WAVファイルにメッセージが混ざらないよう終了します。\n");
        report(console, output_name, "is where the console text goes; the WAV is not mixed with it");
        return ExitStatus::Usage;
    }

    install_run_signals(console);
    OutputFormat format;
    format.flac = is_flac_name(output_name);
    OutputFile file;
    if (const int error = open_output_file(file, output_name.c_str()); error != 0) {
        say(console, "エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        say(console, "ファイルを開いていませんか。\n");
        report(console, output_name, error == ENODEV ? "neither a regular file, a FIFO nor a character device"
                                            : std::strerror(error));
        return ExitStatus::Usage;
    }
    say(console, "%sへ出力します。\n", output_name.c_str());

    RunSettings settings;
    settings.fm_cache = options.fm_cache;
    apply_positional_numbers(positional_number_count(options), options.positionals.data() + 1, settings);
    apply_named_settings(options, settings);
    if (settings.SAMPLE_RATE <= 0) {
        say(console, "SAMPLE_RATEには1以上の値を指定してください。\n");
        report(console, "SAMPLE_RATE", "must be 1 or more, not " + std::to_string(settings.SAMPLE_RATE));
        return abandon(console, file, ExitStatus::Usage);
    }
    // The header's byte rate is 4 * SAMPLE_RATE in 32 bits.
    if (settings.SAMPLE_RATE > kMaxSampleRate) {
        say(console, "SAMPLE_RATEには%d以下の値を指定してください。\n", kMaxSampleRate);
        report(console, "SAMPLE_RATE", "must be at most " + std::to_string(kMaxSampleRate) + ", not " +
                                  std::to_string(settings.SAMPLE_RATE));
        return abandon(console, file, ExitStatus::Usage);
    }
    const uint32_t rate = static_cast<uint32_t>(settings.SAMPLE_RATE);
    format.rate = rate;
    if (format.flac && !flac_can_hold_rate(rate)) {
        report(console, output_name, "FLAC cannot hold a sample rate of " + std::to_string(rate) + " Hz");
        return abandon(console, file, ExitStatus::Usage);
    }
    if (options.tail_seconds)
        settings.tail_frames = static_cast<uint32_t>(std::min(*options.tail_seconds * rate, 4.0e9));
    settings.progress_line = !options.quiet;
    if (options.threads) settings.threads = *options.threads;

    StopFlag& stop = run_stop_flag();
    SongPass pass;
    pass.song.path = song;
    pass.settings = &settings;
    pass.console = &console;
    pass.stop = &stop;
    const SongOutcome counted = render_song(pass);
    const uint32_t frames = counted.frames;
    if (counted.interrupted) return abandon(console, file, interrupted_by(stop.reason.load()));
    if (counted.failure != LoadFailure::None) {
        print_load_failure(console, counted);
        report(console, song, load_failure_reason(counted));
        return abandon(console, file, ExitStatus::SongRefused);
    }
    if (counted.frames_wide > kMaxOutputFrames) {
        say(console, "曲の長さ%llu サンプルはWAVファイルに収まりません(最大%llu サンプル)。\n",
            static_cast<unsigned long long>(counted.frames_wide), static_cast<unsigned long long>(kMaxOutputFrames));
        report(console, song, "too long: " + std::to_string(counted.frames_wide) + " frames do not fit a WAV file");
        return abandon(console, file, ExitStatus::OutputSize);
    }

    // A FLAC's samples are rendered in memory; the file gets the encoded stream at the end.
    int stage = 2;
    if (const int error = format.flac ? map_memory_samples(file, frames) : map_output_file(file, frames, &stage);
        error != 0) {
        say(console, "エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        // The space is reserved before rendering, so these show up here.
        if (error == ENOSPC || error == EDQUOT) say(console, "出力先の空き容量が足りません。\n");
        if (error == EFBIG) say(console, "出力ファイルがファイルサイズの上限を超えます。\n");
        report(console, output_name, std::strerror(error));
        return abandon(console, file, stage == 2 ? ExitStatus::OutputSize : ExitStatus::OutputMap);
    }
    if (!format.flac) guard_output_view(file.view, file.view_bytes, file.temporary.c_str());
    write_wav_header(file, rate);

    // Without a sound device the song is rendered as with --no-preview.
    std::atomic<uint32_t> published{0};
    AlsaDevice device;
    PreviewPlayer player;
    bool previewing = !options.no_preview && !options.play;
    if (previewing && !start_preview(player, alsa_sink(device), file.samples(), frames, rate, &published)) {
        std::fprintf(stderr, "melkora: no sound device (%s): rendering without preview\n", alsa_open_error_text(device));
        previewing = false;
    }

    say(console, "%sから合成中\n", song);
    // The position line on a terminal, where the console's progress line is not shown.
    ProgressLine progress;
    const bool show_progress = stderr_is_terminal() && (options.quiet || isatty(STDOUT_FILENO) != 1);
    if (show_progress) {
        std::fflush(console_stream(console));
        start_progress_line(progress, "rendering", &published, frames, rate);
    }
    pass.default_synth = counted.synth;
    pass.capacity = frames;
    pass.output = file.samples();
    pass.published = &published;
    const SongOutcome rendered = render_song(pass);
    const uint32_t made = rendered.frames;
    if (show_progress) stop_progress_line(progress);
    if (rendered.interrupted) {
        if (previewing) stop_preview(player);
        if (output_view_lost()) return lose_output(console, file, output_name);
        return keep_interrupted(console, file, made, output_name, format);
    }
    const uint32_t seconds = made / rate;
    say(console, "変換完了。サンプル数=%ld、演奏時間=%02d:%02d:%02d\n", static_cast<long>(made), static_cast<int>(seconds / 3600),
        static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    if (previewing) stop_preview(player);
    if (rendered.failure != LoadFailure::None) {
        report(console, song, load_failure_reason(rendered));
        return abandon(console, file, ExitStatus::SongRefused);
    }

    if (options.stats) print_stats(rendered);
    const uint32_t threads = settings.threads != 0 ? settings.threads : default_thread_count();
    const bool normalised = normalise_samples(console, file.samples(), made, &stop, threads);
    if (output_view_lost()) return lose_output(console, file, output_name);
    if (!normalised) return keep_interrupted(console, file, made, output_name, format);
    say_bytes(console, "\n", 1);
    print_summary(console, settings, rendered.synth);
    // What --play plays outlives the output file, which is released when kept.
    std::vector<StereoFrame> finished;
    if (options.play) finished.assign(file.samples(), file.samples() + made);
    const ExitStatus kept = keep_output(console, file, made, output_name, 0, format);
    std::fflush(console_stream(console));
    if (kept != ExitStatus::Ok || !options.play) return kept;

    const PlayResult played = play_finished(device, finished.data(), made, rate, stderr_is_terminal() && !options.quiet, stop);
    if (played == PlayResult::NoDevice) {
        say(console, "WAVEデバイスのオープンに失敗しました。\n");
        std::fflush(console_stream(console));
        std::fprintf(stderr, "melkora: --play: no sound device (%s); %s is kept\n", alsa_open_error_text(device),
                     output_name.c_str());
        return ExitStatus::OutputSize;
    }
    if (played == PlayResult::Stopped) {
        stop.reason.store(0);
        std::fprintf(stderr, "melkora: playback stopped; %s is complete and kept\n", output_name.c_str());
    }
    return ExitStatus::Ok;
}

}  // namespace
