// Whole songs through render_song on the NES synthesizer: hand-derived
// samples of one pulse voice, a golden render of a richer song, and the
// synthesizer that the counting pass chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "song/render_song.h"
#include "support/nes_model_values.h"
#include "support/render_passes.h"
#include "support/scratch_dir.h"
#include "support/sha256.h"
#include "support/smf_builder.h"

namespace {

RenderedSong render_file(const std::string& path, const RunSettings& settings) {
    return render_song_file(path, settings);
}

RenderedSong render_tracks(const std::vector<SmfTrack>& tracks, uint16_t division, const RunSettings& settings = {}) {
    ScratchDir dir;
    const std::string path = dir.file("song.mid");
    EXPECT_TRUE(write_song_file(path, smf_file(0, division, tracks)));
    return render_file(path, settings);
}

TEST(NesRender, OnePulseVoiceThroughTheFilterAndPan) {
    // Channel 1, note 69 (440 Hz: period 100 frames), velocity 127
    // (amplitude 15: 240 while high), program 0 (high for 25 frames), for
    // 480 ticks at division 480: 22050 frames.
    SmfTrack t;
    t.note_on(0, 0, 69, 127).note_off(480, 0, 69);
    const RenderedSong r = render_tracks({t}, 480);
    ASSERT_EQ(r.frames, 22050u);

    // By hand, at the reset filter (fc 5274.04 Hz, Q 512/127: b0 = 0.134640,
    // b1 = 0.269280, a0 = 1.084667, a1 = -1.461440) and pan 64 (gains
    // 0.7027204, 0.7114661):
    //   frame 0: the fresh voice outputs nothing: 0, 0.
    //   frame 1: y = 0.134640 * 240 / 1.084667 = 29.79 -> 29;
    //            0.7027 * 29 = 20.4 -> 20, 0.7115 * 29 = 20.6 -> 20.
    //   frame 2: y = (0.269280 * 240 + 0.134640 * 240 + 1.461440 * 29) / 1.084667
    //              = 128.4 -> 128; 89.9 -> 89, 91.07 -> 91.
    // The later frames come from the separate double-precision model in
    // tests/support/nes_reference_model.py (--hand), which agrees with
    // these two. The voice goes low after frame 25; by frame 96 the filter
    // has rung down to 0 and frame 101 starts the second period like frame 1.
    struct Sample {
        uint32_t frame;
        int16_t left, right;
    };
    const Sample expected[] = {
        {0, 0, 0},       {1, 20, 20},     {2, 89, 91},     {3, 187, 189},   {4, 260, 263},  {5, 275, 278},
        {6, 235, 238},   {7, 167, 170},   {8, 111, 112},   {9, 91, 92},     {10, 112, 113}, {24, 164, 166},
        {25, 152, 154},  {26, 129, 130},  {27, 66, 66},    {28, -19, -19},  {29, -82, -83}, {96, 0, 0},
        {100, 0, 0},     {101, 20, 20},   {102, 89, 91},   {105, 275, 278},
    };
    for (const Sample& s : expected) {
        EXPECT_EQ(r.samples[s.frame].left, s.left) << "frame " << s.frame;
        EXPECT_EQ(r.samples[s.frame].right, s.right) << "frame " << s.frame;
    }
}

TEST(NesRender, GoldenSong) {
    // tests/fixtures/nes_song.mid and its values (nes_model_values.h) are
    // produced by tests/support/nes_reference_model.py: pulse voices of all four duties
    // with a pitch bend over a 12-semitone range, the triangle (A on, B on,
    // A off), noise drums in both sequence modes (key 40 releasing key 38),
    // volume, expression, pan, cutoff and resonance changes, a tempo change
    // and a GM System On under sounding notes. The model is a separate
    // implementation of the NES path in Python floats; the hash is trusted
    // because the two implementations agree on every byte, and the model's
    // one-note case matches the hand-derived samples of the test above.
    // The same bytes on the calling thread alone and with the channels
    // rendered side by side.
    RunSettings settings;
    settings.TRIANGLE_PART = 2;
    for (const uint32_t threads : {1u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        settings.threads = threads;
        const RenderedSong r = render_file(std::string(MELKORA_SOURCE_DIR) + "/tests/fixtures/nes_song.mid", settings);
        ASSERT_EQ(r.frames, nes_model::kSongFrames);
        ASSERT_EQ(r.samples.size(), nes_model::kSongFrames);
        for (const nes_model::Frame& f : nes_model::kSongFrameSamples) {
            EXPECT_EQ(r.samples[f.index].left, f.left) << f.index;
            EXPECT_EQ(r.samples[f.index].right, f.right) << f.index;
        }
        EXPECT_EQ(sha256_hex(r.samples.data(), r.samples.size() * sizeof(StereoFrame)), nes_model::kSongSha256);
        EXPECT_NE(r.text.find("NES PSG=3音, TRIANGLE=2音, NOISE=1音"), std::string::npos) << r.text;
    }
}

TEST(NesRender, CountingPassChoosesTheSynthesizerOfTheRenderingPass) {
    // Nine notes at once: peak 9 against FORCE_NES.
    SmfTrack t;
    for (int n = 0; n < 9; ++n) t.note_on(0, 0, static_cast<uint8_t>(60 + n), 100);
    for (int n = 0; n < 9; ++n) t.note_off(n == 0 ? 96 : 0, 0, static_cast<uint8_t>(60 + n));
    struct Case {
        uint32_t force_nes;
        const char* peaks;
    };
    for (const Case& c : {Case{8, "NES PSG=0音"}, Case{9, "NES PSG=9音"}}) {
        RunSettings settings;
        settings.FORCE_NES = c.force_nes;
        const RenderedSong r = render_tracks({t}, 96, settings);
        EXPECT_EQ(r.frames, 22050u);
        EXPECT_NE(r.text.find(c.peaks), std::string::npos) << r.text;
        EXPECT_NE(r.text.find(c.force_nes == 8 ? "OPNA FM=9音" : "OPNA FM=0音"), std::string::npos) << r.text;
    }
}

TEST(NesRender, GsRhythmPartIsUnknownToTheCountingPass) {
    // Eight notes on channel 1 and one on part 11 (channel 10), which only
    // the rendering pass turns into a rhythm part. The counting pass plays
    // it as a pulse voice, sees 9 voices and chooses FM; the rendering pass
    // then plays part 11 on NES noise all the same.
    SmfTrack t;
    t.sysex(0, {0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x01, 0x00, 0xF7});
    for (int n = 0; n < 8; ++n) t.note_on(0, 0, static_cast<uint8_t>(60 + n), 100);
    t.note_on(0, 10, 38, 100);
    t.note_off(96, 10, 38);
    for (int n = 0; n < 8; ++n) t.note_off(0, 0, static_cast<uint8_t>(60 + n));
    const RenderedSong r = render_tracks({t}, 96);
    EXPECT_NE(r.text.find("NES PSG=0音, TRIANGLE=0音, NOISE=1音"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("OPNA FM=8音"), std::string::npos) << r.text;
}

}  // namespace
