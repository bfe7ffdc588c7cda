// The timeline: time to frames, track merging, running status, tempo, the
// progress line, the report and the overflow stop, through render_song.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "song/render_song.h"
#include "song/timeline.h"
#include "support/console_capture.h"
#include "support/render_passes.h"
#include "support/scratch_dir.h"
#include "support/smf_builder.h"

namespace {

// Both passes in-process, as the driver runs them.
RenderedSong render_bytes(const std::vector<uint8_t>& bytes, uint32_t rate = 44100) {
    return render_song_bytes(bytes, "song.mid", RunSettings{}, rate);
}

// Wraps the tracks in a format 1 file and runs both passes at the default 44100 Hz. At the default
// tempo of 500000 microseconds per quarter note, a quarter therefore lasts 22050 frames, the
// figure many expectations below are built on.
uint32_t frames_of(const std::vector<SmfTrack>& tracks, uint16_t division) {
    return render_bytes(smf_file(1, division, tracks)).frames;
}

}  // namespace

TEST(TimeToFrames, TicksTempoAndDivision) {
    // The arguments are tempo in microseconds per quarter, ticks, ticks per quarter and sample
    // rate: 0.5 s for 480 of 480 ticks, times 44100, is 22050.
    EXPECT_EQ(smf_chunk_frames(500000, 480, 480, 44100), 22050u);
    EXPECT_EQ(smf_chunk_frames(500000, 120, 480, 44100), 5512u);   // 5512.5 truncated
    EXPECT_EQ(smf_chunk_frames(500000, 1, 96, 44100), 229u);       // 229.6875 truncated
    EXPECT_EQ(smf_chunk_frames(500000, 100, 0, 44100), 0u);        // division 0: infinite, 0 frames
    EXPECT_EQ(smf_chunk_frames(0, 0, 0, 44100), 0u);               // 0 / 0
    // The product of the two largest 32-bit values is about 1.8e19, past the signed 64-bit range.
    // The result must be 0 then, not a clamped or wrapped count.
    EXPECT_EQ(smf_chunk_frames(0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1000000), 0u);   // beyond 2^63
    // One tick here is a hundredth of a second, so 44100 Hz gives 441 frames; at 22050 Hz the
    // exact 220.5 is cut to 220.
    EXPECT_EQ(ray_chunk_frames(44100, 1), 441u);
    EXPECT_EQ(ray_chunk_frames(22050, 1), 220u);
}

TEST(TimeToFrames, EachChunkIsTruncatedByItself) {
    SmfTrack one;
    one.note_on(0, 0, 60, 100).note_off(96, 0, 60);
    EXPECT_EQ(frames_of({one}, 96), 22050u);

    SmfTrack many;
    many.note_on(0, 0, 60, 100);
    // Two events per turn, each one tick after the last, split the same 96 ticks into 96 chunks.
    // Each loses its fraction (229.6875 becomes 229), so the sum is 21984 frames instead of the
    // 22050 of one undivided chunk. Carrying the remainder over would break this.
    for (int i = 0; i < 48; ++i) many.control(1, 0, 7, 100).control(1, 0, 7, 101);
    EXPECT_EQ(frames_of({many}, 96), 96u * 229u);
}

TEST(TimeToFrames, TempoOfLengthZeroStopsTimeUntilTheNextTempo) {
    SmfTrack t;
    t.note_on(0, 0, 60, 100)
        .note_off(480, 0, 60)          // 22050 frames at the default tempo
        .meta(0, 0x51, {})             // tempo 0
        .note_on(480, 0, 62, 100)      // 0 frames
        .tempo(480, 250000)            // 0 frames
        .note_off(480, 0, 62);         // 11025 frames
    // A tempo event applies only to the ticks after it: the 480 ticks leading up to the 250000
    // event still pass at tempo 0 and add nothing.
    EXPECT_EQ(frames_of({t}, 480), 22050u + 11025u);
}

TEST(TimeToFrames, DivisionZeroGivesNoFrames) {
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(480, 0, 60);
    const RenderedSong r = render_bytes(smf_file(0, 0, {t}));
    EXPECT_EQ(r.counted, 0u);
    EXPECT_EQ(r.frames, 0u);
}

TEST(Tracks, MergedInTimeOrderLowerIndexFirstOnTies) {
    TrackTable tracks{};
    tracks.track_count = 3;
    tracks.remaining[0] = 5;
    tracks.remaining[1] = 5;
    tracks.remaining[2] = 5;
    tracks.pending_delta[0] = 10;
    tracks.pending_delta[1] = 3;
    tracks.pending_delta[2] = 3;
    EXPECT_EQ(choose_next_track(tracks), 1);
    // A track with no bytes left drops out of the choice even though its pending delta of 3 is
    // still the joint smallest.
    tracks.remaining[1] = 0;
    EXPECT_EQ(choose_next_track(tracks), 2);
    tracks.remaining[2] = 0;
    EXPECT_EQ(choose_next_track(tracks), 0);
    tracks.remaining[0] = 0;
    // With nothing left in any track the answer is -1, which no track index can be.
    EXPECT_EQ(choose_next_track(tracks), -1);

    // Two tracks with events at one tick: the chunk between them has no frames.
    SmfTrack a, b;
    // Both tracks have events at ticks 240 and 480, so the song lasts 480 ticks. Adding up the
    // deltas of the two tracks instead of merging them would give 44100 frames.
    a.note_on(240, 0, 60, 100).note_off(240, 0, 60);
    b.note_on(240, 1, 64, 100).note_off(240, 1, 64);
    EXPECT_EQ(frames_of({a, b}, 480), 22050u);
}

TEST(Tracks, RunningStatusSurvivesMetaAndSysex) {
    SmfTrack t;
    // The running events carry data bytes only and rely on the note-on status of the first event.
    // A note-on with velocity 0 ends the note, so the last three release what the first three
    // started.
    t.note_on(0, 0, 60, 100)
        .running(0, {64, 100})
        .meta(0, 0x01, {'h', 'i'})
        .sysex(0, {0x7D, 0xF7})
        .running(0, {67, 100})
        .running(480, {60, 0})
        .running(0, {64, 0})
        .running(0, {67, 0});
    const RenderedSong r = render_bytes(smf_file(0, 480, {t}));
    EXPECT_EQ(r.frames, 22050u);
    // A peak of 3 shows that the notes after the meta and sysex events were decoded as note-ons
    // too.
    EXPECT_NE(r.text.find("同時発音数：NES PSG=3音, TRIANGLE=0音, NOISE=0音\n"), std::string::npos);
}

TEST(Tracks, DataByteBeforeAnyStatusStartsTheNextDelta) {
    // 00 | 3C (no status yet: read as the next delta, 60 ticks) | 90 3C 64 ...
    SmfTrack t;
    t.raw({0x00, 0x3C, 0x90, 0x3C, 0x64}).note_off(480, 0, 60);
    // The 60 ticks come to 2756.25 frames, cut to 2756, so the total is 24806.
    EXPECT_EQ(frames_of({t}, 480), smf_chunk_frames(500000, 60, 480, 44100) + 22050u);
}

TEST(Report, ProgressLinesAndReportOfAOneTrackSong) {
    SmfTrack t;
    // The events take 4, 5 and 4 bytes, since a delta of 480 needs two: 13 in all. Each progress
    // figure is what remains once the following delta has been read: 13 - 1 = 12, 12 - 3 - 2 = 7,
    // 7 - 3 - 1 = 3, and 0 after the end of track.
    t.note_on(0, 0, 60, 100).note_off(480, 0, 60).end_of_track();
    const RenderedSong r = render_bytes(smf_file(0, 480, {t}));
    EXPECT_EQ(r.frames, 22050u);
    EXPECT_EQ(r.text,
              "MIDIファイルを検出しました。\nSMFフォーマット0\nトラック数：1\nTrack1：13バイト\n"
              "\r12 \r7 \r3 \r0 \n\r"
              "トラック毎の未デコードバイト数：0 \n"
              "最終音源処理モード：GM\n"
              "同時発音数：NES PSG=1音, TRIANGLE=0音, NOISE=0音\n"
              "　　　　　　OPNA FM=0音, SSG=0音\n");
}

TEST(Report, ProgressLineOf512CharactersOrMoreIsNotPrinted) {
    auto progress = [](int tracks, uint32_t remaining) {
        TrackTable t{};
        t.track_count = static_cast<uint16_t>(tracks);
        for (int i = 0; i < tracks; ++i) t.remaining[i] = remaining;
        ConsoleCapture console;
        ProgressDigits digits{};
        print_progress(console.console(), digits, t);
        return console.text();
    };
    // 85 six-character entries: 85 * 6 - 1 = 509 characters: printed.
    const std::string short_line = progress(85, 12345);
    // The leading carriage return and the trailing space are not part of the length that is held
    // against the limit.
    EXPECT_EQ(short_line.size(), 1u + 509u + 1u);
    EXPECT_EQ(short_line.substr(0, 7), "\r12345,");
    EXPECT_EQ(short_line.back(), ' ');
    // 86 entries: 515 characters: nothing.
    EXPECT_EQ(progress(86, 12345), "");
    // 200 tracks with five-digit counts.
    EXPECT_EQ(progress(200, 10000), "");
    // 256 one-digit counts make 511 characters: printed; one more digit makes 512: not.
    EXPECT_EQ(progress(256, 0).size(), 1u + 511u + 1u);
    TrackTable t{};
    t.track_count = 256;
    // The second digit in the last entry gives 257 digits and 255 commas, 512 characters.
    t.remaining[255] = 10;
    ConsoleCapture console;
    ProgressDigits digits{};
    print_progress(console.console(), digits, t);
    EXPECT_EQ(console.text(), "");
}

TEST(Report, CountingPassChoosesTheSynthesizerFromThePeaks) {
    struct Case {
        uint32_t force_nes;
        SynthKind expected;
    };
    // The limit is inclusive: nine simultaneous notes exceed 8 and go to FM, but still fit 9 and
    // stay on the pulse voices.
    for (const Case c : {Case{8, SynthKind::Fm}, Case{9, SynthKind::NesPulse}}) {
        SmfTrack t;
        for (int n = 0; n < 9; ++n) t.note_on(0, 0, static_cast<uint8_t>(60 + n), 100);
        // Only the first note-off carries the 480 ticks; the others follow at the same tick, so
        // all nine notes overlap for the whole 22050 frames.
        for (int n = 0; n < 9; ++n) t.note_off(n == 0 ? 480 : 0, 0, static_cast<uint8_t>(60 + n));
        ScratchDir dir;
        const std::string path = dir.file("nine.mid");
        write_song_file(path, smf_file(0, 480, {t}));
        RunSettings settings;
        settings.FORCE_NES = c.force_nes;
        ConsoleCapture console;
        SongPass pass;
        // The pass keeps plain pointers to the path, settings and console, so these must outlive
        // the render_song call.
        pass.song.path = path.c_str();
        pass.settings = &settings;
        pass.console = &console.console();
        // No capacity or output is set, which makes this the counting pass; it must leave the
        // console empty.
        const SongOutcome counted = render_song(pass);
        EXPECT_EQ(counted.frames, 22050u);
        EXPECT_EQ(counted.synth, c.expected) << c.force_nes;
        EXPECT_EQ(counted.peaks.pulse, 9u);
        EXPECT_EQ(console.text(), "");
    }
}

TEST(Report, OverflowStopsAtTheCapacity) {
    SmfTrack t;
    t.note_on(0, 0, 60, 100).note_off(480, 0, 60).note_on(0, 0, 62, 100).note_off(480, 0, 62);
    ScratchDir dir;
    const std::string path = dir.file("long.mid");
    write_song_file(path, smf_file(0, 480, {t}));
    // The song needs 44100 frames. The first note's 22050 fit into 30000, the second's do not, and
    // a chunk that does not fit is left out whole, so the count stays at 22050 rather than 30000.
    std::vector<StereoFrame> area(30000);
    ConsoleCapture console;
    const RunSettings settings;
    SongPass pass;
    pass.song.path = path.c_str();
    pass.settings = &settings;
    pass.console = &console.console();
    pass.capacity = 30000;
    pass.output = area.data();
    const SongOutcome outcome = render_song(pass);
    EXPECT_EQ(outcome.frames, 22050u);
    EXPECT_TRUE(outcome.overflow);
    const std::string text = console.text();
    EXPECT_NE(text.find("ファイルサイズが大きくなりすぎましたので途中で停止しました。\n最大同時発音数は1(NES=1,FM=0)でした。\n"),
              std::string::npos);
    // The stop message takes the place of the usual closing report.
    EXPECT_EQ(text.find("トラック毎"), std::string::npos);
    EXPECT_EQ(outcome.synth, SynthKind::NesPulse);   // not completed: the pass's own kind
}

// Each render takes its settings as a value: a render between two others
// with other settings leaves no trace in them (same bytes, same text).
TEST(Report, RendersOneAfterAnotherKeepTheirOwnSettings) {
    const std::string song = std::string(MELKORA_SOURCE_DIR) + "/examples/demo.mid";
    RunSettings fm;
    fm.FORCE_NES = 0;
    fm.TRIANGLE_PART = 2;
    fm.DRUM_PART = -3;
    fm.threads = 1;
    fm.progress_line = false;
    RunSettings nes;
    nes.FORCE_NES = 255;
    nes.PSG_VOICES = 4;
    nes.NES_NOISES = 1;
    nes.threads = 8;
    nes.fm_cache = false;
    nes.tail_frames = 1000;
    // The two kinds alternate, so each repeat comes right after a render with the other settings
    // and would show anything left behind.
    const RenderedSong nes_first = render_song_file(song, nes, 44100);
    const RenderedSong fm_first = render_song_file(song, fm, 22050);
    const RenderedSong nes_again = render_song_file(song, nes, 44100);
    const RenderedSong fm_again = render_song_file(song, fm, 22050);
    EXPECT_EQ(nes_first.outcome.synth, SynthKind::NesPulse);
    EXPECT_EQ(fm_first.outcome.synth, SynthKind::Fm);
    auto same = [](const RenderedSong& a, const RenderedSong& b) {
        // The sizes are compared first, so memcmp never reads past the end of a shorter buffer.
        return a.samples.size() == b.samples.size() &&
               std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(StereoFrame)) == 0;
    };
    // If both settings gave the same length, the comparisons below would prove little.
    ASSERT_NE(nes_first.frames, fm_first.frames);
    EXPECT_TRUE(same(nes_again, nes_first));
    EXPECT_EQ(nes_again.text, nes_first.text);
    EXPECT_TRUE(same(fm_again, fm_first));
    EXPECT_EQ(fm_again.text, fm_first.text);
    // Without the progress line only the report's "\n\r" is left.
    EXPECT_EQ(std::count(fm_first.text.begin(), fm_first.text.end(), '\r'), 1);
    EXPECT_GT(std::count(nes_first.text.begin(), nes_first.text.end(), '\r'), 1);
}
