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

#include "driver/cmdline.h"
#include "core/console.h"
#include "driver/output_file.h"
#include "driver/preview.h"
#include "opna/fm_apu.h"
#include "core/settings.h"
#include "song/render_song.h"

namespace {

constexpr const char* kVersion = "melkora 0.1.0";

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

// Ends a run that created the output but cannot finish it: the file goes.
int abandon(OutputFile& file, const std::string& name, int status) {
    close_output_file(file);
    unlink(name.c_str());
    std::fflush(console_stream());
    return status;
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

extern "C" void request_stop(int signal_number) { song_stop_request.store(signal_number); }

// Ctrl-C and SIGTERM stop the pass in progress at its next block of frames;
// so do a hang-up and a closed console pipe, which would otherwise end the
// program with a WAV whose sizes were never written.
void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal_number, &action, nullptr);
    // An output beyond the file size limit is then a failure to size the
    // file (EFBIG), not a signal that ends the program.
    signal(SIGXFSZ, SIG_IGN);
}

int interrupted_status() { return 128 + song_stop_request.load(); }

// A standard descriptor that was closed when the program started would be
// reused by the output file, and the console text would be written into the
// WAV: each closed one is pointed at /dev/null first.
void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (open("/dev/null", O_RDWR) < 0) return;
    }
}

}  // namespace

int run_melkora(int argc, char** argv) {
    reserve_standard_descriptors();
    console_init();
    Options options;
    if (!parse_options(argc, argv, options)) return 1;
    if (options.help) {
        print_help();
        return 0;
    }
    if (options.version) {
        say("%s\n", kVersion);
        return 0;
    }
    if (options.first_positional == 0) {
        print_help();
        return 1;
    }

    const char* song = argv[options.first_positional];
    const std::string output_name = options.output != nullptr ? std::string(options.output) : std::string(song) + ".wav";
    if (is_same_file(song, output_name.c_str())) {
        say("出力ファイルが入力ファイルと同じです。入力ファイルを上書きしないよう終了します。\n");
        return 1;
    }

    install_stop_handlers();
    OutputFile file;
    if (const int error = open_output_file(file, output_name.c_str()); error != 0) {
        say("エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        say("ファイルを開いていませんか。\n");
        return 1;
    }
    say("%sへ出力します。\n", output_name.c_str());

    const int numbers = argc - options.first_positional - 1;
    apply_positional_numbers(numbers > 6 ? 6 : numbers, argv + options.first_positional + 1, run_settings);
    if (run_settings.SAMPLE_RATE <= 0) {
        say("SAMPLE_RATEには1以上の値を指定してください。\n");
        return abandon(file, output_name, 1);
    }
    const uint32_t rate = static_cast<uint32_t>(run_settings.SAMPLE_RATE);

    DefaultSynth = SynthKind::NesPulse;
    SongOutcome counted;
    const uint32_t frames = render_song(song, 0, rate, nullptr, &counted);
    if (counted.interrupted) return abandon(file, output_name, interrupted_status());
    if (counted.failure != LoadFailure::None) {
        print_load_failure(counted);
        return abandon(file, output_name, 4);
    }
    if (counted.frames_wide > kMaxOutputFrames) {
        say("曲の長さ%llu サンプルはWAVファイルに収まりません(最大%llu サンプル)。\n",
            static_cast<unsigned long long>(counted.frames_wide), static_cast<unsigned long long>(kMaxOutputFrames));
        return abandon(file, output_name, 2);
    }

    int stage = 0;
    if (const int error = map_output_file(file, frames, &stage); error != 0) {
        say("エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        // The space is reserved before rendering, so these show up here.
        if (error == ENOSPC || error == EDQUOT) say("出力先の空き容量が足りません。\n");
        if (error == EFBIG) say("出力ファイルがファイルサイズの上限を超えます。\n");
        return abandon(file, output_name, stage);
    }
    write_wav_header(file, rate);

    std::atomic<uint32_t> published{0};
    PreviewPlayer player;
    if (!options.no_preview && !start_preview(player, alsa_sink(), file.samples(), frames, rate, &published)) {
        say("WAVEデバイスのオープンに失敗しました。\n");
        std::fflush(console_stream());
        close_output_file(file);
        return 2;
    }

    say("%sから合成中\n", song);
    SongOutcome rendered;
    const uint32_t made = render_song(song, frames, rate, file.samples(), &rendered, &published);
    if (rendered.interrupted) {
        if (!options.no_preview) stop_preview(player);
        finish_wav_header(file, made);
        close_output_file(file);
        say("\n中断しました。%ldサンプルまでを有効なWAVファイルとして書き出しました。\n", static_cast<long>(made));
        std::fflush(console_stream());
        return interrupted_status();
    }
    const uint32_t seconds = made / rate;
    say("変換完了。サンプル数=%ld、演奏時間=%02d:%02d:%02d\n", static_cast<long>(made), static_cast<int>(seconds / 3600),
        static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    if (!options.no_preview) stop_preview(player);
    if (rendered.failure != LoadFailure::None) return abandon(file, output_name, 4);

    if (options.stats) print_stats(rendered);
    normalise_samples(file.samples(), made);
    say_bytes("\n", 1);
    print_summary();
    finish_wav_header(file, made);
    close_output_file(file);
    std::fflush(console_stream());
    return 0;
}
