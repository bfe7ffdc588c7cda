// Robustness of the whole program: malformed, hostile and pathological songs,
// unusable inputs and outputs, a full disk and interruptions. The cases run
// the real program as a child process (always --no-preview) and check its
// status, its console text and what it leaves on disk: a valid WAV whose
// header sizes match the frames it reports, or no output at all.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/console.h"
#include "song/timeline.h"
#include "tests/support/program_run.h"
#include "tests/support/ray_builder.h"
#include "tests/support/smf_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Child process and file helpers

uint64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool running_as_root() { return geteuid() == 0; }

// A run that should end at once, optionally as nobody.
ChildOptions quick_run(bool as_nobody) {
    ChildOptions options;
    options.drop_root = as_nobody;
    options.timeout_seconds = 60;
    return options;
}

ChildOptions shift_jis_console() {
    ChildOptions options;
    options.utf8 = false;
    return options;
}

// Runs the program with --no-preview and the given arguments.
ChildRun run_no_preview(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    std::vector<std::string> all{"--no-preview"};
    all.insert(all.end(), args.begin(), args.end());
    return run_melkora_program(all, options);
}

// Where the installed program `name` is; empty when it is not installed.
std::string tool_path(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
        if (access((folder + name).c_str(), X_OK) == 0) return folder + name;
    return "";
}

bool has_tool(const std::string& name) { return !tool_path(name).empty(); }

// The program with --no-preview under the resource limits of prlimit
// (`limits` are its options), and as nobody through setpriv when `as_nobody`.
ChildRun run_limited(const std::vector<std::string>& limits, bool as_nobody, const std::vector<std::string>& args,
                     const ChildOptions& options = quick_run(false)) {
    std::vector<std::string> all;
    if (as_nobody) all = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups", tool_path("prlimit")};
    all.insert(all.end(), limits.begin(), limits.end());
    all.insert(all.end(), {MELKORA_BINARY, "--no-preview"});
    all.insert(all.end(), args.begin(), args.end());
    return run_child(tool_path(as_nobody ? "setpriv" : "prlimit"), all, options);
}

// An ALSA configuration in `dir` whose default PCM writes the frames it is
// given to dir/capture.raw, at no real-time pace; returns its path.
std::string capture_device(const ScratchDir& dir) {
    const std::string text = "pcm.!default { type file slave.pcm \"sink\" file \"" + (dir / "capture.raw") +
                             "\" format \"raw\" }\npcm.sink { type null }\n";
    const std::string config = dir / "asound.conf";
    EXPECT_TRUE(write_song_file(config, Bytes(text.begin(), text.end())));
    return config;
}

// A child whose filesystems make no unnamed files: open() refuses O_TMPFILE.
ChildOptions without_unnamed_files() {
    ChildOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("LD_PRELOAD=") + MELKORA_NO_TMPFILE_SHIM,
                   std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    return options;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The number after `label` in the console text, if present.
std::optional<uint64_t> number_after(const std::string& text, const std::string& label) {
    const size_t at = text.rfind(label);
    if (at == std::string::npos) return std::nullopt;
    size_t i = at + label.size();
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    return value;
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A WAV the program finished: the 44-byte header with its fixed fields, the
// sizes of `frames` frames, and at least that many frames in the file.
// `exact` also requires the file to end right after them.
::testing::AssertionResult valid_wav(const std::string& path, uint64_t frames, uint32_t rate, bool exact = true) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return ::testing::AssertionFailure() << path << " cannot be opened: " << std::strerror(errno);
    uint8_t h[44] = {};
    const ssize_t got = pread(fd, h, sizeof h, 0);
    close(fd);
    if (got != 44) return ::testing::AssertionFailure() << path << " is shorter than a WAV header";
    const uint64_t size = file_size(path);
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 || std::memcmp(h + 12, "fmt ", 4) != 0 ||
        std::memcmp(h + 36, "data", 4) != 0)
        return ::testing::AssertionFailure() << path << ": chunk tags are wrong";
    if (le32(h + 16) != 16 || le16(h + 20) != 1 || le16(h + 22) != 2 || le32(h + 24) != rate ||
        le32(h + 28) != rate * 4u || le16(h + 32) != 4 || le16(h + 34) != 16)
        return ::testing::AssertionFailure() << path << ": format chunk is wrong";
    const uint32_t data = le32(h + 40);
    if (data != 4 * frames || le32(h + 4) != data + 36u)
        return ::testing::AssertionFailure() << path << ": sizes " << le32(h + 4) << "/" << data << " do not match "
                                             << frames << " frames";
    if (size < 44 + static_cast<uint64_t>(data) || (exact && size != 44 + static_cast<uint64_t>(data)))
        return ::testing::AssertionFailure() << path << ": " << size << " bytes for a data size of " << data;
    return ::testing::AssertionSuccess();
}

// Refusal messages of the loader, as the console prints them.
const char* const kMapFailed = "メモリマップトファイルの割り当てに失敗しました。エラーコード0x";
const char* const kNotRecognised = "SMFヘッダがMThdではないか、RAYヘッダが未対応です。\n";
const char* const kHeaderLength = "MIDIヘッダが6バイトではありません。処理できません。\n";
const char* const kFormat = "SMFフォーマット0か1のみ対応しています。\n";
const char* const kFrameDivision = "分解能がフレーム指定のため、このMIDIファイルは処理できません。\n";
const char* const kDone = "変換完了。サンプル数=";

// ---------------------------------------------------------------------------
// Songs

constexpr uint32_t kRate = 44100;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Division 480, default tempo: a note on at 0 and its note off 480 ticks
// (22050 frames at 44100 Hz) later, then whatever the case appends.
SmfTrack one_beat() {
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(480, 0, 60);
    return t;
}

Bytes smf_one_track(const SmfTrack& track, uint16_t division = 480, uint16_t format = 0) {
    return smf_file(format, division, {track});
}

Bytes tracks_beyond_limit() {
    Bytes out = smf_header(1, 257, 480);
    const Bytes chunk = smf_chunk(one_beat().bytes());
    for (int i = 0; i < 257; ++i) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

Bytes repeated(uint8_t byte, size_t n) { return Bytes(n, byte); }

// ---------------------------------------------------------------------------
// Malformed Standard MIDI Files

struct Case {
    const char* name;
    Bytes bytes;
    const char* message;   // expected on the console (for renders: a part of it)
    int status;            // 4: refused, output removed; 0: rendered
    uint64_t frames;       // frames of a render
};

std::vector<Case> smf_cases() {
    const Bytes beat = one_beat().bytes();
    return {
        {"empty file", {}, "メモリマップトファイルの割り当てに失敗しました。エラーコード0x16\n終了します。\n", 4, 0},
        {"three bytes", {'M', 'T', 'h'}, kNotRecognised, 4, 0},
        {"header tag only", {'M', 'T', 'h', 'd'}, kHeaderLength, 4, 0},
        {"shorter than its header", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1}, kHeaderLength, 4, 0},
        {"header length 7", concat({smf_header(0, 1, 480, 7), smf_chunk(beat)}), kHeaderLength, 4, 0},
        {"header length 0", concat({smf_header(0, 1, 480, 0), smf_chunk(beat)}), kHeaderLength, 4, 0},
        {"format 2", concat({smf_header(2, 1, 480), smf_chunk(beat)}), kFormat, 4, 0},
        {"SMPTE division", concat({smf_header(0, 1, 0xE728), smf_chunk(beat)}), kFrameDivision, 4, 0},
        {"second chunk not MTrk", concat({smf_header(1, 2, 480), smf_chunk(beat), smf_chunk(beat, "MTrx")}),
         "Track2：MIDIトラックチャンクがMTrkではありません。\n", 4, 0},
        {"chunk header cut short", concat({smf_header(1, 2, 480), smf_chunk(beat), Bytes{'M', 'T', 'r'}}),
         "Track2：MIDIトラックチャンクがMTrkではありません。\n", 4, 0},
        {"unknown chunk before the track", concat({smf_header(0, 1, 480), smf_chunk({1, 2, 3}, "XFIH"), smf_chunk(beat)}),
         "Track1：MIDIトラックチャンクがMTrkではありません。\n", 4, 0},
        {"more than 256 tracks", tracks_beyond_limit(),
         "トラック数257は最大再生可能トラック数256を超えています。処理できません。\n", 4, 0},
        {"track length past the end of the file",
         concat({smf_header(0, 1, 480), smf_chunk(beat, "MTrk", static_cast<int64_t>(beat.size()) + 1000)}),
         "Track1：ファイルの終わりで途切れています。", 0, 22050},
        {"track length 0xFFFFFFFF",
         concat({smf_header(0, 1, 480), smf_chunk(beat, "MTrk", 0xFFFFFFFFll)}),
         "Track1：ファイルの終わりで途切れています。", 0, 22050},
        {"delta time runs past the end", smf_one_track(one_beat().raw({0x81, 0x80})), kDone, 0, 22050},
        {"delta time never ends", smf_one_track(one_beat().raw(repeated(0x80, 64))), kDone, 0, 22050},
        {"sysex length runs past the end", smf_one_track(one_beat().raw({0, 0xF0, 0x87, 0xFF, 0xFF, 0x7F, 0x41, 0x10})),
         kDone, 0, 22050},
        {"sysex length never ends", smf_one_track(one_beat().raw({0, 0xF0}).raw(repeated(0xFF, 40))), kDone, 0, 22050},
        {"meta length runs past the end", smf_one_track(one_beat().raw({0, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F, 'a'})),
         kDone, 0, 22050},
        {"meta length never ends", smf_one_track(one_beat().raw({0, 0xFF, 0x01}).raw(repeated(0x80, 40))), kDone, 0,
         22050},
        {"meta type cut off", smf_one_track(one_beat().raw({0, 0xFF})), kDone, 0, 22050},
        {"tempo cut short", smf_one_track(one_beat().raw({0, 0xFF, 0x51, 0x03, 0x07})), kDone, 0, 22050},
        {"channel message cut short", smf_one_track(one_beat().raw({0, 0x90, 0x3C})), kDone, 0, 22050},
        // Division 64: the data byte 0x40 before any status is read as a delta
        // of 64 ticks, half a second, like the delta after the note on.
        {"running-status data byte before any status",
         smf_one_track(SmfTrack().raw({0x00, 0x40, 0x90, 0x3C, 0x64, 0x40, 0x80, 0x3C, 0x00}), 64), kDone, 0, 44100},
        {"tempo of 0", smf_one_track(SmfTrack().raw({0, 0xFF, 0x51, 0x00}).raw(beat)), kDone, 0, 0},
        {"tempo of 0 in three bytes", smf_one_track(SmfTrack().tempo(0, 0).raw(beat)), kDone, 0, 0},
        {"division 0", smf_one_track(one_beat(), 0), kDone, 0, 0},
        {"no tracks", smf_header(1, 0, 480), kDone, 0, 0},
        {"system bytes inside a track", smf_one_track(SmfTrack().raw({0, 0xF1, 0, 0xF4, 0, 0xF9, 0, 0xFE}).raw(beat)),
         kDone, 0, 22050},
    };
}

// ---------------------------------------------------------------------------
// Malformed RAY files

// One FM track: a note held for 50 hundredths (22050 frames at 44100 Hz),
// its key off, then whatever the case appends before the end mark.
RayTrack ray_beat() {
    RayTrack t(100, 0);
    t.note(48, 50).key_off(0);
    return t;
}

Bytes ray_one_track(const RayTrack& track) {
    RayFile f;
    f.tracks = {track};
    return f.bytes();
}

Bytes ray_tracks(size_t count, const char* signature = "RAy", std::optional<uint16_t> a = std::nullopt,
                 std::optional<uint16_t> b = std::nullopt) {
    RayFile f;
    f.signature = signature;
    for (size_t i = 0; i < count; ++i) f.tracks.push_back(RayTrack(ray_beat()).end());
    f.a = a;
    f.b = b;
    return f.bytes();
}

std::vector<Case> ray_cases() {
    const RayTrack beat = RayTrack(ray_beat()).end();
    RayFile long_track;
    long_track.tracks = {beat};
    long_track.declared_lengths = {static_cast<uint16_t>(beat.bytes().size() + 5000)};
    RayFile big_voice_area;
    big_voice_area.tracks = {beat};
    big_voice_area.voices = {RayVoice{}.bytes()};
    big_voice_area.declared_voice_size = 60000;
    RayFile big_envelope_area;
    big_envelope_area.tracks = {beat};
    big_envelope_area.envelopes = {ray_envelope(0, 0, 0, 0, 0, {{-1, 2}})};
    big_envelope_area.declared_envelope_size = 60000;
    // An SSG track whose envelope's steps run to the end of the area.
    RayFile open_envelope;
    RayTrack ssg(15, 7, true);
    ssg.note(48, 50).key_off(0).end();
    open_envelope.tracks = {ssg};
    open_envelope.envelopes = {{7, 0, 0, 0, 0, 0, 1, 2, 1, 2, 0xFF, 3}};
    // A track of 4 bytes is read from its first byte: note 48 for 50, key off.
    RayFile short_track;
    RayTrack shorty(48, 50);
    shorty.header()[2] = 128;
    shorty.header()[3] = 0;
    short_track.tracks = {shorty};
    short_track.declared_lengths = {4};
    const Bytes whole = ray_one_track(beat);

    return {
        {"RAY: track table past the end", Bytes(whole.begin(), whole.begin() + 14), kDone, 0, 0},
        {"RAY: header only", Bytes(whole.begin(), whole.begin() + 63), kDone, 0, 0},
        {"RAY: track length past the end", long_track.bytes(), kDone, 0, 22050},
        {"RAY: voice area past the end", big_voice_area.bytes(), kDone, 0, 0},
        {"RAY: envelope area past the end", big_envelope_area.bytes(), kDone, 0, 0},
        {"RAY: envelope record with no terminator", open_envelope.bytes(), kDone, 0, 22050},
        {"RAY: wait runs past the end", ray_one_track(ray_beat().raw({48, 0xFF, 0xFF})), kDone, 0, 22050},
        {"RAY: operands run past the end", ray_one_track(ray_beat().raw({141, 1, 2, 200})), kDone, 0, 22050},
        {"RAY: end mark before the last byte", ray_one_track(ray_beat().end().note(50, 100)), kDone, 0, 22050},
        {"RAY: a track of 4 bytes", short_track.bytes(), kDone, 0, 22050},
        {"RAY: ten tracks", ray_tracks(10), kDone, 0, 22050},
        {"RAY: more than 10 tracks", ray_tracks(11),
         "RAYファイルのトラック数11は最大トラック数10を超えています。処理できません。\n", 4, 0},
        {"RAY: rin with A of 3 and B of 4", ray_tracks(4, "rin", 3, 4),
         "RAYファイルのトラック数11は最大トラック数10を超えています。処理できません。\n", 4, 0},
        {"RAY: counts of 65535", ray_tracks(1, "RiN", 0xFFFF, 0xFFFF),
         "RAYファイルのトラック数65535は最大トラック数10を超えています。処理できません。\n", 4, 0},
        {"RAY: signature in another case", ray_tracks(1, "RAY"), kNotRecognised, 4, 0},
    };
}

// Every malformed class ends with the stated refusal (status 4, message once,
// output removed) or with a valid WAV of the frames that were valid.
TEST(Robustness, MalformedSongsRenderWhatIsValidOrAreRefused) {
    std::vector<Case> cases = smf_cases();
    for (Case& c : ray_cases()) cases.push_back(std::move(c));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string song = dir / "song.mid";
        ASSERT_TRUE(write_song_file(song, c.bytes));
        const ChildRun run = run_no_preview({song});
        ASSERT_EQ(run.signal, 0) << describe(run);
        ASSERT_FALSE(run.timed_out) << describe(run);
        EXPECT_EQ(run.status, c.status) << describe(run);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << describe(run);
        if (c.status == 4) {
            EXPECT_EQ(count_of(run.out, c.message), 1u) << describe(run);
            EXPECT_FALSE(file_exists(song + ".wav"));
            EXPECT_EQ(run.out.find(kDone), std::string::npos);
        } else {
            EXPECT_EQ(number_after(run.out, kDone), c.frames) << describe(run);
            EXPECT_TRUE(valid_wav(song + ".wav", c.frames, kRate));
        }
        EXPECT_EQ(read_file_text(song), std::string(c.bytes.begin(), c.bytes.end())) << "the song was changed";
    }
}

// With a locale that is not UTF-8 the refusal comes in Shift_JIS.
TEST(Robustness, RefusalInShiftJis) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, concat({smf_header(2, 1, 480), smf_chunk(one_beat().bytes())})));
    const ChildRun run = run_no_preview({song}, shift_jis_console());
    EXPECT_EQ(run.status, 4) << describe(run);
    char* data = nullptr;
    size_t size = 0;
    Console sjis{ConsoleEncoding::ShiftJis, open_memstream(&data, &size), {}};
    say_text(sjis, kFormat);
    std::fclose(sjis.stream);
    const std::string expected(data, size);
    std::free(data);
    EXPECT_NE(expected, kFormat);
    EXPECT_EQ(count_of(run.out, expected), 1u) << describe(run);
    EXPECT_FALSE(file_exists(song + ".wav"));
}

// ---------------------------------------------------------------------------
// The public test vectors: each renders or is refused, never crashes.

std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                walk(path);
            } else if (name.size() < 3 || name.compare(name.size() - 3, 3, ".md") != 0) {
                files.push_back(path);
            }
        }
        closedir(d);
    };
    walk(MELKORA_CORPUS_DIR);
    std::sort(files.begin(), files.end());
    return files;
}

class Corpus : public ::testing::TestWithParam<std::string> {};

// Rendered at 8000 Hz so that the long vectors stay quick under the
// sanitizers; the reading of the file does not depend on the rate.
TEST_P(Corpus, RendersOrRefuses) {
    constexpr uint32_t kCorpusRate = 8000;
    const std::string& song = GetParam();
    ScratchDir dir;
    const std::string output = dir / "out.wav";
    struct stat before {};
    ASSERT_EQ(stat(song.c_str(), &before), 0);
    const ChildRun run = run_no_preview({"-o", output, song, "8", std::to_string(kCorpusRate)});
    ASSERT_EQ(run.signal, 0) << describe(run);
    ASSERT_FALSE(run.timed_out) << describe(run);
    ASSERT_TRUE(run.status == 0 || run.status == 4) << describe(run);
    if (run.status == 0) {
        const std::optional<uint64_t> frames = number_after(run.out, kDone);
        ASSERT_TRUE(frames.has_value()) << describe(run);
        EXPECT_TRUE(valid_wav(output, *frames, kCorpusRate));
    } else {
        EXPECT_FALSE(file_exists(output));
        EXPECT_EQ(run.out.find(kDone), std::string::npos);
    }
    struct stat after {};
    ASSERT_EQ(stat(song.c_str(), &after), 0);
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

std::string corpus_test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = std::to_string(info.index) + "_";
    const std::string& path = info.param;
    for (char ch : path.substr(path.rfind('/') + 1)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(PublicVectors, Corpus, ::testing::ValuesIn(corpus_files()), corpus_test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);

// ---------------------------------------------------------------------------
// The fuzzer's seeds and every fixed finding, replayed through the program.

std::vector<std::string> fuzz_inputs() {
    std::vector<std::string> files;
    for (const char* dir : {"/tools/fuzz/seeds", "/tools/fuzz/regressions"}) {
        const std::string path = std::string(MELKORA_SOURCE_DIR) + dir;
        DIR* d = opendir(path.c_str());
        if (d == nullptr) continue;
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(path + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The settings tools/fuzz/fuzz_song.cpp runs an input of this length with,
// as the command line's FORCE_NES, SAMPLE_RATE, PSG_VOICES, TRIANGLE_PART,
// DRUM_PART and APU_NOISES (1-based channels).
std::vector<std::string> fuzz_settings_arguments(uint64_t size) {
    static const std::vector<std::string> kArguments[] = {
        {"8", "44100", "32", "0", "10", "16"},
        {"0", "22050", "32", "3", "10", "16"},
        {"255", "11025", "255", "1", "-3", "4"},
        {"8", "8000", "0", "16", "1", "0"},
        {"3", "1000", "8", "100", "-100", "1"},
        {"1", "192000", "255", "17", "17", "16"},
    };
    return kArguments[size % 6];
}

class FuzzInput : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzInput, RendersOrRefuses) {
    const std::string& song = GetParam();
    ScratchDir dir;
    const std::string output = dir / "out.wav";
    std::vector<std::string> args = {"-o", output, song};
    const std::vector<std::string> settings = fuzz_settings_arguments(file_size(song));
    args.insert(args.end(), settings.begin(), settings.end());
    const ChildRun run = run_no_preview(args);
    ASSERT_EQ(run.signal, 0) << describe(run);
    ASSERT_FALSE(run.timed_out) << describe(run);
    ASSERT_TRUE(run.status == 0 || run.status == 4) << describe(run);
    if (run.status == 0) {
        const std::optional<uint64_t> frames = number_after(run.out, kDone);
        ASSERT_TRUE(frames.has_value()) << describe(run);
        EXPECT_TRUE(valid_wav(output, *frames, static_cast<uint32_t>(std::stoul(settings[1]))));
    } else {
        EXPECT_FALSE(file_exists(output));
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, FuzzInput, ::testing::ValuesIn(fuzz_inputs()), corpus_test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzInput);

// ---------------------------------------------------------------------------
// Pathological but valid songs

// A song longer than a WAV can hold is refused after the counting pass,
// before anything is mapped: status 2, and the output is removed. The
// second song's chunks each fit in 32 bits but their sum wraps.
TEST(Robustness, SongTooLongForAWavIsRefusedBeforeMapping) {
    struct LongSong {
        const char* name;
        std::vector<uint32_t> deltas;   // ticks at tempo 1000000, division 1: one second each
        uint64_t frames;
    };
    const std::vector<LongSong> songs = {
        {"one chunk past the limit", {25000}, 25000ull * 44100},
        {"chunks whose sum wraps 32 bits", {50000, 50000}, 100000ull * 44100},
    };
    for (const LongSong& s : songs) {
        SCOPED_TRACE(s.name);
        SmfTrack t;
        t.tempo(0, 1000000).note_on(0, 0, 60, 100);
        for (uint32_t d : s.deltas) t.control(d, 0, 7, 100);
        ScratchDir dir;
        const std::string song = dir / "long.mid";
        ASSERT_TRUE(write_song_file(song, smf_one_track(t, 1)));
        const ChildRun run = run_no_preview({song});
        EXPECT_EQ(run.status, 2) << describe(run);
        const std::string message = "曲の長さ" + std::to_string(s.frames) +
                                    " サンプルはWAVファイルに収まりません(最大1073741812 サンプル)。\n";
        EXPECT_EQ(count_of(run.out, message), 1u) << describe(run);
        EXPECT_FALSE(file_exists(song + ".wav"));
    }
}

// Settings at the ends of their ranges, also channels that do not exist:
// the song renders (the sanitizer build checks for undefined behaviour).
TEST(Robustness, ExtremeSettingsRenderCleanly) {
    struct Settings {
        std::vector<std::string> args;   // FORCE_NES SAMPLE_RATE PSG_VOICES TRIANGLE_PART DRUM_PART APU_NOISES
        uint32_t rate;
        const char* line;                // a line of the summary
    };
    const std::vector<Settings> cases = {
        {{"8", "44100", "32", "2147483647", "-2147483648", "16"}, 44100, "DRUM_PART=--2147483648\n"},
        {{"8", "44100", "32", "100", "200", "16"}, 44100, "DRUM_PART= 200\n"},
        {{"0", "3", "255", "17", "-17", "65535"}, 3, "NES_NOISES=16\n"},
        {{"255", "1", "0", "1", "1", "0"}, 1, "SAMPLE_RATE=1\n"},
        {{"0", "384000", "300", "-5", "0", "-1"}, 384000, "NES_PSG_VOICES=255\n"},
    };
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat().program(0, 0, 80).note_on(0, 9, 36, 100)
                                                      .pitch_bend(0, 0, 16383).note_on(0, 0, 127, 127)
                                                      .note_off(100, 0, 127))));
    for (const Settings& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3] + " " + c.args[4]);
        std::vector<std::string> args = {song};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildRun run = run_no_preview(args);
        ASSERT_EQ(run.status, 0) << describe(run);
        EXPECT_NE(run.out.find(c.line), std::string::npos) << describe(run);
        const std::optional<uint64_t> frames = number_after(run.out, kDone);
        ASSERT_TRUE(frames.has_value());
        EXPECT_TRUE(valid_wav(song + ".wav", *frames, c.rate));
    }
}

// Two million events of no length at one moment: the song finishes, with
// the half second that follows them.
TEST(Robustness, MillionsOfZeroLengthEventsFinish) {
    constexpr size_t kEvents = 2000000;
    Bytes body = {0, 0x90, 60, 100};
    body.reserve(kEvents * 2 + 16);
    for (size_t i = 0; i < kEvents; ++i) {
        body.push_back(0);
        body.push_back(0xF8);
    }
    const Bytes tail = {0x83, 0x60, 0x80, 60, 0};
    body.insert(body.end(), tail.begin(), tail.end());
    ScratchDir dir;
    const std::string song = dir / "many.mid";
    ASSERT_TRUE(write_song_file(song, concat({smf_header(0, 1, 480), smf_chunk(body)})));
    const ChildRun run = run_no_preview({song});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(number_after(run.out, kDone), 22050u);
    EXPECT_TRUE(valid_wav(song + ".wav", 22050, kRate));
}

// The progress line reuses each track's digits while its count is unchanged;
// it must still print exactly what "%ld" of each signed count would, whatever
// table it is given and however the counts move.
TEST(Robustness, ProgressLineMatchesPrintfAsCountsChange) {
    FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    Console console;
    console.stream = capture;
    std::string expected;
    ProgressDigits digits{};
    auto expect_line = [&](const TrackTable& t) {
        std::string line = "\r";
        for (int i = 0; i < t.track_count; ++i) {
            char number[24];
            std::snprintf(number, sizeof number, "%s%ld", i == 0 ? "" : ",",
                          static_cast<long>(static_cast<int32_t>(t.remaining[i])));
            line += number;
        }
        if (line.size() - 1 < 512) expected += line + " ";
        print_progress(console, digits, t);
    };
    TrackTable t{};
    t.track_count = 6;
    const uint32_t counts[] = {0, 9, 10, 2147483647u, 0x80000000u, 0xFFFFFFFFu};
    for (int i = 0; i < 6; ++i) t.remaining[i] = counts[i];
    expect_line(t);
    t.remaining[2] = 7;
    expect_line(t);
    t.remaining[0] = 123456;
    t.remaining[5] = 0;
    expect_line(t);
    TrackTable other{};
    other.track_count = 3;
    other.remaining[1] = 44;
    expect_line(other);
    TrackTable wide{};
    wide.track_count = 100;
    for (int i = 0; i < 100; ++i) wide.remaining[i] = 1000u + static_cast<uint32_t>(i);
    expect_line(wide);   // 499 characters: printed
    wide.remaining[98] = wide.remaining[99] = 0x80000000u;
    expect_line(wide);   // 513 characters: no line
    wide.remaining[98] = wide.remaining[99] = 1;
    expect_line(wide);
    std::fflush(capture);
    std::rewind(capture);
    std::string printed;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) printed.append(buffer, n);
    std::fclose(capture);
    EXPECT_EQ(printed, expected);
}

// ---------------------------------------------------------------------------
// The input side: the song is a directory, a FIFO, a device, missing,
// unreadable or too large for 32-bit offsets. Each gives the open or mapping
// message and status 4, without hanging, and leaves no output.

TEST(Robustness, UnusableSongPathsAreRefused) {
    ScratchDir dir;
    const std::string directory = dir / "a-directory";
    const std::string unreadable = dir / "unreadable.mid";
    ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
    ASSERT_TRUE(write_song_file(unreadable, smf_one_track(one_beat())));
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    // Sparse: 4 GB and one byte of which only the header is written.
    const std::string huge = dir / "huge.mid";
    ASSERT_TRUE(write_song_file(huge, smf_header(0, 1, 480)));
    const bool have_huge = truncate(huge.c_str(), 0x100000001ll) == 0;

    struct SongPath {
        const char* name;
        std::string path;
        std::string output;
        std::string message;
    };
    std::vector<SongPath> cases = {
        {"directory", directory, dir / "dir.wav", std::string(kMapFailed) + "15\n終了します。\n"},
        {"endless device", "/dev/zero", dir / "zero.wav", std::string(kMapFailed) + "1b\n終了します。\n"},
        {"missing", dir / "missing.mid", dir / "missing.wav",
         "SMF/RAYファイルのオープンに失敗しました。エラーコード0x2\n終了します。\n"},
        {"unreadable", unreadable, dir / "unreadable.wav",
         "SMF/RAYファイルのオープンに失敗しました。エラーコード0xd\n終了します。\n"},
    };
    if (have_huge)
        cases.push_back({"larger than 4 GB", huge, dir / "huge.wav", std::string(kMapFailed) + "1b\n終了します。\n"});
    for (const SongPath& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run =
            run_no_preview({"-o", c.output, c.path}, quick_run(true));
        ASSERT_FALSE(run.timed_out) << describe(run);
        EXPECT_EQ(run.status, 4) << describe(run);
        EXPECT_EQ(count_of(run.out, c.message), 1u) << "expected: " << c.message << "\n" << describe(run);
        EXPECT_FALSE(file_exists(c.output));
    }
}

// The song is never written to: not when the output is named after it, not
// through a link to it.
TEST(Robustness, OutputNeverOverwritesTheSong) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    const Bytes bytes = smf_one_track(one_beat());
    ASSERT_TRUE(write_song_file(song, bytes));
    ASSERT_EQ(symlink(song.c_str(), (dir / "link.wav").c_str()), 0);
    for (const std::string& output : {song, dir / "link.wav"}) {
        SCOPED_TRACE(output);
        const ChildRun run = run_no_preview({"-o", output, song});
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(read_file_text(song), std::string(bytes.begin(), bytes.end()));
    }
}

// ---------------------------------------------------------------------------
// The output side

// The temporary files runs leave in `dir` (names that start with a dot).
std::vector<std::string> temporary_files(const std::string& dir) {
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name[0] == '.') paths.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return paths;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += p + " ";
    return text;
}

// Five seconds of one FM note: renders in a fraction of a second.
Bytes short_song() {
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(5 * 960, 0, 60);
    return smf_one_track(t);
}

// The WAV a plain render of `song` writes (the reference for other outputs).
std::string reference_render(const ScratchDir& dir, const std::string& song, const std::vector<std::string>& numbers = {}) {
    std::vector<std::string> args = {"-o", dir / "reference.wav", song};
    args.insert(args.end(), numbers.begin(), numbers.end());
    const ChildRun run = run_no_preview(args);
    EXPECT_EQ(run.status, 0) << describe(run);
    const std::string wav = read_file_text(dir / "reference.wav");
    unlink((dir / "reference.wav").c_str());
    return wav;
}

// An output that cannot be created: the error code, the hint, status 1, and
// nothing left behind.
TEST(Robustness, UnwritableOutputFailsWithStatus1) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    const std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(mkdir((dir / "out-dir").c_str(), 0777), 0);
    const std::string read_only = dir / "read-only.wav";
    ASSERT_TRUE(write_song_file(read_only, {1, 2, 3}));
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);

    struct Output {
        const char* name;
        std::string path;
        const char* code;
        bool as_nobody;
    };
    // Root may write anywhere, so the read-only cases are tried as nobody.
    const std::vector<Output> cases = {
        {"directory", dir / "out-dir", "0x15", false},
        {"missing directory", dir / "no/such/dir.wav", "0x2", false},
        {"below a file", song + "/x.wav", "0x14", false},
        {"trailing slash", dir / "new.wav/", "0x15", false},
        {"read-only directory", locked + "/x.wav", "0xd", true},
        {"read-only file", read_only, "0xd", true},
    };
    for (const Output& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = run_no_preview({"-o", c.path, song},
                                         quick_run(c.as_nobody));
        ASSERT_FALSE(run.timed_out) << describe(run);
        EXPECT_EQ(run.status, 1) << describe(run);
        const std::string message = std::string("エラーコード") + c.code + "\n終了します。\nファイルを開いていませんか。\n";
        EXPECT_EQ(count_of(run.out, message), 1u) << "expected: " << message << "\n" << describe(run);
        EXPECT_EQ(run.out.find(kDone), std::string::npos);
    }
    EXPECT_FALSE(file_exists(locked + "/x.wav"));
    EXPECT_EQ(read_file_text(read_only), std::string("\x01\x02\x03"));
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// A run that fails leaves an existing output as it was, a symbolic link and
// its target too, and no temporary file.
TEST(Robustness, FailedRunLeavesExistingOutputsUntouched) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    struct Failure {
        const char* name;
        std::vector<std::string> args;   // after the song path
        std::string song;
        int status;
        const char* message;
    };
    const std::vector<Failure> failures = {
        {"missing song", {}, dir / "missing.mid", 4, "SMF/RAYファイルのオープンに失敗しました。エラーコード0x2\n"},
        {"SAMPLE_RATE 0", {"8", "0"}, song, 1, "SAMPLE_RATEには1以上の値を指定してください。\n"},
        {"SAMPLE_RATE 2^30", {"8", "1073741824"}, song, 1, "SAMPLE_RATEには1073741823以下の値を指定してください。\n"},
        {"SAMPLE_RATE -1", {"8", "-1"}, song, 1, "SAMPLE_RATEには1以上の値を指定してください。\n"},
    };
    const std::string yesterday = "yesterday's render";
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        const std::string plain = dir / "plain.wav";
        const std::string target = dir / "target.wav";
        const std::string link = dir / "link.wav";
        ASSERT_TRUE(write_song_file(plain, Bytes(yesterday.begin(), yesterday.end())));
        ASSERT_TRUE(write_song_file(target, Bytes(yesterday.begin(), yesterday.end())));
        unlink(link.c_str());
        ASSERT_EQ(symlink("target.wav", link.c_str()), 0);
        for (const std::string& output : {plain, link}) {
            std::vector<std::string> args = {"-o", output, f.song};
            args.insert(args.end(), f.args.begin(), f.args.end());
            const ChildRun run = run_no_preview(args, quick_run(false));
            EXPECT_EQ(run.status, f.status) << describe(run);
            EXPECT_EQ(count_of(run.out, f.message), 1u) << describe(run);
        }
        EXPECT_EQ(read_file_text(plain), yesterday);
        EXPECT_EQ(read_file_text(target), yesterday);
        char linked[64] = {};
        EXPECT_EQ(readlink(link.c_str(), linked, sizeof linked - 1), 10);
        EXPECT_STREQ(linked, "target.wav");
        EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
    }
}

// The largest rate whose byte rate fits the header: 4 * 1073741823.
TEST(Robustness, LargestSampleRateFillsTheHeader) {
    ScratchDir dir;
    const std::string song = dir / "empty.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(SmfTrack().end_of_track())));
    const ChildRun run = run_no_preview({song, "8", "1073741823"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(valid_wav(song + ".wav", 0, 1073741823u));
}

// A finished run puts the WAV in place: a new file with the mode a plain
// create gives, an existing one replaced with its mode kept, and through a
// symbolic link the link's target.
TEST(Robustness, FinishedRunReplacesTheOutput) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    const std::string expected = reference_render(dir, song);
    struct Output {
        const char* name;
        std::string written;     // the file that ends up holding the WAV
        std::string named;       // the -o argument
        std::function<void()> prepare;
        mode_t umask_value;
        mode_t mode;
    };
    const std::string old = "an old render";
    auto existing = [&](const std::string& path, mode_t mode) {
        return [=] {
            ASSERT_TRUE(write_song_file(path, Bytes(old.begin(), old.end())));
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
        };
    };
    const std::vector<Output> cases = {
        {"new, umask 022", dir / "a.wav", dir / "a.wav", [] {}, 022, 0644},
        {"new, umask 077", dir / "b.wav", dir / "b.wav", [] {}, 077, 0600},
        {"existing 0640", dir / "c.wav", dir / "c.wav", existing(dir / "c.wav", 0640), 022, 0640},
        {"through a link", dir / "d-target.wav", dir / "d.wav",
         [&] {
             existing(dir / "d-target.wav", 0600)();
             ASSERT_EQ(symlink("d-target.wav", (dir / "d.wav").c_str()), 0);
         },
         022, 0600},
        {"through a dangling link", dir / "e-target.wav", dir / "e.wav",
         [&] { ASSERT_EQ(symlink("e-target.wav", (dir / "e.wav").c_str()), 0); }, 022, 0644},
    };
    for (const Output& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        ChildOptions options = quick_run(false);
        options.umask_value = c.umask_value;
        const ChildRun run = run_no_preview({"-o", c.named, song}, options);
        ASSERT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(read_file_text(c.written), expected);
        struct stat st {};
        ASSERT_EQ(stat(c.written.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.written != c.named) {
            ASSERT_EQ(lstat(c.named.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
    }
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// Sixteen FM-range notes struck together and released after `ticks`: a song
// that keeps a render busy for a while.
Bytes sixteen_notes(uint32_t ticks) {
    SmfTrack t;
    for (uint8_t n = 0; n < 16; ++n) t.note_on(0, 0, static_cast<uint8_t>(48 + n), 100);
    t.note_off(ticks, 0, 48);
    return smf_one_track(t);
}

// Two runs on one output at the same time: each renders into a file of its
// own, so the output ends as one complete WAV. Thirty seconds of sixteen FM
// notes keep both rendering at once for a while.
TEST(Robustness, ConcurrentRunsOnOneOutputLeaveOneCompleteWav) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, sixteen_notes(30 * 960)));
    const std::string expected = reference_render(dir, song);
    const std::string output = dir / "shared.wav";
    for (int trial = 0; trial < 3; ++trial) {
        ChildRun first, second;
        std::thread a([&] { first = run_no_preview({"-o", output, song}); });
        std::thread b([&] { second = run_no_preview({"-o", output, song}); });
        a.join();
        b.join();
        EXPECT_EQ(first.status, 0) << describe(first);
        EXPECT_EQ(second.status, 0) << describe(second);
        EXPECT_EQ(read_file_text(output), expected);
    }
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// An output that is not a regular file gets the finished WAV in one pass:
// the same bytes a file render has. With "-" the WAV goes to standard output
// and the console text to standard error.
TEST(Robustness, StreamOutputsGetTheFinishedWav) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, short_song()));
    const std::string expected = reference_render(dir, song);
    const std::string fifo = dir / "out-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);

    std::string piped;
    auto read_all = [&piped](int fd) {
        char buffer[65536];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<size_t>(n));
    };
    {
        SCOPED_TRACE("FIFO");
        std::string from_fifo;
        std::thread reader([&] {
            const int fd = open(fifo.c_str(), O_RDONLY);
            char buffer[65536];
            for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
                from_fifo.append(buffer, static_cast<size_t>(n));
            if (fd >= 0) close(fd);
        });
        const ChildRun run = run_no_preview({"-o", fifo, song});
        // A run that never opened the FIFO would leave the reader waiting.
        const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
        reader.join();
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_TRUE(from_fifo == expected) << from_fifo.size() << " bytes for " << expected.size();
        struct stat st {};
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    {
        SCOPED_TRACE("standard output");
        ChildOptions options;
        options.read_stdout = read_all;
        const ChildRun run = run_no_preview({"-o", "-", song}, options);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_TRUE(piped == expected) << piped.size() << " bytes for " << expected.size();
        EXPECT_EQ(count_of(run.err, "-へ出力します。\n"), 1u) << describe(run);
        EXPECT_EQ(count_of(run.err, kDone), 1u) << describe(run);
    }
    {
        // Nobody opens the FIFO: the finished run waits for a reader until
        // Ctrl-C, which ends it at once.
        SCOPED_TRACE("FIFO without a reader");
        const auto begun = std::chrono::steady_clock::now();
        ChildOptions options;
        options.timeout_seconds = 60;
        options.watch = [&](pid_t pid) {
            if (std::chrono::steady_clock::now() - begun < std::chrono::seconds(1)) return false;
            kill(pid, SIGINT);
            return true;
        };
        const ChildRun run = run_no_preview({"-o", fifo, song}, options);
        EXPECT_EQ(run.status, 128 + SIGINT) << describe(run);
        EXPECT_EQ(count_of(run.out, "\n中断しました。" + fifo + "への書き出しは途中で止まりました。\n"), 1u) << describe(run);
    }
    {
        SCOPED_TRACE("/dev/null");
        const ChildRun run = run_no_preview({"-o", "/dev/null", song});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(count_of(run.out, kDone), 1u) << describe(run);
    }
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// An output that is the console's own file would get the console text mixed
// into the WAV: refused with status 1 before anything is created.
TEST(Robustness, OutputThatIsTheConsoleIsRefused) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    struct Output {
        const char* name;
        const char* path;
        bool stderr_to_stdout;
    };
    const std::vector<Output> cases = {
        {"standard output", "/dev/stdout", false},
        {"standard error", "/dev/stderr", false},
        {"- while standard error is standard output", "-", true},
    };
    const char* const refusal = "出力ファイルがコンソール出力と同じです。WAVファイルにメッセージが混ざらないよう終了します。\n";
    for (const Output& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOptions options = quick_run(false);
        options.stderr_to_stdout = c.stderr_to_stdout;
        const ChildRun run = run_no_preview({"-o", c.path, song}, options);
        EXPECT_EQ(run.status, 1) << describe(run);
        // The console text, then the one line on standard error that names the path.
        EXPECT_EQ(run.out + run.err, std::string(refusal) + "melkora: " + c.path +
                                         ": is where the console text goes; the WAV is not mixed with it\n")
            << describe(run);
    }
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// A full disk: a small tmpfs takes the output. The space is reserved before
// rendering, so the run fails at once with the error code (ENOSPC) and a
// line that says what it means, status 2, and removes the output.
TEST(Robustness, FullDiskFailsBeforeRendering) {
    if (!running_as_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    ScratchDir dir;
    const std::string mount_point = dir / "small";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0777), 0);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    // Ten seconds: 1.7 MB of samples for 256 kB of space.
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(9600, 0, 60);
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(t)));
    const std::string output = mount_point + "/song.wav";
    const ChildRun run = run_no_preview({"-o", output, song});
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_EQ(count_of(run.out, "エラーコード0x1c\n終了します。\n出力先の空き容量が足りません。\n"), 1u) << describe(run);
    EXPECT_EQ(run.out.find("から合成中"), std::string::npos) << describe(run);
    EXPECT_FALSE(file_exists(output));
    EXPECT_TRUE(temporary_files(mount_point).empty()) << joined(temporary_files(mount_point));
}

// An output beyond the process's file size limit fails like a full disk
// (EFBIG), instead of the program being killed by SIGXFSZ.
TEST(Robustness, FileSizeLimitFailsBeforeRendering) {
    ScratchDir dir;
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(9600, 0, 60);
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(t)));
    ChildOptions options;
    options.file_size_limit = 256 * 1024;
    const ChildRun run = run_no_preview({song}, options);
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_EQ(count_of(run.out, "エラーコード0x1b\n終了します。\n出力ファイルがファイルサイズの上限を超えます。\n"), 1u)
        << describe(run);
    EXPECT_FALSE(file_exists(song + ".wav"));
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// ---------------------------------------------------------------------------
// Interruptions and other processes

// Ten minutes of sixteen held FM notes: far longer to render than the test
// waits before it signals.
Bytes long_song() { return sixteen_notes(600 * 960); }

// 256 tracks of 20000 timing clocks at time 0, each ending with `tail`: each
// pass spends seconds on the events before its first frame.
Bytes wide_song(const Bytes& tail = {}) {
    Bytes body;
    for (int i = 0; i < 20000; ++i) body.insert(body.end(), {0, 0xF8});
    body.insert(body.end(), tail.begin(), tail.end());
    Bytes file = smf_header(1, 256, 480);
    const Bytes chunk = smf_chunk(body);
    for (int t = 0; t < 256; ++t) file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

// A beat of 22050 frames, for a wide song's rendering pass to render.
const Bytes kBeatAfterTheEvents = {0, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0};

// The files the process `pid` renders into in `dir`: a named temporary file
// there, or an unnamed one it holds open (O_TMPFILE), as its /proc path.
std::vector<std::string> files_being_made(pid_t pid, const std::string& dir) {
    std::vector<std::string> paths = temporary_files(dir);
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return paths;
    const std::string unnamed = std::string(real) + "/#";
    std::free(real);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fds.c_str())) {
        while (const dirent* e = readdir(d)) {
            char link[4096] = {};
            const std::string path = fds + "/" + e->d_name;
            if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link).rfind(unnamed, 0) == 0)
                paths.push_back(path);
        }
        closedir(d);
    }
    return paths;
}

// The temporary file a run in `dir` renders into, once the rendering pass
// has begun (the file has its full length and its header); empty before.
std::string rendering_into(pid_t pid, const std::string& dir) {
    for (const std::string& path : files_being_made(pid, dir)) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        uint8_t tag[4] = {};
        const bool started = file_size(path) > 44 && pread(fd, tag, 4, 0) == 4 && std::memcmp(tag, "RIFF", 4) == 0;
        close(fd);
        if (started) return path;
    }
    return "";
}

// Calls `act` with the child and the temporary file `delay` after the
// rendering pass has begun in `dir`.
std::function<bool(pid_t)> once_rendering(const std::string& dir, std::chrono::milliseconds delay,
                                          std::function<void(pid_t, const std::string&)> act) {
    auto started = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto path = std::make_shared<std::string>();
    return [=](pid_t pid) {
        if (!*started) {
            *path = rendering_into(pid, dir);
            if (!path->empty()) *started = std::chrono::steady_clock::now();
            return false;
        }
        if (std::chrono::steady_clock::now() - **started < delay) return false;
        act(pid, *path);
        return true;
    };
}

// Ctrl-C, SIGTERM, a hang-up or any other signal that would end the program
// in the rendering pass: the program stops at the next block and keeps a
// valid WAV of exactly the frames so far (the reserved length is cut back),
// and says how many.
TEST(Robustness, InterruptedRenderLeavesAValidWav) {
    // Every signal that would otherwise end the program without a word, not
    // only the usual three.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
                          SIGPWR, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(sig));
        ScratchDir dir;
        const std::string song = dir / "long.mid";
        ASSERT_TRUE(write_song_file(song, long_song()));
        const std::string output = song + ".wav";
        uint64_t reserved = 0;
        ChildOptions options;
        options.watch = once_rendering(dir.path(), std::chrono::milliseconds(300), [&](pid_t pid, const std::string& temporary) {
            reserved = file_size(temporary);
            kill(pid, sig);
        });
        const ChildRun run = run_no_preview({song, "0"}, options);
        ASSERT_NE(reserved, 0u) << describe(run);
        EXPECT_EQ(run.status, 128 + sig) << describe(run);
        const std::optional<uint64_t> frames = number_after(run.out, "\n中断しました。");
        ASSERT_TRUE(frames.has_value()) << describe(run);
        EXPECT_NE(run.out.find("サンプルまでを有効なWAVファイルとして書き出しました。\n"), std::string::npos);
        EXPECT_EQ(run.out.find(kDone), std::string::npos);
        EXPECT_GT(*frames, 0u);
        EXPECT_LT(44 + 4 * *frames, reserved);
        EXPECT_TRUE(valid_wav(output, *frames, kRate, true));
        EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
    }
}

// A signal once rendering has finished, during the volume adjustment: the
// run stops at once and keeps every rendered frame at its rendered level.
// The song is quiet, so a finished adjustment would have scaled it.
TEST(Robustness, InterruptedNormalisationKeepsTheRenderedFrames) {
    SmfTrack t;
    t.control(0, 0, 7, 20).note_on(0, 0, 60, 20).note_off(600 * 960, 0, 60);
    ScratchDir dir;
    const std::string song = dir / "quiet.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(t)));
    constexpr uint32_t kHighRate = 96000;
    // The signal is sent once the last page of samples holds sound, so it
    // lands between the end of rendering and the end of normalisation, a
    // window of some milliseconds: a run whose signal came too late (a busy
    // machine) must still end with a complete, normalised WAV, and is tried
    // again, up to a few times.
    bool landed = false;
    for (int attempt = 0; attempt < 6 && !landed; ++attempt) {
        bool signalled = false;
        ChildOptions options;
        options.watch = [&](pid_t pid) {
            const std::string path = rendering_into(pid, dir.path());
            if (path.empty()) return false;
            const uint64_t size = file_size(path);
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) return false;
            uint8_t page[4096];
            const bool last_written = size >= 44 + sizeof page &&
                                      pread(fd, page, sizeof page, static_cast<off_t>(size - sizeof page)) == sizeof page &&
                                      std::any_of(page, page + sizeof page, [](uint8_t b) { return b != 0; });
            close(fd);
            if (!last_written) return false;
            kill(pid, SIGINT);
            signalled = true;
            return true;
        };
        const ChildRun run = run_no_preview({song, "8", std::to_string(kHighRate)}, options);
        const std::string output = song + ".wav";
        const std::optional<uint64_t> rendered = number_after(run.out, kDone);
        ASSERT_TRUE(rendered.has_value()) << describe(run);
        if (run.status == 0) {
            // Too late: normalisation had finished.
            EXPECT_NE(run.out.find("調整完了。"), std::string::npos) << describe(run);
            ASSERT_TRUE(valid_wav(output, *rendered, kHighRate, true));
            continue;
        }
        ASSERT_TRUE(signalled) << describe(run);
        ASSERT_EQ(run.status, 128 + SIGINT) << describe(run);
        landed = true;
        EXPECT_EQ(run.out.find("調整完了。"), std::string::npos) << describe(run);
        EXPECT_EQ(number_after(run.out, "\n中断しました。"), rendered) << describe(run);
        ASSERT_TRUE(valid_wav(output, *rendered, kHighRate, true));
        const std::string wav = read_file_text(output);
        int peak = 0;
        for (size_t at = 44; at + 1 < wav.size(); at += 2)
            peak = std::max(peak, std::abs(static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | static_cast<uint8_t>(wav[at + 1]) << 8)));
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 16384) << "the samples were scaled";
        EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
    }
    EXPECT_TRUE(landed) << "no attempt's signal landed during normalisation";
}

// A console pipe that closes (`melkora ... | head -1`) silences the console,
// not the render: the WAV is finished and the run ends with status 0.
TEST(Robustness, ClosedConsolePipeStillFinishesTheWav) {
    SmfTrack t;
    for (int i = 0; i < 30000; ++i) t.note_on(i == 0 ? 0 : 10, 0, 60, 100).note_off(10, 0, 60);
    ScratchDir dir;
    const std::string song = dir / "busy.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(t)));
    const std::string expected = reference_render(dir, song);
    std::string first_line;
    ChildOptions options;
    options.read_stdout = [&first_line](int fd) {
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') first_line += c;
    };
    const ChildRun run = run_no_preview({song}, options);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(first_line, song + ".wavへ出力します。");
    EXPECT_TRUE(read_file_text(song + ".wav") == expected);
}

// Started with stdout closed, the program must not let the output file
// take descriptor 1: its console text would go into the WAV.
TEST(Robustness, ClosedStdoutKeepsTheConsoleOutOfTheWav) {
    SmfTrack t;
    for (int i = 0; i < 3000; ++i) t.note_on(i == 0 ? 0 : 1, 0, 60, 100).note_off(1, 0, 60);
    ScratchDir dir;
    const std::string song = dir / "busy.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(t)));
    ChildOptions options;
    options.no_stdout = true;
    const ChildRun run = run_no_preview({song}, options);
    ASSERT_EQ(run.status, 0) << describe(run);
    const uint64_t frames = (file_size(song + ".wav") - 44) / 4;
    EXPECT_GT(frames, 0u);
    EXPECT_TRUE(valid_wav(song + ".wav", frames, kRate));
}

// A console pipe nobody reads does not hold the program once it has been
// told to stop: the render is blocked on the full pipe when Ctrl-C comes,
// and the run still ends at once with its WAV kept.
TEST(Robustness, StalledConsolePipeDoesNotHoldAnInterruptedRun) {
    SmfTrack t;
    for (int i = 0; i < 30000; ++i) t.note_on(i == 0 ? 0 : 10, 0, 60, 100).note_off(10, 0, 60);
    ScratchDir dir;
    const std::string song = dir / "busy.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(t)));
    ChildOptions options;
    options.timeout_seconds = 60;
    options.read_stdout = [](int fd) {
        // Reads nothing; holds the pipe open until the child has gone.
        pollfd gone{fd, 0, 0};
        while (poll(&gone, 1, 100) == 0 || (gone.revents & POLLHUP) == 0) {
        }
    };
    options.watch = once_rendering(dir.path(), std::chrono::milliseconds(300), [](pid_t pid, const std::string&) {
        kill(pid, SIGINT);
    });
    const ChildRun run = run_no_preview({song}, options);
    EXPECT_FALSE(run.timed_out) << describe(run);
    EXPECT_EQ(run.status, 128 + SIGINT) << describe(run);
    const std::string output = song + ".wav";
    uint8_t header[44] = {};
    const int fd = open(output.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, header, sizeof header, 0), 44);
    close(fd);
    EXPECT_TRUE(valid_wav(output, le32(header + 40) / 4, kRate, true));
}

// An interruption in the counting pass leaves nothing: no output, no
// temporary file. 256 tracks of many events make that pass take a few seconds.
TEST(Robustness, InterruptedCountingPassLeavesNothing) {
    ScratchDir dir;
    const std::string song = dir / "wide.mid";
    ASSERT_TRUE(write_song_file(song, wide_song()));
    const std::string output = song + ".wav";
    ChildOptions options;
    options.watch = [&](pid_t pid) {
        if (files_being_made(pid, dir.path()).empty()) return false;
        kill(pid, SIGTERM);
        return true;
    };
    const ChildRun run = run_no_preview({song}, options);
    EXPECT_EQ(run.status, 128 + SIGTERM) << describe(run);
    EXPECT_EQ(run.out.find("から合成中"), std::string::npos) << "the signal came after the counting pass\n"
                                                               << describe(run);
    EXPECT_FALSE(file_exists(output));
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// Another process cuts the file being rendered short (the mapped pages
// under the renderer vanish): a message, status 5, nothing left, no signal.
TEST(Robustness, TemporaryFileCutShortEndsTheRunCleanly) {
    for (const off_t length : {off_t{0}, off_t{100}}) {
        SCOPED_TRACE(length);
        ScratchDir dir;
        const std::string song = dir / "long.mid";
        ASSERT_TRUE(write_song_file(song, long_song()));
        bool cut = false;
        ChildOptions options;
        options.watch = once_rendering(dir.path(), std::chrono::milliseconds(200), [&](pid_t, const std::string& path) {
            cut = truncate(path.c_str(), length) == 0;
        });
        const ChildRun run = run_no_preview({song, "0"}, options);
        ASSERT_TRUE(cut) << describe(run);
        EXPECT_EQ(run.signal, 0) << describe(run);
        EXPECT_EQ(run.status, 5) << describe(run);
        EXPECT_EQ(count_of(run.out, song + ".wavの書き出し中に一時ファイルが他のプロセスによって切り詰められました。終了します。\n"), 1u)
            << describe(run);
        EXPECT_FALSE(file_exists(song + ".wav"));
        EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
    }
}

// The output's folder is removed while the song renders: the WAV cannot be
// put in place, which the run says (error code and reason) with status 5.
TEST(Robustness, OutputFolderRemovedMidRunIsAnError) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, sixteen_notes(60 * 960)));
    const std::string folder = dir / "out";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    bool removed = false;
    ChildOptions options;
    options.watch = once_rendering(folder, std::chrono::milliseconds(50), [&](pid_t, const std::string& path) {
        // An unnamed file leaves the folder empty already.
        const bool named = path.rfind(folder, 0) == 0;
        removed = (!named || unlink(path.c_str()) == 0) && rmdir(folder.c_str()) == 0;
    });
    const ChildRun run = run_no_preview({"-o", folder + "/song.wav", song, "0"}, options);
    ASSERT_TRUE(removed) << describe(run);
    EXPECT_EQ(run.status, 5) << describe(run);
    EXPECT_EQ(count_of(run.out, "エラーコード0x2\n終了します。\n" + folder + "/song.wavへの書き出しに失敗しました。\n"
                                "出力先のフォルダが見つかりません。\n"), 1u)
        << describe(run);
    EXPECT_FALSE(file_exists(folder));
}


// A signal once the rendering pass has begun but before its first frame (the
// events at time 0 of a wide song take seconds): the old output is kept
// exactly as it was, as after a signal in the counting pass.
TEST(Robustness, InterruptBeforeTheFirstFrameKeepsTheOldOutput) {
    ScratchDir dir;
    const std::string song = dir / "wide.mid";
    ASSERT_TRUE(write_song_file(song, wide_song(kBeatAfterTheEvents)));
    const std::string output = song + ".wav";
    const std::string old = "yesterday's render";
    ASSERT_TRUE(write_song_file(output, Bytes(old.begin(), old.end())));
    ChildOptions options;
    options.watch = [&](pid_t pid) {
        if (rendering_into(pid, dir.path()).empty()) return false;
        kill(pid, SIGTERM);
        return true;
    };
    const ChildRun run = run_no_preview({song}, options);
    EXPECT_EQ(run.status, 128 + SIGTERM) << describe(run);
    EXPECT_NE(run.out.find("から合成中"), std::string::npos) << "the signal came in the counting pass\n" << describe(run);
    EXPECT_EQ(run.out.find("中断しました。"), std::string::npos) << describe(run);
    EXPECT_EQ(read_file_text(output), old);
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// A process killed outright (SIGKILL, or a CPU time limit whose soft and hard
// values are one) leaves nothing in the output's folder: the file being
// rendered has no name there. The old output stays as it was.
TEST(Robustness, KilledRunLeavesNothingInTheFolder) {
    ScratchDir dir;
    const int probe = open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (probe < 0) GTEST_SKIP() << "the test folder's filesystem makes no unnamed files: " << std::strerror(errno);
    close(probe);
    const std::string song = dir / "long.mid";
    ASSERT_TRUE(write_song_file(song, long_song()));
    const std::string output = song + ".wav";
    const std::string old = "yesterday's render";
    struct Death {
        const char* name;
        std::function<ChildRun()> run;
    };
    const std::vector<Death> deaths = {
        {"SIGKILL",
         [&] {
             ChildOptions options;
             options.watch = once_rendering(dir.path(), std::chrono::milliseconds(300),
                                            [](pid_t pid, const std::string&) { kill(pid, SIGKILL); });
             return run_no_preview({song, "0"}, options);
         }},
        {"CPU time limit", [&] { return run_limited({"--cpu=1"}, false, {song, "0"}); }},
    };
    for (const Death& d : deaths) {
        SCOPED_TRACE(d.name);
        if (std::strcmp(d.name, "CPU time limit") == 0 && !has_tool("prlimit")) continue;
        ASSERT_TRUE(write_song_file(output, Bytes(old.begin(), old.end())));
        const ChildRun run = d.run();
        EXPECT_EQ(run.signal, SIGKILL) << describe(run);
        EXPECT_EQ(read_file_text(output), old);
        EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
    }
}

// A CPU time limit's soft value sends SIGXCPU: the run stops there and keeps
// the frames it has, as after SIGTERM.
TEST(Robustness, CpuTimeLimitStopsTheRunAsSigtermDoes) {
    if (!has_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    ScratchDir dir;
    const std::string song = dir / "long.mid";
    ASSERT_TRUE(write_song_file(song, long_song()));
    const ChildRun run = run_limited({"--cpu=1:120"}, false, {song, "0"});
    EXPECT_EQ(run.status, 128 + SIGXCPU) << describe(run);
    const std::optional<uint64_t> frames = number_after(run.out, "\n中断しました。");
    ASSERT_TRUE(frames.has_value()) << describe(run);
    EXPECT_TRUE(valid_wav(song + ".wav", *frames, kRate, true));
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// A signal that was ignored when the program started (nohup, a script's
// background job) stays ignored: the run finishes.
TEST(Robustness, SignalIgnoredAtStartStaysIgnored) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, sixteen_notes(30 * 960)));
    ChildOptions options;
    options.watch = once_rendering(dir.path(), std::chrono::milliseconds(50),
                                   [](pid_t pid, const std::string&) { kill(pid, SIGHUP); });
    const ChildRun run = run_child("/bin/sh", {"-c", "trap '' HUP; exec \"$0\" --no-preview \"$1\" 0", MELKORA_BINARY, song},
                                   options);
    EXPECT_EQ(run.status, 0) << describe(run);
    const std::optional<uint64_t> frames = number_after(run.out, kDone);
    ASSERT_TRUE(frames.has_value()) << describe(run);
    EXPECT_TRUE(valid_wav(song + ".wav", *frames, kRate, true));
}

// Where the filesystem makes no unnamed files, the WAV is rendered into a
// named temporary file instead (".NAME.XXXXXX"): a finished run replaces the
// output with its mode kept, an interrupted one keeps its frames, and neither
// leaves the temporary file.
TEST(Robustness, WithoutUnnamedFilesANamedTemporaryFileIsUsed) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    const std::string expected = reference_render(dir, song);
    ChildOptions options = without_unnamed_files();
    const std::string output = dir / "out.wav";
    ASSERT_TRUE(write_song_file(output, {1, 2, 3}));
    ASSERT_EQ(chmod(output.c_str(), 0640), 0);
    const ChildRun finished = run_no_preview({"-o", output, song}, options);
    ASSERT_EQ(finished.status, 0) << describe(finished);
    EXPECT_EQ(read_file_text(output), expected);
    struct stat st {};
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::string long_path = dir / "long.mid";
    ASSERT_TRUE(write_song_file(long_path, long_song()));
    std::string rendered_into;
    options.watch = once_rendering(dir.path(), std::chrono::milliseconds(300), [&](pid_t pid, const std::string& path) {
        rendered_into = path;
        kill(pid, SIGINT);
    });
    const ChildRun interrupted = run_no_preview({"-o", output, long_path, "0"}, options);
    EXPECT_EQ(interrupted.status, 128 + SIGINT) << describe(interrupted);
    EXPECT_EQ(rendered_into.rfind(dir / ".out.wav.", 0), 0u) << rendered_into;
    const std::optional<uint64_t> frames = number_after(interrupted.out, "\n中断しました。");
    ASSERT_TRUE(frames.has_value()) << describe(interrupted);
    EXPECT_TRUE(valid_wav(output, *frames, kRate, true));
    EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
}

// An output that could be created but not renamed into place at the end is
// refused before anything is rendered: status 1, the error code and the
// reason, the old file as it was. Root may replace anything (CAP_FOWNER), so
// the runs go as nobody.
TEST(Robustness, OutputThatCannotBeReplacedIsRefusedBeforeRendering) {
    if (!running_as_root()) GTEST_SKIP() << "files of another owner need root to make";
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    const std::string expected = reference_render(dir, song);
    const std::string sticky = dir / "sticky";
    const std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string old = "an old render";
    auto existing = [&](const std::string& path, uid_t owner) {
        EXPECT_TRUE(write_song_file(path, Bytes(old.begin(), old.end())));
        EXPECT_EQ(chmod(path.c_str(), 0666), 0);
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        return path;
    };
    struct Output {
        const char* name;
        std::string path;
        const char* code;     // nullptr: rendered
        const char* reason;
    };
    const std::vector<Output> cases = {
        {"sticky folder, another user's file", existing(sticky + "/theirs.wav", 0), "0x1",
         "belongs to another user in a folder with the sticky bit, so it cannot be replaced"},
        {"folder without write permission", existing(locked + "/open.wav", 0), "0xd",
         "its folder does not let this user add or replace names (write and search permission)"},
        {"sticky folder, own file", existing(sticky + "/mine.wav", kNobody), nullptr, nullptr},
        {"sticky folder, new file", sticky + "/new.wav", nullptr, nullptr},
    };
    for (const Output& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildRun run = run_no_preview({"-o", c.path, song}, quick_run(true));
        if (c.code == nullptr) {
            EXPECT_EQ(run.status, 0) << describe(run);
            EXPECT_EQ(read_file_text(c.path), expected);
            continue;
        }
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.out, std::string("エラーコード") + c.code + "\n終了します。\nファイルを開いていませんか。\n") << describe(run);
        EXPECT_EQ(run.err, "melkora: " + c.path + ": " + c.reason + "\n") << describe(run);
        EXPECT_EQ(read_file_text(c.path), old);
    }

    // A file mounted over another one (as a container mounts one file in):
    // no rename replaces a mount point.
    const std::string mounted = existing(dir / "mounted.wav", 0);
    const std::string source = existing(dir / "source.wav", 0);
    if (mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        const ChildRun run = run_no_preview({"-o", mounted, song}, quick_run(false));
        umount2(mounted.c_str(), MNT_DETACH);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_EQ(run.err, "melkora: " + mounted + ": is a mount point, which a rename cannot replace\n") << describe(run);
        EXPECT_EQ(read_file_text(source), old);
    }
    for (const std::string& folder : {dir.path(), sticky, locked})
        EXPECT_TRUE(temporary_files(folder).empty()) << joined(temporary_files(folder));
}

// Replacing an output gives its name a new file: another hard link of the
// old file keeps the old bytes.
TEST(Robustness, ReplacedOutputLeavesItsOtherHardLinksAsTheyWere) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    const std::string expected = reference_render(dir, song);
    const std::string output = dir / "out.wav";
    const std::string other = dir / "other-name.wav";
    ASSERT_TRUE(write_song_file(output, {1, 2, 3}));
    ASSERT_EQ(link(output.c_str(), other.c_str()), 0);
    const ChildRun run = run_no_preview({"-o", output, song});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(read_file_text(output), expected);
    EXPECT_EQ(read_file_text(other), std::string("\x01\x02\x03"));
}

// `-o -` with standard output closed would send the WAV nowhere: refused with
// the error code and the reason before anything is rendered.
TEST(Robustness, StandardOutputClosedIsRefusedForDash) {
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    ChildOptions options = quick_run(false);
    options.no_stdout = true;
    const ChildRun run = run_no_preview({"-o", "-", song}, options);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.err, "エラーコード0x9\n終了します。\nファイルを開いていませんか。\n"
                       "melkora: -: standard output is closed or not open for writing\n")
        << describe(run);
}

// --batch tells one output under two names apart from two outputs by its
// folder and name, not by the text of its path.
TEST(Robustness, BatchRefusesOneOutputUnderTwoNames) {
    ScratchDir dir;
    const std::string song = dir / "a.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(one_beat())));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink(".", (dir / "here").c_str()), 0);
    for (const std::string& alias : {dir / "./a.mid", dir / "sub/../a.mid", dir / "here/a.mid"}) {
        SCOPED_TRACE(alias);
        const ChildRun run = run_no_preview({"--batch", song, alias}, quick_run(false));
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("--batch: two songs would both be written to"), std::string::npos) << describe(run);
        EXPECT_FALSE(file_exists(song + ".wav"));
    }
}

// A process limit (the threads count against it) lets the run start fewer
// threads than it asks for, or none: it renders with those, the same bytes.
// The limit counts the user's processes, so the runs go as nobody.
TEST(Robustness, ProcessLimitRendersWithTheThreadsItCanStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers start threads of their own";
#endif
    if (!running_as_root() || !has_tool("setpriv") || !has_tool("prlimit"))
        GTEST_SKIP() << "a process limit of its own needs a run as another user (root, setpriv and prlimit)";
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    const std::string other = dir / "other.mid";
    ASSERT_TRUE(write_song_file(song, sixteen_notes(10 * 960)));
    ASSERT_TRUE(write_song_file(other, short_song()));
    const std::vector<std::vector<std::string>> ways = {{"-j", "16", song, "0"}, {"--batch", song, other}};
    for (const std::vector<std::string>& args : ways) {
        SCOPED_TRACE(args[0]);
        ASSERT_EQ(run_no_preview(args).status, 0);
        const std::string expected = read_file_text(song + ".wav");
        const std::string expected_other = args[0] == "--batch" ? read_file_text(other + ".wav") : "";
        for (const char* limit : {"--nproc=1", "--nproc=4"}) {
            SCOPED_TRACE(limit);
            unlink((song + ".wav").c_str());
            unlink((other + ".wav").c_str());
            const ChildRun run = run_limited({limit}, true, args);
            EXPECT_EQ(run.signal, 0) << describe(run);
            EXPECT_EQ(run.status, 0) << describe(run);
            EXPECT_TRUE(read_file_text(song + ".wav") == expected);
            if (args[0] == "--batch") {
                EXPECT_TRUE(read_file_text(other + ".wav") == expected_other);
            }
            EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
        }
    }
}

// Under address-space limits from a few megabytes up, each way of running
// ends with the same bytes as without a limit, or with a message, a
// documented status and the old output as it was; never with a signal. Only
// --play (its file is kept before the device is opened) and --batch (each
// song for itself) may fail with a new output in place.
TEST(Robustness, AddressSpaceLimitsEndInTheRenderOrAClearFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
    if (!has_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    ScratchDir dir;
    const std::string song = dir / "song.mid";
    const std::string other = dir / "other.mid";
    ASSERT_TRUE(write_song_file(song, sixteen_notes(10 * 960)));
    ASSERT_TRUE(write_song_file(other, short_song()));
    const std::string config = capture_device(dir);
    struct Way {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> outputs;
        bool may_keep_on_failure;
    };
    const std::string wav = dir / "out.wav";
    const std::vector<Way> ways = {
        {"-j 64", {"-j", "64", "-o", wav, song, "0"}, {wav}, false},
        {"default threads", {"-o", wav, song, "0"}, {wav}, false},
        {"FLAC", {"-o", dir / "out.flac", song, "0"}, {dir / "out.flac"}, false},
        {"--play", {"--play", "-q", "-j", "4", "-o", wav, song, "0"}, {wav}, true},
        {"--batch", {"--batch", song, other}, {song + ".wav", other + ".wav"}, true},
    };
    const std::string old = "yesterday's render";
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ChildOptions options = with_env({"ALSA_CONFIG_PATH=" + config});
        ASSERT_EQ(run_no_preview(way.args, options).status, 0);
        std::vector<std::string> expected;
        for (const std::string& output : way.outputs) expected.push_back(read_file_text(output));
        for (const int megabytes : {16, 24, 40, 100, 200, 300, 600}) {
            SCOPED_TRACE(megabytes);
            for (const std::string& output : way.outputs) ASSERT_TRUE(write_song_file(output, Bytes(old.begin(), old.end())));
            const ChildRun run = run_limited({"--as=" + std::to_string(megabytes << 20)}, false, way.args, options);
            ASSERT_FALSE(run.timed_out) << describe(run);
            EXPECT_EQ(run.signal, 0) << describe(run);
            EXPECT_TRUE(run.status == 0 || run.status == 2 || run.status == 3 || run.status == 4) << describe(run);
            // 300 MB hold the render itself; only threads beyond them fail to start.
            if (megabytes >= 300) {
                EXPECT_EQ(run.status, 0) << describe(run);
            }
            if (run.status != 0) {
                EXPECT_NE(run.err.find("melkora: "), std::string::npos) << describe(run);
            }
            for (size_t i = 0; i < way.outputs.size(); ++i) {
                const std::string now = read_file_text(way.outputs[i]);
                const bool kept = now == expected[i];
                EXPECT_TRUE(run.status == 0 ? kept : now == old || (kept && way.may_keep_on_failure)) << way.outputs[i];
            }
            EXPECT_TRUE(temporary_files(dir.path()).empty()) << joined(temporary_files(dir.path()));
        }
    }
}

// --play needs no second copy of the samples: under an address-space limit
// that holds the ten-minute WAV once but not twice, the kept file is played
// back from the disk, every frame at its final level.
TEST(Robustness, PlayUnderAMemoryLimitPlaysTheKeptFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
    if (!MELKORA_HAS_PREVIEW) GTEST_SKIP() << "built without sound device support";
    if (!has_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    ScratchDir dir;
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(600 * 960, 0, 60);
    const std::string song = dir / "song.mid";
    ASSERT_TRUE(write_song_file(song, smf_one_track(t)));
    const std::string config = capture_device(dir);
    // 106 MB of WAV in 200 MB.
    const ChildRun run = run_limited({"--as=" + std::to_string(200 << 20)}, false, {"--play", "-q", "-j", "1", "--synth", "nes", song},
                                     with_env({"ALSA_CONFIG_PATH=" + config}));
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::string wav = read_file_text(song + ".wav");
    ASSERT_GT(wav.size(), 100u << 20);
    EXPECT_TRUE(valid_wav(song + ".wav", (wav.size() - 44) / 4, kRate, true));
    const std::string played = read_file_text(dir / "capture.raw");
    EXPECT_EQ(played.size(), wav.size() - 44);
    EXPECT_TRUE(played.compare(0, std::string::npos, wav, 44) == 0) << "the played frames are not the file's";
}


// ---------------------------------------------------------------------------
// The song shortened by another process while the program runs

// CPU time the process has used, in clock ticks (0 if it cannot be read).
uint64_t cpu_ticks(pid_t pid) {
    const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    // Fields after the command: state is field 3; utime and stime are 14 and 15.
    size_t at = close_paren + 2;
    uint64_t ticks = 0;
    for (int field = 3; field <= 15 && at < stat.size(); ++field) {
        const size_t end = stat.find(' ', at);
        if (field >= 14) ticks += std::strtoull(stat.substr(at, end - at).c_str(), nullptr, 10);
        at = end == std::string::npos ? stat.size() : end + 1;
    }
    return ticks;
}

// `truncate -s 100 song` from outside while the song plays: in the counting
// pass (256 tracks of many events make it last seconds) and in the rendering
// pass (thirty thousand events, read as the render goes). Each run ends
// with a complete render of the song it read or with a clean refusal of the
// shortened song, never with a signal.
TEST(Robustness, SongShortenedWhileRenderingNeverCrashes) {
    const Bytes wide = wide_song(kBeatAfterTheEvents);
    SmfTrack busy;
    for (int i = 0; i < 15000; ++i) busy.note_on(i == 0 ? 0 : 2, 0, static_cast<uint8_t>(40 + i % 40), 100)
                                         .note_off(2, 0, static_cast<uint8_t>(40 + i % 40));
    struct Case {
        const char* name;
        Bytes bytes;
        bool in_rendering_pass;   // else in the counting pass
    };
    const std::vector<Case> cases = {
        {"counting pass", wide, false},
        {"rendering pass", smf_one_track(busy), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string song = dir / "song.mid";
        ASSERT_TRUE(write_song_file(song, c.bytes));
        bool shortened = false;
        ChildOptions options;
        options.stdout_path = dir / "child.out";
        options.watch = [&](pid_t pid) {
            // Rendering pass: its announcement has reached the console file,
            // which happens once its progress lines fill the buffer. Counting
            // pass: 100 ms of CPU time, well past the start-up and the reading.
            if (c.in_rendering_pass) {
                if (read_file_text(dir / "child.out").find("から合成中") == std::string::npos) return false;
            } else if (cpu_ticks(pid) * 1000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)) < 100) {
                return false;
            }
            shortened = truncate(song.c_str(), 100) == 0;
            return true;
        };
        const ChildRun run = run_no_preview({song}, options);
        ASSERT_TRUE(shortened) << "the run ended before the song was shortened\n" << describe(run);
        EXPECT_EQ(run.signal, 0) << describe(run);
        EXPECT_NE(run.out.find("から合成中"), std::string::npos) << "the counting pass did not finish\n" << describe(run);
        if (c.in_rendering_pass) {
            // The rendering pass read the whole song before it was shortened.
            ASSERT_EQ(run.status, 0) << describe(run);
            // 29999 deltas of 2 ticks, 91 frames each (91.875 truncated).
            EXPECT_EQ(number_after(run.out, kDone), 29999u * 91);
            EXPECT_TRUE(valid_wav(song + ".wav", 29999u * 91, kRate));
        } else {
            // The rendering pass reads the shortened song: its second track is gone.
            EXPECT_EQ(run.status, 4) << describe(run);
            EXPECT_EQ(count_of(run.out, "Track2：MIDIトラックチャンクがMTrkではありません。\n"), 1u) << describe(run);
            EXPECT_FALSE(file_exists(song + ".wav"));
        }
    }
}

}  // namespace
