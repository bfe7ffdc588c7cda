// The command line's inputs, levels, parts, endings and formats, through the
// real program on real songs.
#include <gtest/gtest.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/smf_builder.h"

namespace {

// The paths start from the source folder compiled in as MELKORA_SOURCE_DIR, so the tests find
// their songs whatever folder they are run from.
const std::string kSong = std::string(MELKORA_SOURCE_DIR) + "/examples/demo.mid";
const std::string kRaySong = std::string(MELKORA_SOURCE_DIR) + "/examples/demo.ray";
const std::string kFmSong = std::string(MELKORA_SOURCE_DIR) + "/tests/fixtures/fm_song.mid";

// Assumes the 44-byte header is directly followed by 16-bit samples, which are returned
// interleaved as they lie in the file: 444 bytes give 200 samples, or 100 stereo frames. A file
// shorter than the header gives an empty vector.
std::vector<int16_t> samples_of(const std::string& wav_path) {
    const std::vector<uint8_t> wav = read_file_bytes(wav_path);
    if (wav.size() < 44) return {};
    std::vector<int16_t> samples((wav.size() - 44) / 2);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    return samples;
}

// Puts the two common options before the test's own. Tests that read standard output, run a batch
// or watch the child call run_melkora_program directly instead.
ChildRun render(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--no-preview", "-q"};
    all.insert(all.end(), args.begin(), args.end());
    return run_melkora_program(all);
}

// Pipes, redirections and background jobs need a shell. The status of a pipeline is that of its
// last command, so the program has to stand last for its status to be seen.
ChildRun shell(const std::string& command) { return run_child("/bin/sh", {"-c", command}); }

// Keeps spaces and shell characters in a path literal; the text itself must hold no single quote,
// which would end the quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

TEST(Inputs, SongsFromPipesRenderAsFromTheirFile) {
    ScratchDir dir;
    ASSERT_EQ(render({"-o", dir / "file.wav", kSong}).status, 0);
    const std::vector<uint8_t> expected = read_file_bytes(dir / "file.wav");
    const std::string m = quoted(MELKORA_BINARY) + " --no-preview -q ";
    // In the FIFO case the writer runs in the background, because opening a FIFO for writing
    // blocks until a reader opens it. In the foreground, cat would wait for a reader that the
    // shell had not started yet.
    const struct {
        const char* name;
        std::string command;
    } cases[] = {
        {"standard input", "cat " + quoted(kSong) + " | " + m + "-o " + quoted(dir / "out.wav") + " -"},
        {"/dev/stdin", m + "-o " + quoted(dir / "out.wav") + " /dev/stdin < " + quoted(kSong)},
        {"a FIFO", "mkfifo " + quoted(dir / "fifo") + " && (cat " + quoted(kSong) + " > " + quoted(dir / "fifo") +
                       " &) && " + m + "-o " + quoted(dir / "out.wav") + " " + quoted(dir / "fifo")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = shell(c.command);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file_bytes(dir / "out.wav"), expected);
        // Without this, a case that wrote nothing would be compared with the output of the case
        // before it and pass. Removing the FIFO fails harmlessly in the cases that made none.
        std::remove((dir / "out.wav").c_str());
        std::remove((dir / "fifo").c_str());
    }
    // Standard input has no name for its output; an unreadable pipe is a song refused.
    const ChildRun without_output = shell("cat " + quoted(kSong) + " | " + m + "-");
    // Two statuses are told apart here: 1 for a command line that cannot be carried out, 4 for a
    // song that cannot be read. The empty input below has an output name, so it gets past the
    // first check and ends with 4.
    EXPECT_EQ(without_output.status, 1);
    EXPECT_NE(without_output.err.find("needs -o"), std::string::npos) << without_output.err;
    const ChildRun empty = shell(m + "-o " + quoted(dir / "empty.wav") + " - < /dev/null");
    EXPECT_EQ(empty.status, 4);
    EXPECT_NE(empty.err.find("cannot read the song"), std::string::npos) << empty.err;
    EXPECT_FALSE(file_exists(dir / "empty.wav"));
}

TEST(Inputs, WavOntoATerminalIsRefused) {
    int terminal = -1;
    // The child gets a new terminal as its standard input, output and error, and the parent holds
    // the other end. A plain pipe would not do, since the refusal depends on the output being a
    // terminal.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The refusal's message would otherwise arrive on the same terminal and count among the
        // bytes that the parent measures.
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        // execl returns only when it fails. _exit then leaves without running the test program's
        // own exit handlers in the forked copy, and 127 cannot be mistaken for the expected status
        // 1.
        execl(MELKORA_BINARY, MELKORA_BINARY, "--no-preview", "-o", "-", kSong.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    char buffer[4096];
    size_t written = 0;
    // The terminal is drained before waitpid: a child writing a whole WAV would fill the
    // terminal's buffer and block, and both processes would wait forever. On Linux the read fails
    // once the child's end is closed, which ends the loop just as 0 does.
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) written += static_cast<size_t>(n);
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_LT(written, 100u);   // no RIFF header, no samples
}

TEST(Inputs, ArgumentsThatNameFilesAreSaidToBeReadAsNumbers) {
    ScratchDir dir;
    // The extra song is only warned about: the render still succeeds, and the warning appears in
    // spite of -q. The plain number 8 further down must bring no such warning.
    const ChildRun run = render({"-o", dir / "out.wav", kSong, kRaySong});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("'" + kRaySong + "' names a file but is read as FORCE_NES; --batch renders several songs"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(render({"-o", dir / "out.wav", kSong, "8"}).err.find("names a file"), std::string::npos);
}

TEST(Info, CountsWithoutRenderingAndAgreesWithTheRender) {
    ScratchDir dir;
    const ChildRun info = run_melkora_program({"--info", "--json", "--rate", "22050", kSong, kRaySong});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.front(), '[');
    EXPECT_NE(info.out.find("\"format\": \"ray\""), std::string::npos) << info.out;
    ASSERT_EQ(render({"--rate", "22050", "-o", dir / "out.wav", kSong}).status, 0);
    // Two samples make a stereo frame. The render uses the same --rate as --info, since the frame
    // count depends on it, and the comma in the searched text keeps 1234 from matching a longer
    // number such as 12345.
    const size_t frames = samples_of(dir / "out.wav").size() / 2;
    EXPECT_NE(info.out.find("\"frames\": " + std::to_string(frames) + ","), std::string::npos) << info.out;
    for (const char* key : {"\"path\"", "\"tracks\"", "\"seconds\"", "\"rate\": 22050", "\"synth\"", "\"peak_voices\"",
                            "\"module_mode\""})
        EXPECT_NE(info.out.find(key), std::string::npos) << key;
    // A song refused gives the rendering's status; no output is written.
    const ChildRun refused = run_melkora_program({"--info", dir / "missing.mid"});
    EXPECT_EQ(refused.status, 4);
    EXPECT_NE(refused.err.find("cannot open the song"), std::string::npos);
    const ChildRun text = run_melkora_program({"--info", kSong});
    EXPECT_NE(text.out.find("SMF format"), std::string::npos) << text.out;
}

TEST(Levels, NormalizeOffAndGain) {
    ScratchDir dir;
    ASSERT_EQ(render({"-o", dir / "full.wav", kSong}).status, 0);
    // Three renders of one song: normalized by default, left at its raw level, and normalized with
    // a gain on top. The raw one supplies the peak from which the other two are predicted.
    ASSERT_EQ(render({"--normalize", "off", "-o", dir / "raw.wav", kSong}).status, 0);
    ASSERT_EQ(render({"--gain", "-6.02", "-o", dir / "half.wav", kSong}).status, 0);
    const std::vector<int16_t> full = samples_of(dir / "full.wav");
    const std::vector<int16_t> raw = samples_of(dir / "raw.wav");
    const std::vector<int16_t> half = samples_of(dir / "half.wav");
    ASSERT_EQ(full.size(), raw.size());
    ASSERT_EQ(half.size(), raw.size());
    int peak = 0;
    for (const int16_t s : raw) peak = std::max(peak, std::abs(static_cast<int>(s)));
    ASSERT_GT(peak, 0);
    // The normalisation multiplies by a whole number, rounded down so that the peak stays in
    // range: a peak of 9000 gives 3 and becomes 27000. A factor of 1 would make the full and raw
    // files equal and prove nothing, hence the check below.
    const int factor = 32767 / peak;
    ASSERT_GT(factor, 1);
    for (size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(full[i], static_cast<int16_t>(raw[i] * factor)) << i;
        // -6.02 dB is a factor of 0.50003: within one step of the half.
        ASSERT_LE(std::abs(half[i] - static_cast<int>(std::lround(full[i] / 2.0))), 1) << i;
    }
}

TEST(Parts, MutedChannelsLeaveTheRestBitForBit) {
    ScratchDir dir;
    for (const std::string& song : {kSong, kFmSong, kRaySong}) {
        SCOPED_TRACE(song);
        // Normalisation would scale each solo by a factor taken from its own peak, and the solos
        // would no longer add up to the whole.
        const std::vector<std::string> base = {"--normalize", "off"};
        auto with = [&](std::vector<std::string> extra, const std::string& out) {
            std::vector<std::string> args = base;
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"-o", dir / out, song});
            EXPECT_EQ(render(args).status, 0);
            return samples_of(dir / out);
        };
        const std::vector<int16_t> whole = with({}, "whole.wav");
        // Unsigned sums wrap modulo 65536, so a partial sum may leave the 16-bit range and come
        // back: 30000 + 10000 - 15000 passes through 40000 and still ends at 25000. Only the final
        // sum has to fit.
        std::vector<uint16_t> sum(whole.size(), 0);
        for (int channel = 1; channel <= 16; ++channel) {
            const std::vector<int16_t> solo = with({"--solo", std::to_string(channel)}, "solo.wav");
            ASSERT_EQ(solo.size(), whole.size());
            for (size_t i = 0; i < solo.size(); ++i) sum[i] = static_cast<uint16_t>(sum[i] + static_cast<uint16_t>(solo[i]));
        }
        for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(static_cast<int16_t>(sum[i]), whole[i]) << i;
        const std::vector<int16_t> silent = with({"--mute", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"}, "muted.wav");
        EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](int16_t s) { return s == 0; }));
    }
}

TEST(Endings, TailAutoEndsInSilence) {
    ScratchDir dir;
    ASSERT_EQ(render({"--synth", "fm", "-o", dir / "cut.wav", kFmSong}).status, 0);
    ASSERT_EQ(render({"--synth", "fm", "--tail", "auto", "-o", dir / "auto.wav", kFmSong}).status, 0);
    const std::vector<int16_t> cut = samples_of(dir / "cut.wav");
    const std::vector<int16_t> full = samples_of(dir / "auto.wav");
    ASSERT_GT(full.size(), cut.size());
    // The factor 2 counts both channels: 30 seconds at 44100 Hz are 2646000 samples. The next
    // check then wants the last 200 samples, or 100 frames, to be exactly zero.
    EXPECT_LT(full.size(), cut.size() + 2 * 30 * 44100);   // ended before the 30 s bound
    EXPECT_TRUE(std::all_of(full.end() - 200, full.end(), [](int16_t s) { return s == 0; }));
}

TEST(Formats, EachEncodedFormatIsReadBack) {
    ScratchDir dir;
    // The rate stays text because it goes onto the command line; atoi turns it into a number for
    // the comparison. Opus has its own rate because 44100 is refused for it, as the last check of
    // this test shows.
    const struct {
        const char* name;
        int major;
        const char* rate;
    } cases[] = {{"out.ogg", SF_FORMAT_OGG, "44100"}, {"out.opus", SF_FORMAT_OGG, "48000"},
                 {"out.mp3", SF_FORMAT_MPEG, "44100"}, {"out.flac", SF_FORMAT_FLAC, "44100"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(render({"--rate", c.rate, "-o", dir / c.name, kSong}).status, 0);
        // libsndfile expects the format field to be zero when a file is opened for reading, and
        // fills in the structure itself.
        SF_INFO info{};
        SNDFILE* in = sf_open((dir / c.name).c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, std::atoi(c.rate));
        EXPECT_GT(info.frames, 44100);
        sf_close(in);
    }
    // An extension melkora cannot write, and a rate a format cannot hold, are refused before rendering.
    const ChildRun mp4 = render({"-o", dir / "out.mp4", kSong});
    EXPECT_EQ(mp4.status, 1);
    EXPECT_NE(mp4.err.find(".wav, .flac, .ogg, .opus, .mp3"), std::string::npos) << mp4.err;
    EXPECT_FALSE(file_exists(dir / "out.mp4"));
    EXPECT_EQ(render({"--rate", "44100", "-o", dir / "odd.opus", kSong}).status, 1);
}

TEST(Values, StrictValuesAreRefused) {
    ScratchDir dir;
    // Each list holds its bad value in second place, which is why args[1] labels the trace. In the
    // first list the second -o stands where a file name is due, and the check after the loop makes
    // sure that no file of that name was made.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-o", "-o", dir / "v.wav", kSong}, {"-j", "4x", kSong}, {"-j", "2.9", kSong},
          {"--tail", "0x10", kSong}, {"--tail", "1e3", kSong}, {"--gain", "loud", kSong}, {"--mute", "17", kSong},
          {"--normalize", "maybe", kSong}}) {
        SCOPED_TRACE(args[1]);
        EXPECT_EQ(render(args).status, 1);
    }
    EXPECT_FALSE(file_exists("-o"));
    // --batch -o DIR makes the folder with or without a slash.
    const ChildRun batch = run_melkora_program({"-o", dir / "made", "--batch", kSong});
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_TRUE(file_exists(dir / "made/demo.mid.wav"));
}

TEST(Interrupts, AreSaidInEnglish) {
    ScratchDir dir;
    // Sixteen FM notes held for ten minutes: long to render on one thread.
    SmfTrack t;
    // At 480 ticks a quarter and the default tempo of 120 a minute, a second is 960 ticks, so the
    // note-off at 600 * 960 lies ten minutes in. That one late event is enough to give the track
    // its length.
    for (uint8_t n = 0; n < 16; ++n) t.note_on(0, 0, static_cast<uint8_t>(48 + n), 100);
    t.note_off(600 * 960, 0, 48);
    const std::string song = dir / "long.mid";
    ASSERT_TRUE(write_song_file(song, smf_file(0, 480, {t})));
    ChildOptions options;
    // Returns false as long as the child is not ready for the signal, and true once SIGINT has
    // been sent.
    options.watch = [](pid_t pid) {
        // Into the rendering pass of a ten-minute tail, however slow the
        // counting pass runs (a loaded machine, a sanitizer build): once the
        // child holds its output sized for the song (which may have no name
        // yet), render a while longer (an interrupt before the first frames
        // keeps nothing and says nothing).
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        // With an error code, opening the folder of a child that has already ended gives an empty
        // listing instead of an exception.
        std::error_code error;
        bool sized = false;
        for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
            struct stat st {};
            // stat follows the /proc link to the open file itself, so a file without a name is
            // measured too. Ten minutes of 16-bit stereo at 44100 Hz take about 105 million bytes,
            // well above this bound of 67108864.
            if (stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > (64 << 20)) sized = true;
        }
        if (!sized) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGINT);
        return true;
    };
    const ChildRun run = run_melkora_program(
        {"--no-preview", "--synth", "fm", "-j", "1", "--no-fm-cache", "-o", dir / "out.wav", song}, options);
    // 130 is 128 plus the number of SIGINT, 2, the status shells give to an interrupted command.
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("interrupted: " + (dir / "out.wav") + " keeps the "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("at their rendered level"), std::string::npos) << run.err;
}
