// Failures from below and from outside: system calls and allocations that
// fail (through the preloaded fault shim), a full disk, signals at moments
// other than rendering, outputs that cannot be written, hostile library
// calls. Every run ends in status 0 with the whole output, or in a clear
// status with a reason and the old output as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "api/melkora.h"
#include "api/records.h"
#include "tests/support/program_run.h"
#include "tests/support/smf_builder.h"

namespace {

const std::string kSong = std::string(MELKORA_SOURCE_DIR) + "/examples/demo.mid";
const std::string kOld = "yesterday's output";

// One note for `seconds`: quick to render, long to encode.
std::vector<uint8_t> note_for(uint32_t seconds) {
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(seconds * 960, 0, 60);
    return smf_file(0, 480, {t});
}

// The shim replaces malloc, which a sanitizer's runtime owns.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_SHIM() GTEST_SKIP() << "the fault shim cannot be preloaded into a sanitizer build"
#else
#define SKIP_WITHOUT_SHIM() (void)0
#endif

// Options that preload the fault shim and fail `call` as `how` says
// ("NTH=3" or "RANDOM=0.02"); its counters go to `state`.
ChildOptions failing(const std::string& state, const std::string& call, const std::string& how,
                     const std::string& seed = "1") {
    const std::vector<uint8_t> zeros(256);
    EXPECT_TRUE(write_song_file(state, zeros));
    ChildOptions options;
    options.timeout_seconds = 120;
    options.env = {std::string("LD_PRELOAD=") + MELKORA_FAULT_SHIM, "MELKORA_FAULT_STATE=" + state,
                   "MELKORA_FAULT_CALL=" + call, "MELKORA_FAULT_" + how, "MELKORA_FAULT_SEED=" + seed};
    return options;
}

// The names in `dir` that start with a dot: temporary files left behind.
std::vector<std::string> hidden_files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// The frames of an encoded file as libsndfile decodes them; -1 when it cannot.
int64_t decoded_frames(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return -1;
    std::vector<short> block(2 * 4096);
    int64_t frames = 0;
    for (sf_count_t n; (n = sf_readf_short(f, block.data(), 4096)) > 0;) frames += n;
    sf_close(f);
    return frames;
}

bool running_as_root() { return geteuid() == 0; }

std::string quoted(const std::string& text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

// True when a process whose parent is `pid` runs.
bool has_child(pid_t pid) {
    bool found = false;
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const std::string stat = read_file_text(std::string("/proc/") + e->d_name + "/stat");
            const size_t paren = stat.rfind(')');
            int parent = 0;
            if (paren != std::string::npos && std::sscanf(stat.c_str() + paren + 1, " %*c %d", &parent) == 1 && parent == pid)
                found = true;
        }
        closedir(d);
    }
    return found;
}

// A small tmpfs at `path`, unmounted when it goes.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    SmallDisk(const std::string& at, uint64_t bytes) : path(at) {
        mkdir(path.c_str(), 0777);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

void expect_clean_failure(const ChildRun& run, const std::string& output, const std::string& folder) {
    EXPECT_EQ(run.signal, 0) << describe(run);
    EXPECT_FALSE(run.timed_out) << describe(run);
    EXPECT_TRUE(run.status > 0 && run.status < 128) << describe(run);
    EXPECT_NE(run.err.find("melkora: "), std::string::npos) << describe(run);
    EXPECT_EQ(read_file_text(output), kOld);
    EXPECT_TRUE(hidden_files(folder).empty());
}

}  // namespace

// An encoder's write that fails (every one, or one along the way) fails the
// run; FLAC did so already, MP3 and Opus ended with status 0 and a cut file.
TEST(Faults, EncodedOutputWhoseWritesFailKeepsTheOldOutput) {
    SKIP_WITHOUT_SHIM();
    ScratchDir dir;
    for (const char* name : {"out.mp3", "out.opus", "out.ogg", "out.flac"}) {
        for (const char* how : {"RANDOM=1", "NTH=1", "NTH=4"}) {
            SCOPED_TRACE(std::string(name) + " " + how);
            const std::string output = dir / name;
            ASSERT_TRUE(write_song_file(output, std::vector<uint8_t>(kOld.begin(), kOld.end())));
            const ChildRun run =
                run_melkora_program({"--no-preview", "--rate", "48000", "-o", output, kSong}, failing(dir / ".state", "write", how));
            std::remove((dir / ".state").c_str());
            expect_clean_failure(run, output, dir.path());
        }
    }
}

// The Vorbis encoder does not check its allocations: failed ones, at
// random, end in status 2 (or a complete file), never in a crash.
TEST(Faults, OggUnderFailingAllocationsNeverCrashes) {
    SKIP_WITHOUT_SHIM();
    ScratchDir dir;
    const std::string output = dir / "out.ogg";
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", output, kSong}).status, 0);
    const int64_t frames = decoded_frames(output);
    ASSERT_GT(frames, 0);
    for (const char* rate : {"RANDOM=0.01", "RANDOM=0.05", "RANDOM=0.3"}) {
        for (const char* seed : {"1", "2", "3"}) {
            SCOPED_TRACE(std::string(rate) + " seed " + seed);
            ASSERT_TRUE(write_song_file(output, std::vector<uint8_t>(kOld.begin(), kOld.end())));
            const ChildRun run = run_melkora_program({"--no-preview", "-o", output, kSong},
                                                     failing(dir / ".state", "malloc", rate, seed));
            std::remove((dir / ".state").c_str());
            if (run.status == 0) {
                EXPECT_EQ(decoded_frames(output), frames);
                EXPECT_TRUE(hidden_files(dir.path()).empty());
            } else {
                expect_clean_failure(run, output, dir.path());
            }
        }
    }
}

// A disk that fills while MP3 or Opus is encoded: MP3 ended with status 0
// and a cut-off file in place of the old one.
TEST(Faults, FullDiskWhileEncodingKeepsTheOldOutput) {
    if (!running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, note_for(20)));
    for (const char* name : {"out.mp3", "out.opus"}) {
        SCOPED_TRACE(name);
        SmallDisk disk(dir / "disk", 64 << 10);
        if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        const std::string output = disk.path + "/" + name;
        ASSERT_TRUE(write_song_file(output, std::vector<uint8_t>(kOld.begin(), kOld.end())));
        const ChildRun run = run_melkora_program({"--no-preview", "--rate", "48000", "-o", output, song});
        EXPECT_EQ(run.status, 2) << describe(run);
        expect_clean_failure(run, output, disk.path);
    }
}

// A signal while the encoder runs after rendering stops it: 128 + the
// signal and the old output (it used to encode to the end with status 0).
TEST(Faults, SignalWhileEncodingStopsAndKeepsTheOldOutput) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, note_for(600)));
    const std::string output = dir / "out.ogg";
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        ASSERT_TRUE(write_song_file(output, std::vector<uint8_t>(kOld.begin(), kOld.end())));
        ChildOptions options;
        options.timeout_seconds = 60;
        std::chrono::steady_clock::time_point sent{};
        // The encoder runs in a child process of its own once rendering is done.
        options.watch = [&](pid_t pid) {
            if (!has_child(pid)) return false;
            sent = std::chrono::steady_clock::now();
            kill(pid, signal_number);
            return true;
        };
        const ChildRun run = run_melkora_program({"--no-preview", "-o", output, song}, options);
        EXPECT_EQ(run.status, 128 + signal_number) << describe(run);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
        EXPECT_EQ(read_file_text(output), kOld);
        EXPECT_TRUE(hidden_files(dir.path()).empty());
    }
}

// Waiting for a FIFO's writer: a signal ends the run at once with 128 + the
// signal (one song used to give status 4, a batch to ignore it).
TEST(Faults, SignalWhileWaitingForASongEndsTheRun) {
    ScratchDir dir;
    const std::string fifo = dir / "song.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const struct {
        std::vector<std::string> args;
        int signal_number;
    } cases[] = {
        {{"--no-preview", "-o", dir / "out.wav", fifo}, SIGINT},
        {{"--no-preview", "-o", dir / "out.wav", fifo}, SIGTERM},
        {{"-o", dir.path(), "--batch", fifo}, SIGTERM},
        {{"-o", dir.path(), "--batch", fifo}, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal_number));
        ChildOptions options;
        options.timeout_seconds = 20;
        const auto start = std::chrono::steady_clock::now();
        options.watch = [&](pid_t pid) {
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) return false;
            kill(pid, c.signal_number);
            return true;
        };
        const ChildRun run = run_melkora_program(c.args, options);
        EXPECT_FALSE(run.timed_out) << describe(run);
        EXPECT_EQ(run.status, 128 + c.signal_number) << describe(run);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// --help, --version and --info fail when standard output cannot take their text.
TEST(Faults, PrintingPathsFailOnAnOutputTheyCannotWrite) {
    const std::vector<std::vector<std::string>> ways = {
        {"--help"}, {"--version"}, {"--info", kSong}, {"--info", "--json", kSong}};
    for (const auto& args : ways) {
        for (const bool closed : {false, true}) {
            SCOPED_TRACE(args[0] + (args.size() > 2 ? " --json" : "") + (closed ? " closed" : " /dev/full"));
            ChildOptions options;
            options.no_stdout = closed;
            std::string command = "exec " + quoted(MELKORA_BINARY);
            for (const std::string& a : args) {
                command += ' ';
                command += quoted(a);
            }
            const ChildRun run = closed ? run_melkora_program(args, options)
                                        : run_child("/bin/sh", {"-c", command + " > /dev/full"});
            EXPECT_EQ(run.status, 5) << describe(run);
            EXPECT_NE(run.err.find("melkora: standard output: "), std::string::npos) << describe(run);
        }
    }
}

// --info reads a song from a pipe as rendering does.
TEST(Faults, InfoReadsSongsFromPipes) {
    const ChildRun from_file = run_melkora_program({"--info", "--json", kSong});
    ASSERT_EQ(from_file.status, 0) << describe(from_file);
    const std::string tail = from_file.out.substr(from_file.out.find("\"format\""));
    const std::string m = quoted(MELKORA_BINARY) + " --info --json ";
    const std::string song = quoted(kSong);
    for (const std::string& command : {"cat " + song + " | " + m + "-", m + "/dev/stdin < " + song,
                                       m + "<(cat " + song + ")"}) {
        SCOPED_TRACE(command);
        const ChildRun run = run_child("/bin/bash", {"-c", command});
        EXPECT_EQ(run.status, 0) << describe(run);
        const size_t at = run.out.find("\"format\"");
        EXPECT_EQ(at != std::string::npos ? run.out.substr(at) : run.out, tail);
    }
}

// A batch onto a disk that holds two of eight outputs renders those two
// (it used to reserve every song's space at once and render none).
TEST(Faults, BatchOntoANearlyFullDiskRendersWhatFits) {
    if (!running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScratchDir dir;
    std::vector<std::string> args = {"-o", dir / "disk", "--batch"};
    for (int i = 0; i < 8; ++i) {
        const std::string song = dir / ("song" + std::to_string(i) + ".mid");
        ASSERT_TRUE(write_song_file(song, note_for(30)));
        args.push_back(song);
    }
    // One output: 44 + 4 * 30 s * 44100 bytes and the tail of the note.
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", dir / "one.wav", args.back()}).status, 0);
    struct stat one {};
    ASSERT_EQ(stat((dir / "one.wav").c_str(), &one), 0);
    SmallDisk disk(dir / "disk", static_cast<uint64_t>(one.st_size) * 5 / 2);
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const ChildRun run = run_melkora_program(args, ChildOptions{});
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_NE(run.err.find("2 of 8 songs rendered"), std::string::npos) << describe(run);
    EXPECT_TRUE(hidden_files(disk.path).empty());
}

// Refusals of a batch leave nothing behind and let no two songs read one pipe;
// an empty song says so.
TEST(Faults, RefusedRunsSayWhyAndLeaveNothing) {
    ScratchDir dir;
    const std::string folder = dir / "new/";
    const ChildRun twice = run_melkora_program({"-o", folder, "--batch", kSong, kSong});
    EXPECT_EQ(twice.status, 1) << describe(twice);
    EXPECT_FALSE(file_exists(folder));

    const std::string m = quoted(MELKORA_BINARY) + " -o " + quoted(dir.path()) + " --batch ";
    const ChildRun one_pipe = run_child("/bin/sh", {"-c", "cat " + quoted(kSong) + " | " + m + "- /dev/stdin"});
    EXPECT_EQ(one_pipe.status, 1) << describe(one_pipe);
    EXPECT_NE(one_pipe.err.find("both read"), std::string::npos) << describe(one_pipe);

    const std::string empty = dir / "empty.mid";
    ASSERT_TRUE(write_song_file(empty, {}));
    const ChildRun run = run_melkora_program({"--no-preview", "-o", dir / "out.wav", empty});
    EXPECT_EQ(run.status, 4) << describe(run);
    EXPECT_NE(run.err.find("empty"), std::string::npos) << describe(run);
    EXPECT_EQ(run.err.find("Invalid argument"), std::string::npos) << describe(run);
}

// ---- The library, called as a hostile client would.

// A song too long for a WAV is refused before anything is mapped (the size
// was computed in 32 bits and 4 GiB copied into a 44-byte mapping), as is a
// rate whose byte rate does not fit the header.
TEST(LibraryFaults, SizesAndRatesAreRefusedBeforeWriting) {
    ScratchDir dir;
    const uint64_t frames = uint64_t{1} << 30;
    // Never read: the write must refuse before it touches the samples.
    void* samples = mmap(nullptr, frames * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(samples, MAP_FAILED);
    melkora_song huge;
    huge.rate = 44100;
    huge.frames = frames;
    huge.samples = static_cast<int16_t*>(samples);
    for (const char* name : {"long.wav", "long.flac"}) {
        EXPECT_EQ(melkora_song_write(&huge, (dir / name).c_str()), MELKORA_ERROR_TOO_LONG) << name;
        EXPECT_NE(std::strstr(melkora_song_error(&huge), "too long"), nullptr) << melkora_song_error(&huge);
        EXPECT_FALSE(file_exists(dir / name));
    }
    huge.samples = nullptr;
    munmap(samples, frames * 4);

    const int16_t frame[2] = {1, -1};
    melkora_song* fast = melkora_song_new(0x40000000u, 1, frame, nullptr);
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(melkora_song_write(fast, (dir / "fast.wav").c_str()), MELKORA_ERROR_OUTPUT);
    EXPECT_FALSE(file_exists(dir / "fast.wav"));
    melkora_song_free(fast);
}

// A reason handed out stays readable after later failures on the same
// object, as the header says (the next failure used to overwrite or free it).
TEST(LibraryFaults, ReasonsLiveAsLongAsTheirObject) {
    melkora_settings* settings = melkora_settings_new();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(melkora_settings_set(settings, "rate", "a-rate-of-many-many-letters"), MELKORA_ERROR_BAD_SETTING);
    const char* first = melkora_settings_error(settings);
    const std::string first_text = first;
    EXPECT_EQ(melkora_settings_set(settings, "pulse-voices", "many"), MELKORA_ERROR_BAD_SETTING);
    EXPECT_EQ(melkora_settings_set(settings, "no-such-setting", "1"), MELKORA_ERROR_BAD_SETTING);
    EXPECT_EQ(first, first_text);
    melkora_settings_free(settings);

    const int16_t frame[2] = {1, -1};
    melkora_song* song = melkora_song_new(44100, 1, frame, nullptr);
    ASSERT_NE(song, nullptr);
    EXPECT_EQ(melkora_song_write(song, "/nonexistent-folder/of-a-long-name/out.wav"), MELKORA_ERROR_OUTPUT);
    const char* reason = melkora_song_error(song);
    const std::string reason_text = reason;
    EXPECT_EQ(melkora_song_write(song, "/nonexistent/out.xyz"), MELKORA_ERROR_OUTPUT);
    EXPECT_EQ(reason, reason_text);
    melkora_song_free(song);
}

// A NULL entry ends the positional numbers, as the end of a command line does.
TEST(LibraryFaults, NullPositionalEntryEndsTheNumbers) {
    melkora_settings* settings = melkora_settings_new();
    ASSERT_NE(settings, nullptr);
    const char* const numbers[] = {"0", "22050", nullptr, "5"};
    melkora_settings_set_positional(settings, 4, numbers);
    EXPECT_EQ(melkora_settings_rate(settings), 22050u);
    const char* const none[] = {nullptr, "8000"};
    melkora_settings_set_positional(settings, 2, none);
    EXPECT_EQ(melkora_settings_rate(settings), 22050u);
    melkora_settings_free(settings);
}

// Every public call takes NULL where it takes an object or a pointer, without a crash.
TEST(LibraryFaults, EveryCallTakesNull) {
    EXPECT_NE(melkora_version(), nullptr);
    melkora_settings* copy = melkora_settings_copy(nullptr);
    EXPECT_NE(copy, nullptr);
    melkora_settings_free(copy);
    melkora_settings_free(nullptr);
    EXPECT_EQ(melkora_settings_set(nullptr, "rate", "8000"), MELKORA_ERROR_ARGUMENT);
    melkora_settings_set_positional(nullptr, 1, nullptr);
    EXPECT_STREQ(melkora_settings_error(nullptr), "");
    EXPECT_EQ(melkora_settings_rate(nullptr), 44100u);
    melkora_settings_set_progress(nullptr, nullptr, nullptr);
    melkora_settings_set_cancel(nullptr, nullptr, nullptr);
    melkora_settings_set_console(nullptr, nullptr, 0);

    EXPECT_EQ(melkora_render_file(nullptr, nullptr, nullptr), MELKORA_ERROR_ARGUMENT);
    EXPECT_EQ(melkora_render_memory(nullptr, 10, nullptr, nullptr), MELKORA_ERROR_ARGUMENT);
    melkora_song* song = nullptr;
    EXPECT_EQ(melkora_render_file(nullptr, nullptr, &song), MELKORA_ERROR_SONG_REFUSED);
    melkora_song_free(song);
    EXPECT_EQ(melkora_render_memory(nullptr, 10, nullptr, &song), MELKORA_ERROR_SONG_REFUSED);
    melkora_song_free(song);
    EXPECT_EQ(melkora_song_frames(nullptr), 0u);
    EXPECT_EQ(melkora_song_rate(nullptr), 0u);
    EXPECT_EQ(melkora_song_samples(nullptr), nullptr);
    EXPECT_STREQ(melkora_song_console(nullptr), "");
    EXPECT_STREQ(melkora_song_error(nullptr), "");
    EXPECT_EQ(melkora_song_status(nullptr), MELKORA_ERROR_ARGUMENT);
    EXPECT_EQ(melkora_song_write(nullptr, "x.wav"), MELKORA_ERROR_ARGUMENT);
    melkora_song_free(nullptr);
    EXPECT_EQ(melkora_song_new(44100, 5, nullptr, nullptr), nullptr);

    EXPECT_EQ(melkora_render_open_file(nullptr, nullptr, nullptr), MELKORA_ERROR_ARGUMENT);
    EXPECT_EQ(melkora_render_open_named_memory(nullptr, 3, nullptr, nullptr, nullptr), MELKORA_ERROR_ARGUMENT);
    melkora_render* render = nullptr;
    EXPECT_EQ(melkora_render_open_named_memory(nullptr, 3, nullptr, nullptr, &render), MELKORA_ERROR_SONG_REFUSED);
    EXPECT_EQ(melkora_render_info(render, nullptr), MELKORA_ERROR_ARGUMENT);
    EXPECT_EQ(melkora_render_run(render, nullptr, nullptr), MELKORA_ERROR_SONG_REFUSED);
    melkora_render_free(render);
    EXPECT_EQ(melkora_render_info(nullptr, nullptr), MELKORA_ERROR_ARGUMENT);
    EXPECT_EQ(melkora_render_frames(nullptr), 0u);
    EXPECT_EQ(melkora_render_rate(nullptr), 0u);
    EXPECT_EQ(melkora_render_run(nullptr, nullptr, nullptr), MELKORA_ERROR_ARGUMENT);
    melkora_render_fm_stats(nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(melkora_render_console(nullptr), "");
    EXPECT_STREQ(melkora_render_error(nullptr), "");
    melkora_render_free(nullptr);
}
