#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/console.h"
#include "core/settings.h"
#include "driver/cmdline.h"
#include "driver/exit_status.h"
#include "driver/output_file.h"
#include "driver/preview.h"
#include "driver/run_signals.h"
#include "opna/fm_apu.h"
#include "song/render_song.h"

namespace {

constexpr const char* kVersion = "melkora 0.1.0";
// The largest rate whose byte rate (4 per frame) fits the header's 32 bits.
constexpr int32_t kMaxSampleRate = 0x3FFFFFFF;

struct Options {
    bool help = false;
    bool version = false;
    bool no_preview = false;
    bool stats = false;         // renderer statistics on standard error at the end
    const char* output = nullptr;
    int first_positional = 0;   // index into argv of the song path, 0 if none
};

// Options come before the song path; "--" ends them. Returns false (after
// printing the error) on an unknown or incomplete option.
bool parse_options(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (a[0] != '-' || a[1] == '\0') break;
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            options.help = true;
        } else if (std::strcmp(a, "--version") == 0) {
            options.version = true;
        } else if (std::strcmp(a, "--no-preview") == 0) {
            options.no_preview = true;
        } else if (std::strcmp(a, "--stats") == 0) {
            options.stats = true;
        } else if (std::strcmp(a, "--no-fm-cache") == 0) {
            engine_settings.fm_cache = false;
        } else if (std::strcmp(a, "-j") == 0) {
            uint32_t n = 0;
            if (i + 1 >= argc || read_number(argv[i + 1], &n) != NumberRead::Number || static_cast<int32_t>(n) < 1 ||
                n > 1024) {
                say("melkora: -j にはスレッド数(1〜1024)が必要です。\n");
                print_usage_line();
                return false;
            }
            ++i;
            engine_settings.threads = n;
        } else if (std::strcmp(a, "-o") == 0) {
            if (i + 1 >= argc) {
                say("melkora: -o には出力ファイル名が必要です。\n");
                print_usage_line();
                return false;
            }
            options.output = argv[++i];
        } else {
            say("melkora: 不明なオプションです: %s\n", a);
            print_usage_line();
            return false;
        }
    }
    options.first_positional = i < argc ? i : 0;
    return true;
}

// True when `output` names the song file itself (same file, or same path).
bool is_same_file(const char* song, const char* output) {
    struct stat a {}, b {};
    if (stat(song, &a) == 0 && stat(output, &b) == 0) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return std::strcmp(song, output) == 0;
}

void print_summary() {
    const char* synth = DefaultSynth == SynthKind::Fm        ? "FM"
                        : DefaultSynth == SynthKind::NesPulse ? "NES PSG"
                                                              : "unknown";
    say("デフォルト音源=%s\n", synth);
    say("SAMPLE_RATE=%d\n", run_settings.SAMPLE_RATE);
    say("NES_PSG_VOICES=%d\n", run_settings.PSG_VOICES);
    say("NES_NOISES=%d\n", run_settings.NES_NOISES);
    say("OPNA_FM_VOICES=%d\n", kFmSlots);
    say("OPNA_SSG_VOICES=%d\n", kSsgVoices);
    say("NES_TRIANGLE_PART=%d\n", run_settings.TRIANGLE_PART + 1);
    const int32_t drum = run_settings.DRUM_PART;
    // |DRUM_PART| + 1 wraps in 32 bits (a DRUM_PART of -2147483647 shows -2147483648).
    const uint32_t magnitude = drum < 0 ? 0u - static_cast<uint32_t>(drum) : static_cast<uint32_t>(drum);
    say("DRUM_PART=%c%d\n", drum < 0 ? '-' : ' ', static_cast<int32_t>(magnitude + 1u));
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
ExitStatus abandon(OutputFile& file, ExitStatus status) {
    unguard_output_view();
    discard_output_file(file);
    std::fflush(console_stream());
    return status;
}

// Another process cut the file short under the mapped view.
ExitStatus lose_output(OutputFile& file, const std::string& name) {
    say("\n%sの書き出し中に一時ファイルが他のプロセスによって切り詰められました。終了します。\n", name.c_str());
    return abandon(file, ExitStatus::OutputLost);
}

// Puts the finished WAV of `frames` frames in place. Returns Ok, the status
// of a further signal that cut a stream's writing short, or OutputLost with
// the error code and what it means.
ExitStatus keep_output(OutputFile& file, uint32_t frames, const std::string& name, int signal_number) {
    finish_wav_header(file, frames);
    unguard_output_view();
    if (output_view_lost()) return lose_output(file, name);
    const int error = keep_output_file(file, frames, &song_stop_request);
    if (error == 0) return ExitStatus::Ok;
    if (error == EINTR && song_stop_request.load() != 0) {
        say("\n中断しました。%sへの書き出しは途中で止まりました。\n", name.c_str());
        return interrupted_by(signal_number != 0 ? signal_number : song_stop_request.load());
    }
    // After an interruption the console may stand in the middle of the progress line.
    say(signal_number != 0 ? "\nエラーコード0x%x\n終了します。\n" : "エラーコード0x%x\n終了します。\n",
        static_cast<unsigned>(error));
    say("%sへの書き出しに失敗しました。\n", name.c_str());
    if (error == ENOENT) say("出力先のフォルダが見つかりません。\n");
    if (error == ENOSPC || error == EDQUOT) say("出力先の空き容量が足りません。\n");
    return ExitStatus::OutputLost;
}

// An interrupted run keeps the `frames` frames it has as a valid WAV; a
// further signal may still cut a stream's writing short.
ExitStatus keep_interrupted(OutputFile& file, uint32_t frames, const std::string& name) {
    const int signal_number = song_stop_request.exchange(0);
    const ExitStatus kept = keep_output(file, frames, name, signal_number);
    if (kept != ExitStatus::Ok) return kept;
    say("\n中断しました。%ldサンプルまでを有効なWAVファイルとして書き出しました。\n", static_cast<long>(frames));
    std::fflush(console_stream());
    return interrupted_by(signal_number);
}

ExitStatus run_song(const Options& options, int argc, char** argv);

}  // namespace

int run_melkora(int argc, char** argv) {
    reserve_standard_descriptors();
    console_init();
    Options options;
    if (!parse_options(argc, argv, options)) return exit_code(ExitStatus::Usage);
    if (options.help) {
        print_help();
        return exit_code(ExitStatus::Ok);
    }
    if (options.version) {
        say("%s\n", kVersion);
        return exit_code(ExitStatus::Ok);
    }
    if (options.first_positional == 0) {
        print_help();
        return exit_code(ExitStatus::Usage);
    }
    const ExitStatus status = run_song(options, argc, argv);
    settle_console();
    return exit_code(status);
}

namespace {

// The two passes for the song at argv[options.first_positional].
ExitStatus run_song(const Options& options, int argc, char** argv) {
    const char* song = argv[options.first_positional];
    const std::string output_name = options.output != nullptr ? std::string(options.output) : std::string(song) + ".wav";
    // The WAV on standard output: the console text goes to standard error.
    // It is buffered as standard output is, not written per event.
    if (output_name == "-") {
        setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
        program_console.stream = stderr;
    }
    if (output_name != "-" && is_same_file(song, output_name.c_str())) {
        say("出力ファイルが入力ファイルと同じです。入力ファイルを上書きしないよう終了します。\n");
        return ExitStatus::Usage;
    }
    if (output_is_console(output_name.c_str())) {
        say("出力ファイルがコンソール出力と同じです。WAVファイルにメッセージが混ざらないよう終了します。\n");
        return ExitStatus::Usage;
    }

    install_run_signals(fileno(console_stream()));
    OutputFile file;
    if (const int error = open_output_file(file, output_name.c_str()); error != 0) {
        say("エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        say("ファイルを開いていませんか。\n");
        return ExitStatus::Usage;
    }
    say("%sへ出力します。\n", output_name.c_str());

    const int numbers = argc - options.first_positional - 1;
    apply_positional_numbers(numbers > 6 ? 6 : numbers, argv + options.first_positional + 1, run_settings);
    if (run_settings.SAMPLE_RATE <= 0) {
        say("SAMPLE_RATEには1以上の値を指定してください。\n");
        return abandon(file, ExitStatus::Usage);
    }
    // The header's byte rate is 4 * SAMPLE_RATE in 32 bits.
    if (run_settings.SAMPLE_RATE > kMaxSampleRate) {
        say("SAMPLE_RATEには%d以下の値を指定してください。\n", kMaxSampleRate);
        return abandon(file, ExitStatus::Usage);
    }
    const uint32_t rate = static_cast<uint32_t>(run_settings.SAMPLE_RATE);

    DefaultSynth = SynthKind::NesPulse;
    SongOutcome counted;
    const uint32_t frames = render_song(song, 0, rate, nullptr, &counted);
    if (counted.interrupted) return abandon(file, interrupted_by(song_stop_request.load()));
    if (counted.failure != LoadFailure::None) {
        print_load_failure(counted);
        return abandon(file, ExitStatus::SongRefused);
    }
    if (counted.frames_wide > kMaxOutputFrames) {
        say("曲の長さ%llu サンプルはWAVファイルに収まりません(最大%llu サンプル)。\n",
            static_cast<unsigned long long>(counted.frames_wide), static_cast<unsigned long long>(kMaxOutputFrames));
        return abandon(file, ExitStatus::OutputSize);
    }

    int stage = 0;
    if (const int error = map_output_file(file, frames, &stage); error != 0) {
        say("エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        // The space is reserved before rendering, so these show up here.
        if (error == ENOSPC || error == EDQUOT) say("出力先の空き容量が足りません。\n");
        if (error == EFBIG) say("出力ファイルがファイルサイズの上限を超えます。\n");
        return abandon(file, stage == 2 ? ExitStatus::OutputSize : ExitStatus::OutputMap);
    }
    guard_output_view(file.view, file.view_bytes, file.temporary.c_str());
    write_wav_header(file, rate);

    std::atomic<uint32_t> published{0};
    PreviewPlayer player;
    if (!options.no_preview && !start_preview(player, alsa_sink(), file.samples(), frames, rate, &published)) {
        say("WAVEデバイスのオープンに失敗しました。\n");
        return abandon(file, ExitStatus::OutputSize);
    }

    say("%sから合成中\n", song);
    SongOutcome rendered;
    const uint32_t made = render_song(song, frames, rate, file.samples(), &rendered, &published);
    if (rendered.interrupted) {
        if (!options.no_preview) stop_preview(player);
        if (output_view_lost()) return lose_output(file, output_name);
        return keep_interrupted(file, made, output_name);
    }
    const uint32_t seconds = made / rate;
    say("変換完了。サンプル数=%ld、演奏時間=%02d:%02d:%02d\n", static_cast<long>(made), static_cast<int>(seconds / 3600),
        static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    if (!options.no_preview) stop_preview(player);
    if (rendered.failure != LoadFailure::None) return abandon(file, ExitStatus::SongRefused);

    if (options.stats) print_stats(rendered);
    const bool normalised = normalise_samples(file.samples(), made, &song_stop_request);
    if (output_view_lost()) return lose_output(file, output_name);
    if (!normalised) return keep_interrupted(file, made, output_name);
    say_bytes("\n", 1);
    print_summary();
    const ExitStatus kept = keep_output(file, made, output_name, 0);
    std::fflush(console_stream());
    return kept;
}

}  // namespace
