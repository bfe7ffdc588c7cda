// FM key on and key off, the slot pool, the operator set-up and the
// pitch-bend retune.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/settings.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"

namespace {

struct Fixture {
    std::unique_ptr<FmApu> fm = std::make_unique<FmApu>();
    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
    explicit Fixture(uint32_t rate = 44100) {
        prepare_fm_apu(*fm, rate);
        reset_channels(*table, rate, ChannelSetup{SynthKind::Fm});
    }
    std::optional<uint8_t> note(uint8_t channel, uint8_t note, uint8_t velocity, const FmPatch& patch,
                                uint8_t linear_velocity = 1) {
        return fm_note(*fm, nullptr, channel, *table, linear_velocity, &patch, note, velocity);
    }
    FmVoice& slot(int s) { return fm->fm_voices[s]; }
};

const FmPatch& piano = fm_melodic_bank[0];   // algorithm 4: carriers 1 and 3
const uint8_t kPianoCarriers = carrier_bit(1) | carrier_bit(3);
const uint8_t kPianoReleased = kPianoCarriers | kStatusKeyOff;

// A patch whose four operators are all the same, for set-up checks.
FmPatch uniform_patch(uint8_t algorithm, uint8_t feedback, FmPatchOperator op) {
    return FmPatch{algorithm, feedback, {op, op, op, op}};
}

int key_code(const FmVoice& v) { return 4 * v.block + v.key_note_bits; }

}  // namespace

TEST(FmNote, BlockKeyNoteBitsAndKeyCode) {
    struct Case {
        uint8_t note;
        int block, key_note_bits, key_code;
    };
    // 69: F 1038 (bits 10..7 = 1000), 60: F 1234 (1001); the rest follow the
    // same F-number rule inside the block, with the block limited to 0-7.
    const Case cases[] = {{69, 4, 2, 18}, {60, 3, 3, 15}, {13, 0, 0, 0}, {24, 0, 3, 3},
                          {108, 7, 3, 31}, {0, 0, 0, 0}, {12, 0, 3, 3}, {127, 7, 1, 29}};
    for (const Case& c : cases) {
        Fixture f;
        ASSERT_EQ(f.note(0, c.note, 100, piano), 0);
        EXPECT_EQ(f.slot(0).block, c.block) << int(c.note);
        EXPECT_EQ(f.slot(0).key_note_bits, c.key_note_bits) << int(c.note);
        EXPECT_EQ(key_code(f.slot(0)), c.key_code) << int(c.note);
    }
    Fixture f;
    f.note(3, 69, 100, piano);
    EXPECT_EQ(f.slot(0).frequency, 440.0);
    EXPECT_EQ(f.slot(0).tag, 3 * 256 + 69);
    EXPECT_EQ(f.slot(0).output_velocity, 100);
    EXPECT_EQ(f.slot(0).voice_status, kPianoCarriers);
}

TEST(FmNote, VelocityIsTakenModulo128) {
    Fixture f;
    f.note(0, 60, 100, piano);
    f.slot(0).sample_clock = 1234;
    EXPECT_FALSE(f.note(0, 60, 128, piano).has_value());   // 128 & 0x7F = 0: key off
    EXPECT_EQ(f.slot(0).voice_status, kPianoReleased);
    EXPECT_EQ(f.slot(0).release_start, 1234u);
    ASSERT_EQ(f.note(0, 61, 129, piano), 1);               // 129 plays as 1
    EXPECT_EQ(f.slot(1).output_velocity, 1);
    EXPECT_EQ(f.note(0, 60 + 128, 200, piano), 2);         // note 188 plays as 60
    EXPECT_EQ(f.slot(2).tag, 60);
}

TEST(FmNote, SameNoteTwiceTakesTwoSlotsAndReleasesInSlotOrder) {
    Fixture f;
    EXPECT_EQ(f.note(2, 64, 90, piano), 0);
    EXPECT_EQ(f.note(2, 64, 90, piano), 1);
    EXPECT_EQ(f.fm->fm_active, 2);
    f.slot(0).sample_clock = 10;
    f.slot(1).sample_clock = 20;
    f.note(2, 64, 0, piano);
    EXPECT_EQ(f.slot(0).voice_status & kStatusKeyOffBits, kStatusKeyOff);
    EXPECT_EQ(f.slot(1).voice_status & kStatusKeyOffBits, 0);
    EXPECT_EQ(f.slot(0).release_start, 10u);
    f.note(2, 64, 0, piano);
    EXPECT_EQ(f.slot(1).voice_status & kStatusKeyOffBits, kStatusKeyOff);
    EXPECT_EQ(f.slot(1).release_start, 20u);
    // A third key off finds no unreleased slot and changes nothing; slots stay busy.
    f.note(2, 64, 0, piano);
    EXPECT_EQ(f.slot(0).release_start, 10u);
    EXPECT_EQ(f.fm->fm_active, 2);
    EXPECT_NE(f.slot(0).tag, 0);
}

TEST(FmNote, FullPoolDropsTheNote) {
    Fixture f;
    for (int i = 0; i < kFmSlots; ++i) ASSERT_EQ(f.note(static_cast<uint8_t>(i % 16), 60, 100, piano), i);
    EXPECT_EQ(f.fm->fm_active, kFmSlots);
    EXPECT_EQ(f.fm->fm_peak, kFmSlots);
    EXPECT_FALSE(f.note(0, 61, 100, piano).has_value());
    EXPECT_EQ(f.fm->fm_active, kFmSlots);
    EXPECT_EQ(f.fm->fm_peak, kFmSlots);
    EXPECT_EQ(f.fm->fm_voices[kFmSlots].tag, 0);   // slots past the pool are never taken
    // A freed slot in the middle is the next one taken.
    f.slot(10).tag = 0;
    f.fm->fm_active = kFmSlots - 1;
    EXPECT_EQ(f.note(5, 70, 100, piano), 10);
    EXPECT_EQ(f.fm->fm_peak, kFmSlots);
}

// A RAY-style channel (polyphonic 0): the new note takes a second slot, the
// old one is keyed off with a 1 ms carrier release, modulators keep theirs.
TEST(FmNote, SingleVoiceRuleCutsTheChannelsCarriers) {
    Fixture f;
    f.table->channels[1].polyphonic = 0;
    const uint32_t modulator_release = [&] {
        f.note(1, 60, 100, piano);
        return f.slot(0).operators[0].release_samples;
    }();
    ASSERT_NE(modulator_release, 44u);
    f.note(7, 40, 100, piano);   // another channel's voice, untouched
    f.slot(0).sample_clock = 500;

    EXPECT_EQ(f.note(1, 62, 100, piano), 2);
    EXPECT_EQ(f.slot(0).voice_status, kPianoReleased);
    EXPECT_EQ(f.slot(0).release_start, 500u);
    EXPECT_EQ(f.slot(0).operators[1].release_samples, 44u);
    EXPECT_EQ(f.slot(0).operators[3].release_samples, 44u);
    EXPECT_EQ(f.slot(0).operators[0].release_samples, modulator_release);
    EXPECT_EQ(f.slot(0).operators[2].release_samples, modulator_release);
    EXPECT_EQ(f.slot(1).operators[1].release_samples, modulator_release);
    EXPECT_EQ(f.slot(1).voice_status, kPianoCarriers);

    // A third note: slot 0, already releasing, keeps its key off; slot 2 is
    // the one keyed off now, and both have their carriers cut.
    f.slot(0).operators[1].release_samples = 9999;
    f.slot(2).sample_clock = 70;
    EXPECT_EQ(f.note(1, 64, 100, piano), 3);
    EXPECT_EQ(f.slot(0).release_start, 500u);
    EXPECT_EQ(f.slot(0).operators[1].release_samples, 44u);
    EXPECT_EQ(f.slot(2).voice_status, kPianoReleased);
    EXPECT_EQ(f.slot(2).release_start, 70u);
    EXPECT_EQ(f.slot(3).voice_status, kPianoCarriers);
    EXPECT_EQ(f.fm->fm_active, 4);
}

TEST(FmNote, AlgorithmSetsCarrierBitsAndFeedbackScale) {
    Fixture f;
    f.note(0, 60, 100, piano);
    struct Case {
        uint8_t algorithm;
        uint8_t carriers;
    };
    const uint8_t op3 = carrier_bit(3);
    const uint8_t ops13 = carrier_bit(1) | carrier_bit(3);
    const uint8_t ops123 = carrier_bit(1) | carrier_bit(2) | carrier_bit(3);
    const uint8_t all = kStatusCarrierBits;
    for (const Case c : {Case{0, op3}, Case{1, op3}, Case{2, op3}, Case{3, op3}, Case{4, ops13}, Case{5, ops123},
                         Case{6, ops123}, Case{7, all}, Case{9, op3}, Case{255, op3}}) {
        f.slot(0).voice_status = kStatusKeyOffBits;   // the whole byte is overwritten
        fm_set_algorithm(*f.fm, nullptr, 0, c.algorithm, 0);
        EXPECT_EQ(f.slot(0).voice_status, c.carriers) << int(c.algorithm);
        EXPECT_EQ(f.slot(0).algorithm, c.algorithm);
    }
    const double scales[10] = {0, kPi / 16, kPi / 8, kPi / 4, kPi / 2, kPi, 2 * kPi, 4 * kPi, 0, 0};
    for (uint8_t fb = 0; fb < 10; ++fb) {
        fm_set_algorithm(*f.fm, nullptr, 0, 0, fb);
        EXPECT_EQ(f.slot(0).feedback_scale, scales[fb]) << int(fb);
    }
}

TEST(FmNote, OperatorLevelsAndLimits) {
    Fixture f;
    f.note(0, 60, 100, piano);
    struct Case {
        uint8_t AR, SL, TL;
        int attack_rate;
        double sustain_db, total_db;
    };
    const Case cases[] = {{40, 14, 0, 31, -42, 0},  {31, 15, 1, 31, -93, -0.75}, {0, 20, 127, 0, -93, -95.25},
                          {5, 0, 40, 5, 0, -30}, {255, 1, 89, 31, -3, -66.75}};
    for (const Case& c : cases) {
        fm_setup_operator(*f.fm, nullptr, 0, 2, FmPatchOperator{c.AR, 0, 0, 0, c.SL, c.TL, 0, 0, 0, 0, 7});
        const FmOperator& op = f.slot(0).operators[2];
        EXPECT_EQ(op.attack_rate, c.attack_rate);
        EXPECT_EQ(op.sustain_level_db, c.sustain_db);
        EXPECT_EQ(op.total_level_db, c.total_db);
        EXPECT_EQ(op.am_enable, 1);
        EXPECT_EQ(op.envelope_state, EnvelopeState::Attack);
    }
}

// With linear_velocity 0 the carriers' TL rises by 127 - v in 8-bit
// arithmetic and is then limited to 127; modulators keep the patch TL.
TEST(FmNote, RayVelocityAttenuatesCarriers) {
    struct Case {
        uint8_t tl, velocity;
        double carrier_db;
    };
    const Case cases[] = {{100, 1, -95.25}, {0, 127, 0}, {10, 100, -0.75 * 37}, {130, 1, 0}, {200, 1, -52.5}};
    for (const Case& c : cases) {
        Fixture f;
        FmPatchOperator op{31, 0, 0, 8, 0, c.tl, 0, 1, 0, 0, 0};
        const FmPatch patch = uniform_patch(4, 0, op);
        f.note(0, 60, c.velocity, patch, 0);
        const FmVoice& v = f.slot(0);
        EXPECT_EQ(v.output_velocity, 127);
        EXPECT_EQ(v.operators[1].total_level_db, c.carrier_db) << int(c.tl) << " " << int(c.velocity);
        EXPECT_EQ(v.operators[3].total_level_db, c.carrier_db);
        EXPECT_EQ(v.operators[0].total_level_db, -0.75 * std::min<int>(c.tl, 127));
    }
    Fixture f;   // linear_velocity 1 leaves TL alone and scales the output instead
    f.note(0, 60, 1, uniform_patch(4, 0, FmPatchOperator{31, 0, 0, 8, 0, 100, 0, 1, 0, 0, 0}), 1);
    EXPECT_EQ(f.slot(0).operators[1].total_level_db, -75.0);
    EXPECT_EQ(f.slot(0).output_velocity, 1);
}

TEST(FmNote, SegmentLengthsAt44100) {
    Fixture f;
    FmVoice& v = f.slot(0);
    v.block = 0;
    v.key_note_bits = 0;   // key code 0: no rate key scaling
    fm_setup_operator(*f.fm, nullptr, 0, 0, FmPatchOperator{31, 16, 16, 8, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(v.operators[0].attack_samples, 5u);      // r 62
    EXPECT_EQ(v.operators[0].decay_samples, 13425u);   // r 32
    EXPECT_EQ(v.operators[0].sustain_samples, 13425u);
    EXPECT_EQ(v.operators[0].release_samples, 9493u);  // r 34
    v.key_note_bits = 1;
    fm_setup_operator(*f.fm, nullptr, 0, 0, FmPatchOperator{31, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0});
    EXPECT_EQ(v.operators[0].attack_samples, 4u);      // r 63
    v.block = 7;
    v.key_note_bits = 3;
    fm_setup_operator(*f.fm, nullptr, 0, 0, FmPatchOperator{31, 31, 31, 15, 0, 0, 3, 1, 0, 0, 0});
    EXPECT_EQ(v.operators[0].attack_samples, 4u);      // every rate limited to 63
    EXPECT_EQ(v.operators[0].decay_samples, 62u);      // 1.414 ms
    EXPECT_EQ(v.operators[0].release_samples, 62u);
    // The single-voice rule's 1 ms.
    f.table->channels[0].polyphonic = 0;
    f.note(0, 60, 100, piano);
    f.note(0, 62, 100, piano);
    EXPECT_EQ(f.slot(0).operators[1].release_samples, 44u);
}

// Rate key scaling adds key code >> (3 - KS) to the effective rate: each KS
// setting at key code 18 equals an unscaled rate at key code 0.
TEST(FmNote, RateKeyScaling) {
    struct Case {
        uint8_t KS, block, bits, AR;   // scaled
        uint8_t ref_block, ref_bits, ref_AR, ref_KS;
    };
    // Key code 18 gives rks 2, 4, 9, 18 for KS 0-3.
    const Case cases[] = {{0, 4, 2, 10, 0, 0, 11, 0},
                          {1, 4, 2, 10, 0, 0, 12, 0},
                          {2, 4, 2, 10, 0, 1, 14, 3},
                          {3, 4, 2, 10, 0, 0, 19, 0},
                          {7, 4, 2, 10, 0, 0, 19, 0}};   // only KS & 3 counts
    for (const Case& c : cases) {
        Fixture f;
        FmVoice& v = f.slot(0);
        v.block = c.block;
        v.key_note_bits = c.bits;
        fm_setup_operator(*f.fm, nullptr, 0, 0, FmPatchOperator{c.AR, c.AR, c.AR, 2, 0, 0, c.KS, 1, 0, 0, 0});
        const FmOperator scaled = v.operators[0];
        v.block = c.ref_block;
        v.key_note_bits = c.ref_bits;
        fm_setup_operator(*f.fm, nullptr, 0, 0, FmPatchOperator{c.ref_AR, c.ref_AR, c.ref_AR, 2, 0, 0, c.ref_KS, 1, 0, 0, 0});
        EXPECT_EQ(scaled.attack_samples, v.operators[0].attack_samples) << int(c.KS);
        EXPECT_EQ(scaled.decay_samples, v.operators[0].decay_samples) << int(c.KS);
        EXPECT_EQ(scaled.sustain_samples, v.operators[0].sustain_samples) << int(c.KS);
    }
}

// The retune keeps the phase continuous: offset = trunc(elapsed * old / new - clock).
TEST(FmNote, RetuneKeepsPhaseContinuous) {
    Fixture f;
    f.note(0, 69, 100, piano);
    f.note(1, 69, 100, piano);
    f.slot(0).sample_clock = 1000;
    f.slot(1).sample_clock = 1000;
    f.table->channels[0].pitch_bend = 16383;   // 2 semitones * 8191/8192 up
    fm_retune_channel(*f.fm, nullptr, *f.table, 0);
    const double up = bent_note_frequency(f.table->channels[0], 69);
    EXPECT_EQ(f.slot(0).frequency, up);
    EXPECT_EQ(f.slot(0).phase_offset, static_cast<int32_t>(1000 * 440.0 / up - 1000));
    EXPECT_EQ(f.slot(0).phase_offset, -109);   // 1000 * 440 / 493.86 = 890.9
    EXPECT_EQ(f.slot(1).frequency, 440.0);       // other channel untouched
    EXPECT_EQ(f.slot(1).phase_offset, 0);

    f.slot(0).sample_clock = 3000;
    f.table->channels[0].pitch_bend = 8192;
    fm_retune_channel(*f.fm, nullptr, *f.table, 0);
    EXPECT_EQ(f.slot(0).frequency, 440.0);     // back at the exact note frequency
    // (3000 - 109) * 493.86 / 440 - 3000 = 244.9
    EXPECT_EQ(f.slot(0).phase_offset, 244);
}
