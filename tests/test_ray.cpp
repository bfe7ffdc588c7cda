// RAY songs: the header and track set-up, every command, the voice records
// and the SSG envelope records, driven through ray_load and ray_command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"
#include "opna/render_fm.h"
#include "song/ray.h"
#include "song/song_context.h"
#include "support/console_capture.h"
#include "support/ray_builder.h"

namespace {

constexpr uint32_t kRate = 44100;

struct RaySong : ::testing::Test {
    RunSettings settings;
    ConsoleCapture output;
    size_t heard_up_to = 0;
    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
    std::unique_ptr<NesApu> nes = std::make_unique<NesApu>();
    std::unique_ptr<FmApu> fm = std::make_unique<FmApu>();
    std::vector<uint8_t> bytes;
    SongContext ctx{};

    // Loads the file into fresh working blocks, as the loader does.
    bool load_bytes(std::vector<uint8_t> file, bool rendering = true) {
        bytes = std::move(file);
        reset_channels(*table, kRate);
        std::memset(static_cast<void*>(nes.get()), 0, sizeof(NesApu));
        prepare_fm_apu(*fm, kRate);
        ctx = SongContext{};
        ctx.song = ByteCursor::over(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ctx.table = table.get();
        ctx.nes = nes.get();
        ctx.fm = fm.get();
        ctx.rendering = rendering;
        ctx.settings = &settings;
        ctx.console = &output.console();
        ctx.rate = kRate;
        return ray_load(ctx);
    }
    bool load(const RayFile& file, bool rendering = true) { return load_bytes(file.bytes(), rendering); }

    // Runs commands of track t until its next wait (or its end).
    void run_to_wait(int t) {
        do ray_command(ctx, t);
        while (ctx.tracks.remaining[t] != 0 && ctx.tracks.pending_delta[t] == 0);
    }

    TrackTable& tracks() { return ctx.tracks; }
    // The console text printed since the last call.
    std::string heard() {
        const std::string text = output.text();
        const std::string fresh = text.substr(heard_up_to);
        heard_up_to = text.size();
        return fresh;
    }
    ChannelState& channel(int c) { return table->channels[c]; }
};

// ---- Loading -------------------------------------------------------------

TEST_F(RaySong, TrackCountsAndTheRinRule) {
    struct Case {
        const char* signature;
        uint16_t a, b;
        uint32_t tracks;   // more than 10: refused
    };
    const Case cases[] = {{"rin", 2, 3, 10}, {"RiN", 2, 3, 5},  {"Rin", 2, 3, 5},  {"RAy", 2, 3, 5},
                          {"rin", 3, 0, 7},  {"rin", 4, 3, 7},  {"rin", 0, 0, 7},  {"RAy", 0, 0, 0},
                          {"rin", 3, 4, 11}, {"RAy", 6, 5, 11}, {"RAy", 0xFFFF, 2, 0x10001}};
    for (const Case& c : cases) {
        RayFile file;
        file.signature = c.signature;
        file.a = c.a;
        file.b = c.b;
        heard();
        const bool loaded = load(file);
        EXPECT_EQ(loaded, c.tracks <= 10) << c.signature << " " << c.a << " " << c.b;
        if (loaded) {
            EXPECT_EQ(tracks().track_count, c.tracks) << c.signature << " " << c.a << " " << c.b;
            EXPECT_EQ(tracks().format, SongFormat::Ray);
            EXPECT_EQ(tracks().total_remaining, 0u);
        } else {
            EXPECT_EQ(heard(), "");   // the caller prints the refusal
            // The declared count for the refusal message, held in 16 bits at most.
            EXPECT_EQ(tracks().track_count, c.tracks > 0xFFFF ? 0xFFFF : c.tracks);
        }
    }
}

// The track data starts after the voice area, the envelope area and the six
// further areas; the word at 45 is not counted.
TEST_F(RaySong, TrackPositionsLengthsAndChannelSetUp) {
    RayFile file;
    file.voices.push_back(RayVoice{}.bytes());
    file.envelopes.push_back(ray_envelope(1, 0, 0, 0, 0, {{-1, 5}}));
    for (int k = 0; k < 6; ++k) file.other_areas[k] = static_cast<uint16_t>(k + 1);
    RayTrack fm_track(100, 7);
    fm_track.note(60, 10).end();
    RayTrack ssg_track(12, 1, true);
    ssg_track.note(48, 20).key_off(3).end();
    file.tracks = {fm_track, ssg_track};
    std::vector<uint8_t> data = file.bytes();
    data[45] = 0x40;
    data[46] = 0x01;

    heard();
    ASSERT_TRUE(load_bytes(data));
    const uint32_t start = 63 + 52 + 9 + 21;
    ASSERT_EQ(start, file.track_data_start());
    const uint32_t len0 = 10 + 3, len1 = 10 + 5;
    EXPECT_EQ(heard(), "Track0：13バイト\nTrack1：15バイト\n");
    EXPECT_EQ(tracks().cursor[0], start + 10);
    EXPECT_EQ(tracks().remaining[0], len0 - 10);
    EXPECT_EQ(tracks().cursor[1], start + len0 + 10);
    EXPECT_EQ(tracks().remaining[1], len1 - 10);
    EXPECT_EQ(tracks().total_remaining, len0 + len1 - 20);
    EXPECT_EQ(tracks().pending_delta[0], 0u);
    EXPECT_EQ(ctx.ray.voice_area_pos, 63u);
    EXPECT_EQ(ctx.ray.voice_area_size, 52u);
    EXPECT_EQ(ctx.ray.envelope_area_pos, 63u + 52);
    EXPECT_EQ(ctx.ray.envelope_area_size, 9u);

    EXPECT_EQ(table->filter_enabled, 0);
    EXPECT_EQ(channel(0).synth_kind, SynthKind::Fm);
    EXPECT_EQ(channel(1).synth_kind, SynthKind::Ssg);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(channel(c).volume, 127);
        EXPECT_EQ(channel(c).expression, 127);
        EXPECT_EQ(channel(c).polyphonic, 0u);
        EXPECT_EQ(channel(c).resonance, 127);
    }
    EXPECT_EQ(channel(0).program, 7);
    EXPECT_EQ(channel(1).program, 1);
    EXPECT_EQ(ctx.ray.track_volume[0], 100);
    EXPECT_EQ(ctx.ray.track_volume[1], 12);
    EXPECT_EQ(ctx.ray.last_note[0], 0);
    // Channels without a track keep their reset.
    EXPECT_EQ(channel(2).polyphonic, 1u);

    // The counting pass prints nothing.
    heard();
    ASSERT_TRUE(load_bytes(data, false));
    EXPECT_EQ(heard(), "");
}

// A track of 10 bytes or fewer is read as commands from its first byte.
TEST_F(RaySong, ShortTracksAreReadFromTheirFirstByte) {
    RayTrack ten(135, 9);   // header byte 0 reads as the volume command, byte 1 as its value
    RayTrack three(0, 0);
    RayFile file;
    file.tracks = {ten, three};
    file.declared_lengths = {10, 3};
    ASSERT_TRUE(load(file));
    const uint32_t start = 63;
    EXPECT_EQ(tracks().cursor[0], start);
    EXPECT_EQ(tracks().remaining[0], 10u);
    EXPECT_EQ(tracks().cursor[1], start + 10);
    EXPECT_EQ(tracks().remaining[1], 3u);
    EXPECT_EQ(tracks().total_remaining, 13u);

    ray_command(ctx, 0);
    EXPECT_EQ(ctx.ray.track_volume[0], 9);
    EXPECT_EQ(tracks().remaining[0], 8u);
}

// ---- Commands ------------------------------------------------------------

TEST_F(RaySong, WaitEncoding) {
    struct Case {
        std::vector<uint8_t> wait;
        uint32_t value;
    };
    const Case cases[] = {{{0xFF, 0xFF, 0x05}, 517}, {{0xFF, 0x10}, 272}, {{0x00}, 0}, {{0xFE}, 254},
                          {{0xFF}, 256}};   // the last: the track ends inside the wait
    for (const Case& c : cases) {
        RayTrack t(100, 0);
        t.raw({127}).raw(c.wait);
        RayFile file;
        file.tracks = {t};
        ASSERT_TRUE(load(file));
        ray_command(ctx, 0);
        EXPECT_EQ(tracks().pending_delta[0], c.value);
        EXPECT_EQ(tracks().ray_delta_sum[0], c.value);
        EXPECT_EQ(tracks().remaining[0], 0u);
        EXPECT_EQ(tracks().total_remaining, 0u);
    }
    // Rests and ties add to what is pending.
    RayTrack t(100, 0);
    t.rest(300).tie(5);
    RayFile file;
    file.tracks = {t};
    ASSERT_TRUE(load(file));
    ray_command(ctx, 0);
    ray_command(ctx, 0);
    EXPECT_EQ(tracks().pending_delta[0], 305u);
    EXPECT_EQ(tracks().ray_delta_sum[0], 305u);
}

// Every command byte that yields no wait: its length, and the track's next
// command (here an end) follows at the same moment.
TEST_F(RaySong, CommandsWithoutWaitConsumeTheirBytes) {
    struct Case {
        std::vector<uint8_t> command;
    };
    std::vector<Case> cases = {{{131, 1}},       {{136, 1}},       {{139, 1}},    {{142, 1}},
                               {{133, 4}},       {{134, 4}},       {{135, 4}},    {{137, 4}},
                               {{143, 4}},       {{140, 1, 2, 3}}, {{141, 1, 2, 0, 9}},
                               {{141, 1, 2, 2, 5, 6, 7, 8, 9}}};
    for (int c = 97; c <= 126; ++c) cases.push_back({{static_cast<uint8_t>(c), 0x2A}});
    for (int c = 129; c <= 132; c += 3) cases.push_back({{static_cast<uint8_t>(c), 0x2A}});
    cases.push_back({{130, 0x2A}});
    for (int c = 144; c <= 254; ++c) cases.push_back({{static_cast<uint8_t>(c), 0x2A}});

    for (const Case& c : cases) {
        RayTrack t(100, 0);
        t.raw(c.command).end();
        RayFile file;
        file.tracks = {t};
        ASSERT_TRUE(load(file, false));
        heard();
        ray_command(ctx, 0);
        EXPECT_EQ(tracks().remaining[0], 1u) << int(c.command[0]);
        EXPECT_EQ(tracks().pending_delta[0], 0u) << int(c.command[0]);
        EXPECT_EQ(tracks().ray_delta_sum[0], 0u);
        ray_command(ctx, 0);
        EXPECT_EQ(tracks().remaining[0], 0u);
        EXPECT_EQ(tracks().cursor[0], kNoCursor);
    }
}

TEST_F(RaySong, SettingCommands) {
    struct Case {
        std::vector<uint8_t> command;
        uint16_t pitch_bend;
        uint8_t pan, program, volume;
    };
    const Case cases[] = {
        {{137, 0xFF}, 8092, 64, 0, 100},     // detune -1
        {{137, 81}, 16292, 64, 0, 100},      // detune 81
        {{137, 0}, 8192, 64, 0, 100},
        {{137, 0x80}, 60928, 64, 0, 100},    // detune -128 wraps in 16 bits
        {{143, 255}, 8192, 127, 0, 100},
        {{143, 1}, 8192, 0, 0, 100},
        {{133, 200}, 8192, 64, 200, 100},
        {{134, 3}, 8192, 64, 3, 100},
        {{135, 0}, 8192, 64, 0, 0},
    };
    for (const Case& c : cases) {
        RayTrack t(100, 0);
        t.raw(c.command);
        RayFile file;
        file.tracks = {t};
        ASSERT_TRUE(load(file));
        ray_command(ctx, 0);
        EXPECT_EQ(channel(0).pitch_bend, c.pitch_bend) << int(c.command[1]);
        EXPECT_EQ(channel(0).pan, c.pan);
        EXPECT_EQ(channel(0).program, c.program);
        EXPECT_EQ(ctx.ray.track_volume[0], c.volume);
    }
}

// The undefined and register-write messages appear in both passes.
TEST_F(RaySong, UndefinedAndYCommandMessages) {
    RayTrack t(100, 0);
    t.raw({97, 0x2A, 132, 0x00, 254, 0xFF, 129, 0x07, 130, 0xA0, 126});   // the last lacks its byte
    RayFile file;
    file.tracks = {t};
    for (bool rendering : {true, false}) {
        ASSERT_TRUE(load(file, false));
        ctx.rendering = rendering;
        heard();
        while (tracks().remaining[0] != 0) ray_command(ctx, 0);
        EXPECT_EQ(heard(),
                  "未解析のコマンド 61, 2A\n"
                  "未解析のコマンド 84, 00\n"
                  "未解析のコマンド FE, FF\n"
                  "Yコマンド(レジスタ直接制御) 81, 7\n"
                  "Yコマンド(レジスタ直接制御) 82, A0\n"
                  "未解析のコマンド 7E, 00\n")
            << rendering;
    }
}

// An end command before the track's last byte ends the track there and
// takes its remaining bytes out of the song's count.
TEST_F(RaySong, EndCommandEndsTheTrackWithItsTrailingBytes) {
    RayTrack a(100, 0), b(100, 0);
    a.end().raw({1, 2, 3, 4, 5});
    b.rest(4);
    RayFile file;
    file.tracks = {a, b};
    ASSERT_TRUE(load(file));
    EXPECT_EQ(tracks().total_remaining, 6u + 2u);
    ray_command(ctx, 0);
    EXPECT_EQ(tracks().remaining[0], 0u);
    EXPECT_EQ(tracks().cursor[0], kNoCursor);
    EXPECT_EQ(tracks().total_remaining, 2u);
    EXPECT_EQ(tracks().pending_delta[0], 0u);
    ray_command(ctx, 0);   // a used-up track does nothing
    EXPECT_EQ(tracks().total_remaining, 2u);
}

// Note 60 sounds 72 on an FM track and 84 on an SSG track; the key off
// releases that same note.
TEST_F(RaySong, NoteTranspositionAndKeyOff) {
    RayTrack f(100, 0), s(15, 0, true);
    f.note(60, 30).key_off(5);
    s.note(60, 30).key_off(5);
    RayFile file;
    file.tracks = {f, s};
    ASSERT_TRUE(load(file));

    ray_command(ctx, 0);
    EXPECT_EQ(ctx.ray.last_note[0], 72);
    EXPECT_EQ(tracks().pending_delta[0], 30u);
    EXPECT_EQ(tracks().ray_delta_sum[0], 30u);
    EXPECT_EQ(fm->fm_voices[0].tag, 72);
    EXPECT_EQ(fm->fm_voices[0].voice_status & kStatusKeyOffBits, 0);
    EXPECT_EQ(fm->fm_active, 1);

    ray_command(ctx, 1);
    EXPECT_EQ(ctx.ray.last_note[1], 84);
    EXPECT_EQ(fm->ssg_voices[0].tag, 256 + 84);
    EXPECT_EQ(fm->ssg_voices[0].velocity, 15);
    EXPECT_EQ(fm->ssg_active, 1);

    ray_command(ctx, 0);
    EXPECT_EQ(fm->fm_voices[0].voice_status & kStatusKeyOff, kStatusKeyOff);   // released
    EXPECT_EQ(tracks().pending_delta[0], 5u);
    EXPECT_EQ(tracks().ray_delta_sum[0], 35u);
    ray_command(ctx, 1);
    EXPECT_EQ(fm->ssg_voices[0].tag, 0);
    EXPECT_EQ(fm->ssg_active, 0);
}

// Voice numbers 254 and 255 have no bank entry; they play the last one.
TEST_F(RaySong, VoiceNumbersBeyondTheBankStillPlay) {
    for (uint8_t v : {253, 254, 255}) {
        RayTrack f(127, v);
        f.note(57, 1);
        RayFile file;
        file.tracks = {f};
        ASSERT_TRUE(load(file));
        ray_command(ctx, 0);
        EXPECT_EQ(fm->fm_voices[0].tag, 69) << int(v);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(fm->fm_voices[0].operators[k].multiple, ray_patch_bank[253].op[k].MUL) << int(v);
            EXPECT_EQ(fm->fm_voices[0].operators[k].decay_rate, ray_patch_bank[253].op[k].DR) << int(v);
        }
    }
}

// ---- Voice records -------------------------------------------------------

RayVoice all_fields_voice(uint8_t number) {
    RayVoice v;
    v.voice_number = number;
    v.algorithm = 7;   // every operator a carrier
    v.feedback = 5;
    for (int k = 0; k < 4; ++k) {
        v.op[k] = RayVoiceOperator{static_cast<uint8_t>(20 + k), static_cast<uint8_t>(10 + k), static_cast<uint8_t>(k),
                                   static_cast<uint8_t>(4 + k),  static_cast<uint8_t>(2 + k),  127,
                                   static_cast<uint8_t>(k),      static_cast<uint8_t>(k + 1),  static_cast<uint8_t>(k + 4),
                                   static_cast<uint8_t>(k & 1)};
    }
    return v;
}

// Carrier levels: 127 with track volume 127 gives TL 0; with 100, 27; a level
// below 27 with 100 gives 127. Modulators take 127 - L whatever the volume.
TEST_F(RaySong, VoiceRecordLevelsAndInvertedFields) {
    struct Case {
        uint8_t algorithm;
        uint8_t level;
        uint8_t volume;
        double tl[4];
    };
    const Case cases[] = {
        {7, 127, 127, {0, 0, 0, 0}},
        {7, 127, 100, {27, 27, 27, 27}},
        {7, 27, 100, {127, 127, 127, 127}},
        {7, 20, 100, {127, 127, 127, 127}},
        {7, 200, 127, {183, 183, 183, 183}},   // 127 - 200 modulo 256
        {0, 100, 100, {27, 27, 27, 54}},       // only operator 3 is a carrier
        {4, 127, 100, {0, 27, 0, 27}},
        {7, 127, 255, {128, 128, 128, 128}},   // L = 255 with the full volume byte: 127 - 255 modulo 256
    };
    for (const Case& c : cases) {
        RayVoice v = all_fields_voice(9);
        v.algorithm = c.algorithm;
        for (auto& op : v.op) op.level = c.level;
        RayFile file;
        file.voices = {v.bytes()};
        file.tracks = {RayTrack(100, 9)};
        ASSERT_TRUE(load(file));
        apply_ray_voice(ctx, 9, 5, c.volume);
        const FmVoice& slot = fm->fm_voices[5];
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(slot.operators[k].total_level_db, -0.75 * c.tl[k])
                << int(c.algorithm) << " " << int(c.level) << " " << int(c.volume) << " op " << k;
        }
    }

    RayFile file;
    file.voices = {all_fields_voice(9).bytes()};
    file.tracks = {RayTrack(100, 9)};
    ASSERT_TRUE(load(file));
    apply_ray_voice(ctx, 9, 5, 127);
    const FmVoice& slot = fm->fm_voices[5];
    EXPECT_EQ(slot.algorithm, 7);
    EXPECT_DOUBLE_EQ(slot.feedback_scale, kPi);
    for (int k = 0; k < 4; ++k) {
        const FmOperator& op = slot.operators[k];
        EXPECT_EQ(op.attack_rate, 20 + k);
        EXPECT_EQ(op.decay_rate, 10 + k);
        EXPECT_EQ(op.sustain_rate, k);
        EXPECT_EQ(op.sustain_level_db, -3.0 * (2 + k));
        EXPECT_EQ(op.key_scale, k);
        EXPECT_EQ(op.multiple, k + 1);
        EXPECT_EQ(op.detune1, k + 4);
        EXPECT_EQ(op.detune2, 0);
        EXPECT_EQ(op.am_enable, k & 1);
    }
}

// PMS and AMS values select only the first three entries: 0-63, 64-126, 127.
// The LFO value picks its rate by (v x 7) >> 14; 18,725 and above take the fastest.
TEST_F(RaySong, VoiceRecordLfoTables) {
    struct Case {
        uint16_t lfo;
        uint8_t pms, ams;
        double hz, cents, db;
    };
    const Case cases[] = {
        {0, 0, 0, 3.98, 0, 0},          {0, 63, 63, 3.98, 0, 0},        {2341, 64, 64, 5.56, 3.4, 1.4},
        {2340, 126, 126, 3.98, 3.4, 1.4}, {18724, 127, 127, 72.2, 6.7, 5.9}, {18725, 128, 128, 72.2, 0, 0},
        {65535, 255, 255, 72.2, 6.7, 5.9}, {7022, 192, 192, 6.37, 3.4, 1.4},
    };
    for (const Case& c : cases) {
        RayVoice v = all_fields_voice(3);
        v.lfo = c.lfo;
        v.pms = c.pms;
        v.ams = c.ams;
        RayFile file;
        file.voices = {v.bytes()};
        file.tracks = {RayTrack(100, 3)};
        ASSERT_TRUE(load(file));
        apply_ray_voice(ctx, 3, 2, 127);
        EXPECT_EQ(fm->lfo_omega, 2 * kPi * c.hz) << c.lfo;
        EXPECT_EQ(fm->fm_voices[2].pm_depth_cents, c.cents) << int(c.pms);
        EXPECT_EQ(fm->fm_voices[2].am_depth_db, c.db) << int(c.ams);
    }
}

// Every record with the voice number is applied in file order; the last
// decides. Other numbers and a record cut by the file's end are not read.
TEST_F(RaySong, VoiceRecordsAppliedInFileOrder) {
    RayVoice first = all_fields_voice(4), other = all_fields_voice(5), last = all_fields_voice(4);
    first.op[0].MUL = 9;
    other.op[0].MUL = 7;
    last.op[0].MUL = 3;
    last.lfo = 2341;
    RayFile file;
    file.voices = {first.bytes(), other.bytes(), last.bytes()};
    ASSERT_TRUE(load(file));
    apply_ray_voice(ctx, 4, 0, 127);
    EXPECT_EQ(fm->fm_voices[0].operators[0].multiple, 3);
    EXPECT_EQ(fm->lfo_omega, 2 * kPi * 5.56);

    // The third record loses its last byte to the file's end: two records remain.
    std::vector<uint8_t> data = file.bytes();
    data.pop_back();
    ASSERT_TRUE(load_bytes(data));
    EXPECT_EQ(ctx.ray.voice_area_size, 52u * 3 - 1);
    apply_ray_voice(ctx, 4, 0, 127);
    EXPECT_EQ(fm->fm_voices[0].operators[0].multiple, 9);
}

// A note on an FM track loads the song's record over the bank patch.
TEST_F(RaySong, NoteOnLoadsTheSongsVoiceRecord) {
    RayVoice v = all_fields_voice(12);
    v.op[3].level = 110;
    RayFile file;
    file.voices = {v.bytes()};
    RayTrack t(120, 12);
    t.note(57, 10);
    file.tracks = {t};
    ASSERT_TRUE(load(file));
    ray_command(ctx, 0);
    const FmVoice& slot = fm->fm_voices[0];
    EXPECT_EQ(slot.tag, 69);
    EXPECT_EQ(slot.algorithm, 7);
    EXPECT_EQ(slot.operators[0].attack_rate, 20);
    EXPECT_EQ(slot.operators[3].total_level_db, -0.75 * (127 - (110 + 120 - 127)));
}

// ---- SSG envelope records ------------------------------------------------

TEST_F(RaySong, EnvelopeRecordSearch) {
    RayFile file;
    file.envelopes = {ray_envelope(3, 1, 5, 0, 0, {{2, 1}, {-1, 1}}), ray_envelope(16, 0, 0, 0, 0, {}),
                      ray_envelope(7, 2, 9, 12, 100, {{0, 0}}, 16)};
    const uint32_t area = 63;
    struct Case {
        uint8_t voice;
        uint32_t record_offset;   // in the area, or ~0 for the default
        uint8_t mixer;
    };
    const Case cases[] = {{3, 1, 2}, {16, 12, 1}, {7, 19, 3}, {4, ~0u, 1}, {17, ~0u, 1}};
    for (const Case& c : cases) {
        RayTrack t(15, c.voice, true);
        t.note(45, 1);
        file.tracks = {t};
        ASSERT_TRUE(load(file));
        ray_command(ctx, 0);
        const SsgVoice& v = fm->ssg_voices[0];
        ASSERT_EQ(v.tag, 69) << int(c.voice);
        EXPECT_EQ(v.mixer, c.mixer) << int(c.voice);
        if (c.record_offset != ~0u) {
            EXPECT_EQ(v.sw_step.position(), area + c.record_offset + 5) << int(c.voice);
            EXPECT_EQ(v.sw_step.end(), area + ctx.ray.envelope_area_size) << int(c.voice);
        } else {
            EXPECT_EQ(v.sw_step.left(), 1u) << int(c.voice);   // the default record's terminator
            EXPECT_EQ(v.sw_step.peek(), 17);
        }
    }
}

// The search, as the format states it, for one voice number: the offset of
// the record's voice number in the area, or -1.
int reference_envelope_search(const std::vector<uint8_t>& area, uint8_t voice) {
    const size_t size = area.size();
    size_t pos = 0;
    while (pos < size) {
        if (area[pos] == voice) return static_cast<int>(pos);
        pos += 6;
        while (pos < size && area[pos] != 16 && area[pos] != 17) pos += 2;
        pos += 1;
    }
    return -1;
}

// Every voice number finds the record the search rule finds, over areas of
// small bytes (many 16s and 17s, voice numbers inside steps, unterminated
// ends; fixed seed).
TEST_F(RaySong, EnvelopeLookUpFollowsTheSearchForEveryVoiceNumber) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 8; ++trial) {
        std::vector<uint8_t> area(1 + random() % 300);
        for (uint8_t& b : area) b = static_cast<uint8_t>(random() % 3 == 0 ? 16 + random() % 2 : random() % 24);
        RayTrack t(15, 0, true);
        for (int v = 0; v < 256; ++v) t.voice(static_cast<uint8_t>(v)).note(45, 0);
        RayFile file;
        file.envelopes = {area};
        file.tracks = {t};
        ASSERT_TRUE(load(file));
        const uint32_t area_start = ctx.ray.envelope_area_pos;
        for (int v = 0; v < 256; ++v) {
            ray_command(ctx, 0);   // the voice number
            ray_command(ctx, 0);   // the note
            const SsgVoice& voice = fm->ssg_voices[0];
            ASSERT_NE(voice.tag, 0);
            const int expected = reference_envelope_search(area, static_cast<uint8_t>(v));
            if (expected < 0) {
                EXPECT_EQ(voice.sw_step.end(), 6u) << trial << " " << v;   // the default record
            } else {
                EXPECT_EQ(voice.sw_step.end(), area_start + area.size()) << trial << " " << v;
                EXPECT_EQ(voice.sw_step.position(), std::min<size_t>(area_start + expected + 6, area_start + area.size()))
                    << trial << " " << v;
            }
        }
    }
}

// A record without a terminator ends the search at the area's end (the 2
// after it is read as one of its steps); its steps stop there too. A voice
// number that is the area's last byte gives a record of no bytes.
TEST_F(RaySong, EnvelopeAreaWithoutTerminator) {
    struct Case {
        std::vector<uint8_t> area;
        uint8_t voice;
        bool found;
        uint8_t level;   // after 3,000 frames
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 0, 0, 0xFE, 1, 0xFE, 1, 2}, 2, false, 15},
        {{1, 0, 0, 0, 0, 0, 0xFE, 1, 0xFE, 1, 2}, 9, false, 15},
        {{1, 0, 0, 0, 0, 0, 0xFE, 1, 0xFE, 1, 2}, 1, true, 11},
        {{1, 0, 0, 0, 0, 0, 17, 2}, 2, true, 15},
    };
    for (const Case& c : cases) {
        RayTrack t(15, c.voice, true);
        t.note(45, 1);
        RayFile file;
        file.envelopes = {c.area};
        file.tracks = {t};
        ASSERT_TRUE(load(file));
        ray_command(ctx, 0);
        const SsgVoice& v = fm->ssg_voices[0];
        ASSERT_EQ(v.tag, 69);
        EXPECT_EQ(v.sw_step.end() == 63 + c.area.size(), c.found) << int(c.voice);
        for (int i = 0; i < 3000; ++i) render_ssg_frame(*fm, *table);
        EXPECT_EQ(v.sw_level, c.level) << int(c.voice);
        EXPECT_EQ(v.mixer, 1);
    }
}

// ---- Files cut short -----------------------------------------------------

// Header fields past the file's end read as 0; tracks and areas are cut at it.
TEST_F(RaySong, FilesCutShort) {
    for (uint32_t size : {3u, 4u, 6u, 12u, 40u, 62u, 63u}) {
        RayFile file;
        file.voices = {all_fields_voice(0).bytes()};
        RayTrack t(100, 0);
        t.note(40, 2).end();
        file.tracks = {t};
        std::vector<uint8_t> data = file.bytes();
        data.resize(size);
        ASSERT_TRUE(load_bytes(data)) << size;
        for (int i = 0; i < tracks().track_count; ++i)
            EXPECT_LE(static_cast<uint64_t>(tracks().cursor[i]) + tracks().remaining[i], size) << size;
        EXPECT_EQ(tracks().total_remaining, 0u) << size;
        EXPECT_LE(ctx.ray.voice_area_pos + ctx.ray.voice_area_size, std::max(size, 63u));
    }

    // Areas declared longer than the file are cut at its end, and the tracks
    // behind them have no bytes.
    RayFile areas;
    areas.envelopes = {ray_envelope(1, 0, 0, 0, 0, {})};
    areas.declared_envelope_size = 500;
    areas.declared_voice_size = 60;
    areas.tracks = {RayTrack(100, 0)};
    areas.declared_lengths = {30};
    ASSERT_TRUE(load(areas));
    EXPECT_EQ(ctx.ray.voice_area_size, 17u);   // 7 + 10 bytes follow offset 63
    EXPECT_EQ(ctx.ray.envelope_area_size, 0u);   // starts at 123, beyond the end
    EXPECT_EQ(tracks().remaining[0], 0u);
    EXPECT_LE(tracks().cursor[0], bytes.size());
    apply_ray_voice(ctx, 0, 0, 127);   // no whole record: nothing is read

    // A track declared longer than the file keeps the bytes that are there.
    RayTrack t(100, 0);
    t.note(40, 2).note(41, 0xFF);   // the last wait's continuation is missing
    RayFile file;
    file.tracks = {t};
    file.declared_lengths = {200};
    ASSERT_TRUE(load(file));
    EXPECT_EQ(tracks().remaining[0], 4u);
    run_to_wait(0);
    EXPECT_EQ(tracks().pending_delta[0], 2u);
    run_to_wait(0);
    EXPECT_EQ(tracks().pending_delta[0], 256u);
    EXPECT_EQ(tracks().total_remaining, 0u);
}

}  // namespace
