// RAY songs from file to samples: hand-derived SSG frames through
// render_song, a golden render of a four-track song through the program, and
// malformed files that must play (or be refused) without reading past their
// end. Under the sanitizer build the program itself runs with ASan and UBSan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "song/render_song.h"
#include "support/program_run.h"
#include "support/ray_builder.h"
#include "support/ray_model_values.h"
#include "support/render_passes.h"
#include "support/sha256.h"
#include "support/smf_builder.h"

namespace {

RenderedSong render_ray(const std::vector<uint8_t>& bytes) { return render_song_bytes(bytes, "song.ray"); }

// One SSG track panned hard left, full volume: the left sample is the
// channel's sum (127 x s / 127 x 127 / 127 = s), the right one 0. Note 45
// sounds 69, a 100-frame period high for 50 frames; the first frame of a
// fresh voice only takes the period over.
TEST(RayEndToEnd, SsgFramesByHand) {
    struct Case {
        const char* name;
        std::vector<uint8_t> envelope;   // record after the voice number; empty: the default
        std::vector<int16_t> first;      // left samples of the first frames
    };
    const Case cases[] = {
        // 255 x 15 / 15 / 2.5 = 102 while high.
        {"default", {}, {0, 102, 102, 102, 102, 102, 102}},
        // Level 14 from the first frame: 180 x 15 / 15 / 2.5 = 72.
        {"software", {0, 0, 0, 0, 0, 0xFF, 5, 17}, {0, 72, 72, 72, 72, 72, 72}},
        // Shape 13 over 5-frame ramps: levels 3, 6, 9, 12, then 15 held; dac 3, 11, 31, 90, 255.
        {"hardware", {0, 0, 13, 1, 0, 17}, {0, 4, 12, 36, 102, 102, 102}},
    };
    for (const Case& c : cases) {
        RayFile file;
        if (!c.envelope.empty()) {
            std::vector<uint8_t> record{0};
            record.insert(record.end(), c.envelope.begin(), c.envelope.end());
            file.envelopes = {record};
        }
        RayTrack t(15, 0, true);
        t.pan(0).note(45, 1).end();
        file.tracks = {t};
        const RenderedSong r = render_ray(file.bytes());
        ASSERT_EQ(r.counted, 441u) << c.name;
        ASSERT_EQ(r.frames, 441u) << c.name;
        for (size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(r.samples[i].left, c.first[i]) << c.name << " frame " << i;
            EXPECT_EQ(r.samples[i].right, 0) << c.name << " frame " << i;
        }
        // Frames 51..100 are the low half of the first period, 101 starts the next.
        for (int i = 51; i <= 100; ++i) ASSERT_EQ(r.samples[i].left, 0) << c.name << " frame " << i;
        EXPECT_EQ(r.samples[101].left, c.first.back()) << c.name;
        EXPECT_NE(r.text.find("RAY delta:1 0 0 0 0 0 0 0 0 0 \n"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("OPNA FM=0音, SSG=1音\n"), std::string::npos) << r.text;
    }
}

// The golden song: two FM tracks (one with the song's own voice record, one
// on a built-in voice, detuned and panned), an SSG track with a software
// envelope and one with a hardware envelope and noise, plus rests, ties, an
// undefined command and a register write.
std::vector<uint8_t> golden_song() {
    RayVoice bell;
    bell.voice_number = 20;
    bell.algorithm = 5;
    bell.feedback = 4;
    for (int k = 0; k < 4; ++k) bell.op[k] = RayVoiceOperator{31, 6, 2, 7, 4, 118, 1, static_cast<uint8_t>(1 + 2 * k), 3, 1};
    bell.op[0].level = 90;
    bell.lfo = 12000;
    bell.pms = 80;
    bell.ams = 127;

    RayFile file;
    file.voices = {bell.bytes()};
    file.envelopes = {ray_envelope(1, 0, 0, 0, 0, {{0, 3}, {-2, 2}, {-3, 2}, {-4, 5}}),
                      ray_envelope(2, 2, 8, 10, 40, {})};
    file.other_areas[2] = 7;

    RayTrack lead(112, 20);
    lead.pan(90);
    for (uint8_t c : {60, 64, 67, 72, 67, 64}) lead.note(c, 15).key_off(5);
    lead.raw({100, 0x33}).rest(20).note(60, 30).tie(10).key_off(20).end();

    RayTrack bass(100, 3);
    bass.detune(5).pan(20);
    for (uint8_t c : {36, 43, 41, 36}) bass.note(c, 30).key_off(10);
    bass.volume(70).note(31, 40).key_off(0).end();

    RayTrack plucks(13, 1, true);
    plucks.pan(100).raw({129, 0x07});
    for (uint8_t c : {48, 52, 55, 60, 55, 52, 48, 43}) plucks.note(c, 18).key_off(2);
    plucks.end();

    RayTrack noise(12, 2, true);
    noise.pan(40).rest(10);
    for (uint8_t c : {50, 50, 62, 50}) noise.note(c, 25).key_off(15);
    noise.end();

    file.tracks = {lead, bass, plucks, noise};
    return file.bytes();
}

// The song's values (ray_model_values.h) come from the separate model in
// tests/support/ray_reference_model.py, which builds the same song
// (tests/fixtures/ray_song.ray) and plays it from its bytes through a model
// of the RAY interpreter, the FM voices with their LFO, the SSG voices, the
// mix, the normalisation and the WAV file.
TEST(RayEndToEnd, GoldenSongMatchesTheModel) {
    const std::vector<uint8_t> song = golden_song();
    ASSERT_EQ(song, read_file_bytes(std::string(MELKORA_SOURCE_DIR) + "/tests/fixtures/ray_song.ray"));
    const RenderedSong r = render_ray(song);
    ASSERT_EQ(r.counted, ray_model::kFrames);
    ASSERT_EQ(r.frames, ray_model::kFrames);
    EXPECT_EQ(sha256_hex(r.samples.data(), r.samples.size() * sizeof(StereoFrame)), ray_model::kSamplesSha256);
    EXPECT_NE(r.text.find("OPNA FM=" + std::to_string(ray_model::kFmPeak) + "音, SSG=" +
                          std::to_string(ray_model::kSsgPeak) + "音\n"),
              std::string::npos)
        << r.text;
}

TEST(RayEndToEnd, GoldenRenderThroughTheProgram) {
    ScratchDir dir;
    const std::string path = dir.file("golden.ray");
    ASSERT_TRUE(write_song_file(path, golden_song()));
    const ChildRun r = run_melkora_program({"--no-preview", path});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("RAYファイルを検出しました。\nTrack0："), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("RAY delta:") + ray_model::kDeltaSums + "\n"), std::string::npos) << r.out;
    // Printed in the counting pass and again in the rendering pass.
    size_t undefined = 0;
    for (size_t at = r.out.find("未解析のコマンド 64, 33\n"); at != std::string::npos;
         at = r.out.find("未解析のコマンド 64, 33\n", at + 1))
        ++undefined;
    EXPECT_EQ(undefined, 2u);
    EXPECT_NE(r.out.find("Yコマンド(レジスタ直接制御) 81, 7\n"), std::string::npos);
    const std::vector<uint8_t> wav = read_file_bytes(path + ".wav");
    EXPECT_EQ(sha256_hex(wav.data(), wav.size()), ray_model::kWavSha256);
}

// Malformed files: every position and length comes from the file. Each must
// play to its end with exit status 0, or be refused (more than 10 tracks,
// status 4), and never read beyond the file.
TEST(RayEndToEnd, MalformedFilesPlayWithinTheirBytes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int status;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, std::vector<uint8_t> bytes, int status = 0) {
        cases.push_back({name, std::move(bytes), status});
    };

    RayTrack fm(100, 20);
    fm.note(57, 20).key_off(5).end();
    RayTrack ssg(15, 1, true);
    ssg.note(45, 20).key_off(5).end();
    RayVoice voice;
    voice.voice_number = 20;

    {
        RayFile f;
        f.tracks = {fm, ssg};
        f.declared_lengths = {std::nullopt, 400};
        add("track past the end", f.bytes());
    }
    {
        RayFile f;
        f.voices = {voice.bytes()};
        f.tracks = {fm};
        std::vector<uint8_t> b = f.bytes();
        b.resize(63 + 30);
        add("voice area past the end", b);
    }
    {
        RayFile f;
        f.envelopes = {ray_envelope(1, 0, 0, 0, 0, {{-1, 1}})};
        f.declared_envelope_size = 9000;
        f.tracks = {ssg};
        add("envelope area past the end", f.bytes());
    }
    {
        RayFile f;
        f.envelopes = {{1, 0, 0, 0, 0, 0, 0xFE, 1, 0xFE}};   // no terminator, half a step
        f.tracks = {ssg};
        add("envelope record without terminator", f.bytes());
    }
    {
        RayFile f;
        f.envelopes = {{1}};   // a lone voice number as the whole envelope area
        f.tracks = {ssg};
        add("envelope record of one byte", f.bytes());
    }
    {
        RayFile f;
        f.a = 6;
        f.b = 5;
        f.tracks = {fm};
        add("eleven tracks", f.bytes(), 4);
    }
    {
        RayFile f;
        f.signature = "rin";
        f.a = 3;
        f.b = 4;
        f.tracks = {fm};
        add("rin with 7 + 4 tracks", f.bytes(), 4);
    }
    {
        RayTrack t(100, 0);
        t.note(57, 10).end().raw({1, 2, 3, 0xFF, 0x80});
        RayFile f;
        f.tracks = {t, ssg};
        add("bytes after the end command", f.bytes());
    }
    {
        RayTrack a(100, 254), b(100, 255);
        a.note(57, 10).key_off(1).end();
        b.note(60, 10).key_off(1).end();
        RayFile f;
        RayVoice v254;
        v254.voice_number = 254;
        f.voices = {v254.bytes()};
        f.tracks = {a, b};
        add("voice numbers 254 and 255", f.bytes());
    }
    {
        RayFile f;
        f.envelopes = {ray_envelope(1, 2, 4, 14, 11610, {})};   // 65,536 frames: 0 in 16 bits
        f.tracks = {ssg};
        add("hardware period of 0 frames", f.bytes());
    }
    {
        RayVoice fast = voice;
        fast.lfo = 65535;
        fast.pms = 127;
        fast.ams = 127;
        RayFile f;
        f.voices = {fast.bytes()};
        f.tracks = {fm};
        add("LFO value beyond the table", f.bytes());
    }
    {
        RayTrack t(100, 0);
        t.note(57, 10).raw({141, 1, 2, 200});   // a skip longer than the track
        RayFile f;
        f.tracks = {t};
        add("command running past its track", f.bytes());
    }
    {
        RayTrack t(100, 0);
        t.raw({60, 0xFF, 0xFF});   // the wait never ends within the track
        RayFile f;
        f.tracks = {t};
        add("wait running past its track", f.bytes());
    }
    for (size_t size : {3, 4, 5, 7, 11, 12, 20, 42, 44, 62, 63}) {
        RayFile f;
        f.voices = {voice.bytes()};
        f.tracks = {fm};
        std::vector<uint8_t> b = f.bytes();
        b.resize(size);
        add("header cut short", b);
    }

    ScratchDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string path = dir.file("bad" + std::to_string(i) + ".ray");
        ASSERT_TRUE(write_song_file(path, c.bytes));
        const ChildRun r = run_melkora_program({"--no-preview", path});
        EXPECT_EQ(r.status, c.status) << c.name << " (" << c.bytes.size() << " bytes)\n" << r.out;
        if (c.status == 4) {
            EXPECT_NE(r.out.find("RAYファイルのトラック数11は最大トラック数10を超えています。"), std::string::npos)
                << c.name << "\n" << r.out;
        }
    }
}

}  // namespace
