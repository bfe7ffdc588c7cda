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

#include "core/console.h"
#include "core/settings.h"
#include "driver/alsa_sink.h"
#include "driver/batch.h"
#include "driver/cmdline.h"
#include "driver/flac_output.h"
#include "driver/help_en.h"
#include "driver/options.h"
#include "driver/output_file.h"
#include "driver/play.h"
#include "driver/preview.h"
#include "driver/progress.h"
#include "opna/fm_apu.h"
#include "song/render_song.h"

namespace {

#ifndef MELKORA_VERSION
#error "MELKORA_VERSION comes from the project's version in CMakeLists.txt"
#endif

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

// The one line on standard error that goes with a failure's console text:
// what failed, on which path, and why.
void report(const std::string& path, const std::string& reason) {
    std::fflush(console_stream());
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

int render_one_song(const Options& options, const char* song, const std::string& output_name) {
    if (is_same_file(song, output_name.c_str())) {
        say("出力ファイルが入力ファイルと同じです。入力ファイルを上書きしないよう終了します。\n");
        report(output_name, "is the song itself; it is not overwritten");
        return 1;
    }

    install_stop_handlers();
    const bool flac = is_flac_name(output_name);
    OutputFile file;
    if (const int error = open_output_file(file, output_name.c_str()); error != 0) {
        say("エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        say("ファイルを開いていませんか。\n");
        report(output_name, error == ENODEV ? "not a regular file (a FIFO or a device cannot be the output)"
                                            : std::strerror(error));
        return 1;
    }
    say("%sへ出力します。\n", output_name.c_str());

    apply_positional_numbers(positional_number_count(options), options.positionals.data() + 1, run_settings);
    apply_named_settings(options, run_settings);
    if (run_settings.SAMPLE_RATE <= 0) {
        say("SAMPLE_RATEには1以上の値を指定してください。\n");
        std::fflush(console_stream());
        std::fprintf(stderr, "melkora: SAMPLE_RATE must be 1 or more, not %d\n", run_settings.SAMPLE_RATE);
        return abandon(file, output_name, 1);
    }
    const uint32_t rate = static_cast<uint32_t>(run_settings.SAMPLE_RATE);
    if (flac && !flac_can_hold_rate(rate)) {
        std::fflush(console_stream());
        std::fprintf(stderr, "melkora: %s: FLAC cannot hold a sample rate of %u Hz\n", output_name.c_str(), rate);
        return abandon(file, output_name, 1);
    }
    if (options.tail_seconds)
        song_settings.tail_frames = static_cast<uint32_t>(std::min(*options.tail_seconds * rate, 4.0e9));
    song_settings.progress_line = !options.quiet;
    if (options.threads) engine_settings.threads = *options.threads;

    DefaultSynth = SynthKind::NesPulse;
    SongOutcome counted;
    const uint32_t frames = render_song(song, 0, rate, nullptr, &counted);
    if (counted.interrupted) return abandon(file, output_name, interrupted_status());
    if (counted.failure != LoadFailure::None) {
        print_load_failure(counted);
        report(song, load_failure_reason(counted));
        return abandon(file, output_name, 4);
    }
    if (counted.frames_wide > kMaxOutputFrames) {
        say("曲の長さ%llu サンプルはWAVファイルに収まりません(最大%llu サンプル)。\n",
            static_cast<unsigned long long>(counted.frames_wide), static_cast<unsigned long long>(kMaxOutputFrames));
        report(song, "too long: " + std::to_string(counted.frames_wide) + " frames do not fit a WAV file");
        return abandon(file, output_name, 2);
    }

    int stage = 2;
    if (const int error = flac ? map_memory_samples(file, frames) : map_output_file(file, frames, &stage); error != 0) {
        say("エラーコード0x%x\n終了します。\n", static_cast<unsigned>(error));
        // The space is reserved before rendering, so these show up here.
        if (error == ENOSPC || error == EDQUOT) say("出力先の空き容量が足りません。\n");
        if (error == EFBIG) say("出力ファイルがファイルサイズの上限を超えます。\n");
        report(output_name, std::strerror(error));
        return abandon(file, output_name, stage);
    }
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

    say("%sから合成中\n", song);
    ProgressLine progress;
    const bool show_progress = stderr_is_terminal() && (options.quiet || isatty(STDOUT_FILENO) != 1);
    if (show_progress) {
        std::fflush(console_stream());
        start_progress_line(progress, "rendering", &published, frames, rate);
    }
    SongOutcome rendered;
    const uint32_t made = render_song(song, frames, rate, file.samples(), &rendered, &published);
    if (show_progress) stop_progress_line(progress);
    if (rendered.interrupted) {
        if (previewing) stop_preview(player);
        if (flac) {
            // A FLAC holds what was rendered, unnormalised as an interrupted WAV is.
            const std::string why = write_flac(file, made, rate);
            if (!why.empty()) report(output_name, why);
        } else {
            finish_wav_header(file, made);
        }
        close_output_file(file);
        say("\n中断しました。%ldサンプルまでを有効なWAVファイルとして書き出しました。\n", static_cast<long>(made));
        std::fflush(console_stream());
        return interrupted_status();
    }
    const uint32_t seconds = made / rate;
    say("変換完了。サンプル数=%ld、演奏時間=%02d:%02d:%02d\n", static_cast<long>(made), static_cast<int>(seconds / 3600),
        static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    if (previewing) stop_preview(player);
    if (rendered.failure != LoadFailure::None) {
        report(song, load_failure_reason(rendered));
        return abandon(file, output_name, 4);
    }

    if (options.stats) print_stats(rendered);
    normalise_samples(file.samples(), made);
    say_bytes("\n", 1);
    print_summary();
    if (flac) {
        if (const std::string why = write_flac(file, made, rate); !why.empty()) {
            report(output_name, "cannot write the FLAC: " + why);
            return abandon(file, output_name, 2);
        }
    } else {
        finish_wav_header(file, made);
    }
    std::fflush(console_stream());
    int status = 0;
    if (options.play) {
        const PlayResult played = play_finished(device, file.samples(), made, rate, stderr_is_terminal() && !options.quiet);
        if (played == PlayResult::NoDevice) {
            say("WAVEデバイスのオープンに失敗しました。\n");
            std::fflush(console_stream());
            std::fprintf(stderr, "melkora: --play: no sound device (%s); %s is kept\n", alsa_open_error_text(device),
                         output_name.c_str());
            status = 2;
        } else if (played == PlayResult::Stopped) {
            std::fprintf(stderr, "melkora: playback stopped; %s is complete and kept\n", output_name.c_str());
        }
    }
    close_output_file(file);
    std::fflush(console_stream());
    return status;
}

int run_melkora(int argc, char** argv) {
    reserve_standard_descriptors();
    console_init();
    Options options;
    if (!parse_command_line(argc, argv, options)) return 1;
    if (options.help) {
        print_english_help();
        return 0;
    }
    if (options.version) {
        say("melkora %s\n", MELKORA_VERSION);
        return 0;
    }
    if (options.batch) return run_batch(options);
    if (options.positionals.empty()) {
        print_help();
        return 1;
    }
    const char* song = options.positionals[0];
    const std::string output_name = options.output != nullptr ? std::string(options.output) : std::string(song) + ".wav";
    return render_one_song(options, song, output_name);
}
