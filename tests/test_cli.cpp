// The command line through the real program: options after the song, named
// settings against their positional numbers, --batch, FLAC, --tail, --play,
// a sound device that cannot be opened, -q and the messages on standard error.
#include <FLAC/stream_decoder.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/smf_builder.h"

namespace {

// Two voices over a second and a half: NES or FM, whichever is chosen.
std::string write_song(const ScratchDir& dir, const std::string& name, uint8_t first_note = 60) {
    // At 500000 microseconds per quarter and 480 ticks per quarter, 480 ticks last half a second.
    // The notes start at ticks 0 and 240 and end at 720 and 960; the drum note runs from 960 to
    // 1440, which makes 1.5 seconds.
    SmfTrack t;
    t.tempo(0, 500000).program(0, 0, 0).note_on(0, 0, first_note, 100).note_on(240, 0, first_note + 7, 90);
    t.note_off(480, 0, first_note).note_off(240, 0, first_note + 7);
    t.note_on(0, 9, 38, 100).note_off(480, 9, 38).end_of_track();
    const std::string path = dir.file(name);
    write_song_file(path, smf_file(0, 480, {t}));
    return path;
}

// Reads four bytes, lowest first, so `at + 3` must lie inside `b`. The top byte is widened to
// unsigned before its shift because a value of 128 or more would not fit a signed int. Bytes 44 AC
// 00 00 give 44100.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The files in a directory, by name.
std::set<std::string> directory_names(const std::string& path) {
    // Stays empty when the directory cannot be opened. A set makes comparisons independent of the
    // order in which readdir returns the names.
    std::set<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The console text without its first line (which names the output file).
std::string after_first_line(const std::string& text) {
    // Text without a newline comes back whole.
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(end + 1);
}

// `a` is taken by value, so the caller's list stays as it was.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string write_text(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a child process is started to read it.
    std::ofstream(path) << text;
    return path;
}

// An ALSA configuration whose default PCM cannot be opened.
const char* const kMissingCard = "pcm.!default { type hw card 31 device 0 }\n";

// An ALSA configuration whose default PCM writes raw frames to `capture`.
std::string capture_device(const std::string& capture) {
    // The file plugin copies the frames to `capture` and passes them on to a null sink, so no
    // sound hardware is needed.
    return "pcm.!default { type file slave.pcm \"sink\" file \"" + capture + "\" format \"raw\" }\n"
           "pcm.sink { type null }\n";
}

// Filled by the three callbacks below through their context pointer. `total` is what the stream's
// header declares, while `samples` holds what was really decoded, so the two can be checked
// separately.
struct DecodedFlac {
    uint32_t rate = 0, channels = 0, bits = 0;
    uint64_t total = 0;
    std::vector<int16_t> samples;   // interleaved
    bool error = false;
};

FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* context) {
    auto& out = *static_cast<DecodedFlac*>(context);
    // The decoder delivers one array per channel. Walking frames outside and channels inside puts
    // the samples in the order left, right, left, right, as in a WAV file.
    for (uint32_t i = 0; i < frame->header.blocksize; ++i)
        for (uint32_t c = 0; c < frame->header.channels; ++c) out.samples.push_back(static_cast<int16_t>(buffer[c][i]));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* context) {
    auto& out = *static_cast<DecodedFlac*>(context);
    // Other metadata blocks do not hold these fields in the union, so they are passed over.
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    out.rate = m->data.stream_info.sample_rate;
    out.channels = m->data.stream_info.channels;
    out.bits = m->data.stream_info.bits_per_sample;
    out.total = m->data.stream_info.total_samples;
}
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* context) {
    // The decoder can report an error here and still carry on, so the flag has to be remembered
    // until decoding ends.
    static_cast<DecodedFlac*>(context)->error = true;
}

DecodedFlac decode_flac(const std::string& path) {
    DecodedFlac out;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    // Has to be set before the decoder is initialised; without it a wrong checksum would go
    // unnoticed.
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    if (FLAC__stream_decoder_init_file(decoder, path.c_str(), on_frame, on_metadata, on_error, &out) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        out.error = true;
    } else {
        // `|=` keeps an error that `on_error` has already stored in `out` during this call; a
        // plain assignment could clear it.
        out.error |= !FLAC__stream_decoder_process_until_end_of_stream(decoder);
        out.error |= !FLAC__stream_decoder_finish(decoder);   // false on an MD5 mismatch
    }
    FLAC__stream_decoder_delete(decoder);
    return out;
}

std::vector<int16_t> wav_samples(const std::vector<uint8_t>& wav) {
    // Skips a 44-byte header and takes the rest as 16-bit samples. The file must hold at least
    // those 44 bytes, as the subtraction is unsigned.
    std::vector<int16_t> samples((wav.size() - 44) / 2);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    return samples;
}

}  // namespace

TEST(CommandLine, OptionsMayFollowTheSong) {
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    // The numbers are FORCE_NES and the sample rate. The second run gives the same ones with -o
    // standing between them, so options must not disturb the counting of positions.
    const ChildRun before = run_melkora_program({"--no-preview", "-o", dir.file("a.wav"), song, "0", "22050"});
    const ChildRun after = run_melkora_program({song, "0", "-o", dir.file("b.wav"), "22050", "--no-preview"});
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after_first_line(after.out), after_first_line(before.out));
    EXPECT_EQ(read_file_bytes(dir.file("b.wav")), read_file_bytes(dir.file("a.wav")));
    // With -o given, the default name beside the song must stay unused.
    EXPECT_FALSE(file_exists(song + ".wav"));
    EXPECT_EQ(after.err, "");
}

TEST(CommandLine, NamedSettingsEqualTheirPositionalNumbers) {
    struct Case {
        std::vector<std::string> named;
        std::vector<std::string> positional;
    };
    // Positions are fixed, so reaching a later number means writing out the ones before it: 8,
    // 44100, 32, 0 and 10 stand for the defaults that the named form leaves alone. Channels count
    // from 1 here, and 0 means none.
    const Case cases[] = {
        {{"--synth", "fm"}, {"0"}},
        {{"--synth", "nes"}, {"255"}},
        {{"--synth=auto"}, {}},
        {{"--force-nes", "3"}, {"3"}},
        {{"--rate", "22050"}, {"8", "22050"}},
        {{"--pulse-voices", "1"}, {"8", "44100", "1"}},
        {{"--triangle-channel", "1"}, {"8", "44100", "32", "1"}},
        {{"--triangle-channel", "none"}, {"8", "44100", "32", "0"}},
        {{"--drum-channel", "1"}, {"8", "44100", "32", "0", "1"}},
        {{"--drum-channel", "none"}, {"8", "44100", "32", "0", "0"}},
        {{"--noise-voices", "0"}, {"8", "44100", "32", "0", "10", "0"}},
        // A named setting wins over the positional number.
        {{"--rate", "11025"}, {"8", "11025"}},
    };
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    const std::string out = dir.file("out.wav");
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.named) label += a + " ";
        // Both runs write to the same path, which lets the console texts be compared whole, the
        // line naming the output included.
        std::vector<std::string> positional = {"--no-preview", "-o", out, song};
        const ChildRun p = run_melkora_program(joined(positional, c.positional));
        // Read before the second run overwrites the file.
        const std::vector<uint8_t> expected = read_file_bytes(out);
        std::vector<std::string> named = {"--no-preview", "-o", out, song};
        if (label == "--rate 11025 ") named.push_back("1000");
        const ChildRun n = run_melkora_program(joined(named, c.named));
        ASSERT_EQ(p.status, 0) << label;
        ASSERT_EQ(n.status, 0) << label << n.err;
        EXPECT_EQ(n.out, p.out) << label;
        EXPECT_EQ(read_file_bytes(out), expected) << label;
    }
}

TEST(CommandLine, WhatStaysPositionalAndWhatIsRefused) {
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    // -5, +3, 12abc and an empty argument are numbers (or blanks) as before.
    const ChildRun r = run_melkora_program({"--no-preview", song, "-5", "+3", "12abc", ""});
    ASSERT_EQ(r.status, 0) << r.err;
    // `+3` is read as 3 and `12abc` as its leading digits, 12; the second and third positions are
    // the rate and the pulse voices.
    EXPECT_NE(r.out.find("SAMPLE_RATE=3\nNES_PSG_VOICES=12\n"), std::string::npos) << r.out;
    // The empty argument stands in the fourth position, the triangle channel, and the program
    // reports 3 for it.
    EXPECT_NE(r.out.find("NES_TRIANGLE_PART=3\n"), std::string::npos) << r.out;

    // Beyond APU_NOISES: rendered, with a warning naming what is ignored.
    const ChildRun extra = run_melkora_program({"--no-preview", song, "8", "44100", "32", "0", "10", "16", "7", "x"});
    // Six numbers are known, so 16 is the last one used, and `7` and `x` are left over. Surplus
    // arguments bring a warning but do not change the exit status.
    EXPECT_EQ(extra.status, 0);
    EXPECT_NE(extra.err.find("ignoring 2 arguments after APU_NOISES: '7' 'x'"), std::string::npos) << extra.err;

    struct Refused {
        std::vector<std::string> args;
        const char* said;   // on standard error
    };
    // Named options are stricter than positions: `44k` is refused here, while `12abc` passed above
    // as a positional number.
    const Refused refused[] = {
        {{song, "--loud"}, "unknown option '--loud'"},
        {{song, "-x"}, "unknown option '-x'"},
        {{song, "--no-preview=1"}, "unknown option '--no-preview=1'"},
        {{song, "--rate", "0"}, "--rate needs a rate in Hz"},
        {{song, "--rate", "44k"}, "--rate needs"},
        {{song, "--synth", "opl"}, "--synth needs nes, fm or auto"},
        {{song, "--triangle-channel", "17"}, "--triangle-channel needs a MIDI channel 1-16 or none"},
        {{song, "--noise-voices", "17"}, "--noise-voices needs a voice count 0-16"},
        {{song, "--tail", "-1"}, "--tail needs a number of seconds"},
        {{song, "--pulse-voices"}, "--pulse-voices needs a value"},
    };
    // The runs above left this file behind, and the loop checks that a refused command line
    // creates none.
    std::remove((song + ".wav").c_str());
    for (const Refused& c : refused) {
        const ChildRun f = run_melkora_program(c.args);
        EXPECT_EQ(f.status, 1) << c.said;
        EXPECT_NE(f.err.find(c.said), std::string::npos) << f.err;
        EXPECT_FALSE(file_exists(song + ".wav")) << c.said;
    }
    // The unknown option keeps its console text.
    const ChildRun unknown = run_melkora_program({song, "--loud"});
    EXPECT_NE(unknown.out.find("melkora: 不明なオプションです: --loud\n"), std::string::npos);
}

TEST(CommandLine, HelpInEnglishNamesEveryOptionAndNumber) {
    const ChildRun r = run_melkora_program({"--help"});
    EXPECT_EQ(r.status, 0);
    // The short form must print the same text.
    EXPECT_EQ(run_melkora_program({"-h"}).out, r.out);
    for (const char* word : {"-o, --output FILE", "--no-preview", "--play", "--batch", "--tail", "-q", "-j, --jobs N",
                             "--no-fm-cache", "--stats", "--version", "--synth nes|fm|auto", "--force-nes", "--rate",
                             "--pulse-voices", "--triangle-channel", "--drum-channel", "--noise-voices", "FORCE_NES",
                             "SAMPLE_RATE", "PSG_VOICES", "TRIANGLE_PART", "DRUM_PART", "APU_NOISES", ".flac",
                             "--quality Q", "--bitrate KBPS", "--messages en|ja"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    // What the numbers really do.
    EXPECT_NE(r.out.find("Absent: none"), std::string::npos);
    // This agrees with the channel table tests, where a drum part of -1 silences channel index 1,
    // which is MIDI channel 2.
    EXPECT_NE(r.out.find("0: no drum channel and MIDI channel 2 is\n                 silenced"), std::string::npos);
    // The version macro is a string literal, joined to its neighbours at compile time.
    EXPECT_EQ(run_melkora_program({"--version"}).out, "melkora " MELKORA_VERSION "\nmath: correctly rounded\n");
}

TEST(CommandLine, FailuresNameThePathAndTheReason) {
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    const std::string missing_dir = dir.file("no-such-dir/out.wav");
    // The folder of the output path does not exist, so opening fails with error 2, the 0x2 in the
    // console text. The path and the system's reason go to standard error.
    const ChildRun r = run_melkora_program({"--no-preview", "-o", missing_dir, song});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "エラーコード0x2\n終了します。\nファイルを開いていませんか。\n");
    EXPECT_EQ(r.err, "melkora: " + missing_dir + ": No such file or directory\n");

    const std::string garbage = dir.file("garbage.mid");
    write_song_file(garbage, {'R', 'I', 'F', 'F', 0, 0, 0, 0});
    const ChildRun g = run_melkora_program({"--no-preview", garbage});
    // A song that cannot be used ends with status 4, unlike the status 1 of an output that cannot
    // be opened.
    EXPECT_EQ(g.status, 4);
    EXPECT_EQ(g.err, "melkora: " + garbage + ": neither a Standard MIDI File (MThd) nor a RAY file\n");
    EXPECT_FALSE(file_exists(garbage + ".wav"));
}

TEST(CommandLine, QuietPrintsNothingButWarningsAndErrors) {
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    const ChildRun loud = run_melkora_program({"--no-preview", song});
    // Taken as the reference before the quiet runs write to the same default path.
    const std::vector<uint8_t> wav = read_file_bytes(song + ".wav");
    for (const char* quiet_option : {"-q", "--quiet"}) {
        const ChildRun quiet = run_melkora_program({"--no-preview", quiet_option, song});
        ASSERT_EQ(quiet.status, 0);
        EXPECT_EQ(read_file_bytes(song + ".wav"), wav);
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
    }
    // A song cut short: its warning stays. A song that cannot be opened: its error.
    std::vector<uint8_t> cut = read_file_bytes(song);
    // The end-of-track event is 00 FF 2F 00. Dropping three bytes leaves its delta time alone, so
    // the chunk's declared length reaches past the end of the file.
    cut.resize(cut.size() - 3);
    ASSERT_TRUE(write_song_file(dir / "cut.mid", cut));
    const ChildRun warned = run_melkora_program({"--no-preview", "-q", dir / "cut.mid"});
    EXPECT_EQ(warned.status, 0);
    // Position 0 means the output begins with the warning, and the newline count below shows that
    // nothing else was printed.
    EXPECT_EQ(warned.out.find("Track1：ファイルの終わりで途切れています。"), 0u) << warned.out;
    EXPECT_EQ(std::count(warned.out.begin(), warned.out.end(), '\n'), 1) << warned.out;
    const ChildRun failed = run_melkora_program({"--no-preview", "-q", dir / "missing.mid"});
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(failed.out, "SMF/RAYファイルのオープンに失敗しました。エラーコード0x2\n終了します。\n");
    EXPECT_NE(failed.err.find("No such file or directory"), std::string::npos);
    // What was asked for is printed still.
    EXPECT_EQ(run_melkora_program({"-q", "--version"}).out, "melkora " MELKORA_VERSION "\nmath: correctly rounded\n");
    // Without a song, -q must not hide what the program prints when run with no arguments.
    EXPECT_EQ(run_melkora_program({"-q"}).out, run_melkora_program({}).out);
}

TEST(Batch, SongsRenderAsAloneInTheirOrderWithTheWorstStatus) {
    ScratchDir dir;
    const std::string a = write_song(dir, "a.mid", 60);
    const std::string b = write_song(dir, "b.mid", 48);
    const std::string bad = dir.file("bad.mid");
    // A header chunk that declares 7 bytes and then ends. It stands between two good songs to show
    // that the batch goes on after a failure.
    write_song_file(bad, {'M', 'T', 'h', 'd', 0, 0, 0, 7});
    const ChildRun alone_a = run_melkora_program({"--no-preview", "--synth", "fm", a});
    const ChildRun alone_b = run_melkora_program({"--no-preview", "--synth", "fm", b});
    const std::vector<uint8_t> wav_a = read_file_bytes(a + ".wav");
    const std::vector<uint8_t> wav_b = read_file_bytes(b + ".wav");
    ASSERT_EQ(alone_a.status, 0);

    // The closing slash marks the path as a folder. Nothing here creates it, so the batch has to.
    const std::string folder = dir.file("out") + "/";
    const ChildRun batch = run_melkora_program({"--synth", "fm", "-o", folder, "--batch", a, bad, b});
    // One failure with status 4 outweighs the two songs that succeed.
    EXPECT_EQ(batch.status, 4) << batch.err;
    EXPECT_EQ(read_file_bytes(folder + "a.mid.wav"), wav_a);
    EXPECT_EQ(read_file_bytes(folder + "b.mid.wav"), wav_b);
    // Comparing the exact set also catches a file left behind for the bad song or a temporary one.
    EXPECT_EQ(directory_names(folder), (std::set<std::string>{"a.mid.wav", "b.mid.wav"}));
    // Each song's console text whole, in order; the output names differ.
    const size_t at_b = batch.out.find(folder + "b.mid.wavへ出力します。\n");
    ASSERT_NE(at_b, std::string::npos);
    EXPECT_EQ(batch.out.find(folder + "a.mid.wavへ出力します。\n"), 0u);
    // Everything from this point to the end must be the text of the song rendered alone, with just
    // the output name changed, so text of another song mixed in would fail.
    EXPECT_EQ(batch.out.substr(at_b), folder + "b.mid.wavへ出力します。\n" + after_first_line(alone_b.out));
    EXPECT_NE(batch.err.find(bad + ": not rendered (status 4)"), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("2 of 3 songs rendered"), std::string::npos) << batch.err;

    // Beside the songs without -o; positional numbers are not taken.
    EXPECT_EQ(run_melkora_program({"--batch", a, b}).status, 0);
    EXPECT_TRUE(file_exists(b + ".wav"));
    const ChildRun positional = run_melkora_program({a, "0", "--batch", b});
    EXPECT_EQ(positional.status, 1);
    EXPECT_NE(positional.err.find("named options"), std::string::npos);
    // `a` is an existing song file.
    EXPECT_EQ(run_melkora_program({"-o", a, "--batch", b}).status, 1);   // -o names a file, not a folder
}

// The songs of a batch render on threads of the one process: while it runs,
// no process ever has it as its parent.
TEST(Batch, StartsNoChildProcess) {
    ScratchDir dir;
    // The 20-second tail gives each short song much more to render, which keeps the process alive
    // long enough to be watched.
    std::vector<std::string> args = {MELKORA_BINARY, "--synth", "fm", "--tail", "20", "-o", dir.file("out") + "/", "--batch"};
    for (int i = 0; i < 6; ++i) args.push_back(write_song(dir, "song" + std::to_string(i) + ".mid", static_cast<uint8_t>(50 + i)));
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so the vector must not change between here
    // and execv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        // The leak checker of a sanitizer build runs as a child process at exit.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execv(argv[0], argv.data());
        // Reached if execv fails. _exit leaves without running the test program's own exit
        // handlers, and 127 then fails the status check in the parent.
        _exit(127);
    }
    int polls = 0;
    std::string children;
    int status = 0;
    // With WNOHANG waitpid returns 0 as long as the child runs, so each turn of the loop takes one
    // look at it.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // Linux lists children per thread, under the thread that created them, so the lists of all
        // the threads have to be read.
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        if (DIR* d = opendir(tasks.c_str())) {
            while (const dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream list(tasks + "/" + e->d_name + "/children");
                std::string line;
                std::getline(list, line);
                // Findings add up over the polls: a child seen once is enough to fail the test,
                // even if it is gone by the next look.
                children += line;
            }
            closedir(d);
        }
        ++polls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(polls, 3);   // the batch was watched while it ran
    EXPECT_EQ(children, "");
    EXPECT_EQ(directory_names(dir.file("out")).size(), 6u);
}

TEST(Flac, DecodesToTheSamplesOfTheWav) {
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    for (const char* rate : {"44100", "22050"}) {
        const ChildRun wav_run = run_melkora_program({"--no-preview", "-o", dir.file("out.wav"), song, "0", rate});
        // The capital extension checks that the format is chosen without regard to case.
        const ChildRun flac_run = run_melkora_program({"--no-preview", "-o", dir.file("out.FLAC"), song, "0", rate});
        ASSERT_EQ(flac_run.status, 0) << flac_run.err;
        EXPECT_EQ(after_first_line(flac_run.out), after_first_line(wav_run.out));
        const std::vector<uint8_t> wav = read_file_bytes(dir.file("out.wav"));
        const DecodedFlac flac = decode_flac(dir.file("out.FLAC"));
        EXPECT_FALSE(flac.error);
        EXPECT_EQ(flac.rate, static_cast<uint32_t>(std::atoi(rate)));
        EXPECT_EQ(flac.channels, 2u);
        EXPECT_EQ(flac.bits, 16u);
        // Offset 40 holds the size of the WAV's sample data in bytes, and a stereo frame of 16-bit
        // samples takes 4.
        EXPECT_EQ(flac.total, le32(wav, 40) / 4);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole sample lists.
        EXPECT_TRUE(flac.samples == wav_samples(wav)) << rate;
    }
    // A rate outside the streamable subset is still carried; one beyond FLAC is refused first.
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", dir.file("odd.flac"), song, "0", "654321"}).status, 0);
    EXPECT_EQ(decode_flac(dir.file("odd.flac")).rate, 654321u);
    // FLAC stores the rate in 20 bits, so 1048575 is the largest number it can hold.
    const ChildRun too_fast = run_melkora_program({"--no-preview", "-o", dir.file("fast.flac"), song, "0", "2000000"});
    EXPECT_EQ(too_fast.status, 1);
    EXPECT_NE(too_fast.err.find("FLAC cannot hold a sample rate of 2000000 Hz"), std::string::npos) << too_fast.err;
    EXPECT_FALSE(file_exists(dir.file("fast.flac")));
    // A FIFO named as the output gets the whole encoded stream, written at the end.
    const std::string fifo = dir.file("pipe.flac");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> piped;
    // Opening a FIFO for reading waits until a writer opens it, so the reader needs a thread of
    // its own while the program runs.
    std::thread reader([&] { piped = read_file_bytes(fifo); });
    const ChildRun to_fifo = run_melkora_program({"--no-preview", "-o", fifo, song, "0"});
    // The join must come before `piped` is used, as the thread is still filling it until then.
    reader.join();
    ASSERT_EQ(to_fifo.status, 0) << to_fifo.err;
    // Put into an ordinary file so that `decode_flac` can open it by path.
    write_song_file(dir.file("piped.flac"), piped);
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", dir.file("out.wav"), song, "0"}).status, 0);
    const DecodedFlac from_fifo = decode_flac(dir.file("piped.flac"));
    EXPECT_FALSE(from_fifo.error);
    EXPECT_TRUE(from_fifo.samples == wav_samples(read_file_bytes(dir.file("out.wav"))));

    // A song of no frames is a valid empty stream.
    SmfTrack empty;
    // The end-of-track event at tick 0 is the whole track, so the song has no length.
    empty.end_of_track();
    write_song_file(dir.file("empty.mid"), smf_file(0, 480, {empty}));
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", dir.file("empty.flac"), dir.file("empty.mid")}).status, 0);
    const DecodedFlac none = decode_flac(dir.file("empty.flac"));
    EXPECT_FALSE(none.error);
    EXPECT_EQ(none.total, 0u);
}

TEST(Tail, RendersOnAfterTheLastEventInBothPasses) {
    ScratchDir dir;
    // One FM note whose release is cut off at the song's end.
    SmfTrack t;
    // No tempo is set, so MIDI's default of 500000 microseconds per quarter applies and the note
    // lasts half a second.
    t.program(0, 0, 0).note_on(0, 0, 60, 100).note_off(480, 0, 60).end_of_track();
    const std::string song = dir.file("song.mid");
    write_song_file(song, smf_file(0, 480, {t}));
    const ChildRun plain = run_melkora_program({"--no-preview", "--synth", "fm", song});
    // Has to be read now, because the next run writes to the same path.
    const std::vector<uint8_t> without = read_file_bytes(song + ".wav");
    const ChildRun tailed = run_melkora_program({"--no-preview", "--synth", "fm", "--tail", "0.5", song});
    ASSERT_EQ(tailed.status, 0) << tailed.err;
    const std::vector<uint8_t> with = read_file_bytes(song + ".wav");
    // Half a second of tail at the default 44100 Hz adds 22050 frames to this count.
    const uint32_t frames = le32(without, 40) / 4;
    // The counting pass counted the tail: the file holds exactly what was rendered.
    ASSERT_EQ(le32(with, 40) / 4, frames + 22050);
    EXPECT_EQ(with.size(), 44u + 4u * (frames + 22050));
    // The released FM notes still sound in the tail, and fade.
    const std::vector<int16_t> s = wav_samples(with);
    // Takes frame numbers and doubles them, since each frame holds two samples. Widening to int
    // first keeps the absolute value of -32768 in range.
    auto loudest = [&](size_t from, size_t to) {
        int m = 0;
        for (size_t i = 2 * from; i < 2 * to; ++i) m = std::max(m, std::abs(static_cast<int>(s[i])));
        return m;
    };
    EXPECT_GT(loudest(frames, frames + 2000), 0);
    // Compares the last 2000 frames of the tail with its first 2000.
    EXPECT_LT(loudest(frames + 20050, frames + 22050), loudest(frames, frames + 2000));
    // A tail of 0 must behave like leaving the option out.
    EXPECT_EQ(run_melkora_program({"--no-preview", "--synth", "fm", "--tail", "0", song}).out, plain.out);
}

TEST(Device, OneThatCannotBeOpenedRendersAsWithoutPreview) {
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    const std::string config = write_text(dir.file("asound.conf"), kMissingCard);
    const ChildRun quiet = run_melkora_program({"--no-preview", song});
    const std::vector<uint8_t> wav = read_file_bytes(song + ".wav");
    // Removed so that the file compared below can only come from the run with the missing device.
    std::remove((song + ".wav").c_str());

    const ChildRun r = run_melkora_program({song}, with_env({"ALSA_CONFIG_PATH=" + config}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, quiet.out);
    EXPECT_EQ(read_file_bytes(song + ".wav"), wav);
    // A single line on standard error: the program's own message, with nothing added by the sound
    // library.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("no sound device"), std::string::npos) << r.err;
    EXPECT_EQ(directory_names(dir.path()), (std::set<std::string>{"song.mid", "song.mid.wav", "asound.conf"}));

    // --play needs the device: status 2, and the finished file stays.
    std::remove((song + ".wav").c_str());
    const ChildRun play = run_melkora_program({"--play", song}, with_env({"ALSA_CONFIG_PATH=" + config}));
    // The rendering succeeded, so the status speaks for the playing alone.
    EXPECT_EQ(play.status, 2);
    EXPECT_EQ(read_file_bytes(song + ".wav"), wav);
    EXPECT_NE(play.out.find("WAVEデバイスのオープンに失敗しました。\n"), std::string::npos);
    EXPECT_NE(play.err.find("--play: no sound device"), std::string::npos) << play.err;
}

TEST(Device, PlayHandsTheWholeFinishedFileToTheDevice) {
    if (!MELKORA_HAS_PREVIEW) GTEST_SKIP() << "built without sound device support";
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    const std::string capture = dir.file("capture.raw");
    const std::string config = write_text(dir.file("asound.conf"), capture_device(capture));
    // The environment setting makes the sound library open the capturing device as its default.
    const ChildRun r = run_melkora_program({"--play", "-q", song}, with_env({"ALSA_CONFIG_PATH=" + config}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> wav = read_file_bytes(song + ".wav");
    const std::vector<uint8_t> played = read_file_bytes(capture);
    // At its final level, from the first frame to the last.
    ASSERT_EQ(played.size(), wav.size() - 44);
    // The size check comes first because std::equal is given just the start of the second range
    // and trusts it to be long enough.
    EXPECT_TRUE(std::equal(played.begin(), played.end(), wav.begin() + 44));
}

TEST(Device, CtrlCStopsPlayingAndKeepsTheFile) {
    if (!MELKORA_HAS_PREVIEW) GTEST_SKIP() << "built without sound device support";
    ScratchDir dir;
    const std::string song = write_song(dir, "song.mid");
    ASSERT_EQ(run_melkora_program({"--no-preview", "-o", dir.file("plain.wav"), song}).status, 0);
    const std::vector<uint8_t> plain = read_file_bytes(dir.file("plain.wav"));
    const std::string fifo = dir.file("device.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string config = write_text(dir.file("asound.conf"), capture_device(fifo));
    // Held open for reading and writing, so neither side waits for the other to open it.
    const int device = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(device, 0);

    // Empties the output buffers before the fork, so the child does not start with a copy of
    // pending text.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null_fd, fd);
        // Drops the inherited descriptor, so the child's hold on the FIFO is the one the player
        // opens itself.
        close(device);
        setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        execl(MELKORA_BINARY, MELKORA_BINARY, "--play", "-q", song.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The device is read at about twice the real-time pace; Ctrl-C comes
    // once a little of the song has been heard.
    std::vector<uint8_t> heard;
    bool interrupted = false;
    int status = -1;
    // A bound of 4000 rounds with a 10 ms pause each, about 40 seconds, ends the loop if the
    // player does not.
    for (int round = 0; round < 4000; ++round) {
        // 4096 bytes every 10 ms is at most about 410000 bytes a second, against the 176400 that
        // 44100 stereo frames take.
        uint8_t buffer[4096];
        const ssize_t n = read(device, buffer, sizeof buffer);
        // On the non-blocking descriptor an empty FIFO gives -1, which is skipped here until the
        // next round.
        if (n > 0) heard.insert(heard.end(), buffer, buffer + n);
        // 32768 bytes are 8192 frames, about 0.19 of the song's 1.5 seconds. The flag makes sure
        // the signal is sent once.
        if (!interrupted && heard.size() >= 32768) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        int wait_status = 0;
        if (waitpid(pid, &wait_status, WNOHANG) == pid) {
            // A death by signal is turned into 128 plus its number, so a player killed by SIGINT
            // would give 130 and fail the check for 0.
            status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
            // Frames written before the exit may still be in the FIFO. The loop ends when it is
            // empty, because `device` itself keeps the writing side open and the read returns -1.
            for (ssize_t more; (more = read(device, buffer, sizeof buffer)) > 0;) heard.insert(heard.end(), buffer, buffer + more);
            break;
        }
        // Polling no descriptors is simply a 10 ms sleep.
        poll(nullptr, 0, 10);
    }
    close(device);
    // Without the signal having been sent, the checks below would say nothing about stopping.
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file_bytes(song + ".wav"), plain);
    // Fewer bytes than the whole song show that playing really was cut short, and they keep the
    // comparison below inside `plain`.
    ASSERT_LT(heard.size(), plain.size() - 44);
    // What was heard must be an unchanged beginning of the song's samples.
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), plain.begin() + 44));
}
