// MIDI channel messages, the system exclusive resets and the note dispatch
// with its drum maps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/settings.h"
#include "midi/channel_messages.h"
#include "channel/channel_table.h"
#include "midi/dispatch.h"
#include "midi/system_events.h"
#include "channel/mix.h"
#include "nes/nes_apu.h"
#include "opna/fm_apu.h"
#include "opna/fm_banks.h"

namespace {

// One channel table, one NES chip and one FM chip are set up together and driven by three routes:
// send() passes raw channel messages, event() passes system exclusive or meta bytes, and note()
// goes straight to the dispatcher. The tests then read the table's fields and the voices' state,
// so no audio is rendered here.
class ChannelMessageTest : public ::testing::Test {
protected:
    // Gives the plain defaults to a test that changes no settings. A test that assigns `settings`
    // or `default_synth` in its body does so after this has run and must call start() again.
    void SetUp() override { start(); }

    // May be called again within a test, as the table loops do, to bring the same three objects
    // back to a known state. Pointers and references into them stay valid, since nothing is
    // reallocated.
    void start() {
        // The rate of 44100 is what the period numbers below rest on: note 69 at 440 Hz gives
        // 44100 / 440 = 100.2, expected as 100.
        reset_channels(*table, 44100, ChannelSetup{default_synth, settings.DRUM_PART, settings.TRIANGLE_PART});
        prepare_nes_apu(*nes, 44100, settings.PSG_VOICES, settings.NES_NOISES);
        prepare_fm_apu(*fm, 44100);
    }

    // One channel message: status byte, then its data bytes.
    uint32_t send(std::initializer_list<uint8_t> message) {
        // The handler gets a bare pointer to the data bytes and no length, so a message must hold
        // the status byte and as many data bytes as that status consumes. The return value is that
        // number of data bytes, without the status.
        const std::vector<uint8_t> bytes(message);
        return handle_channel_message(*table, *nes, *fm, nullptr, bytes[0], bytes.data() + 1);
    }
    void control(uint8_t channel, uint8_t controller, uint8_t value) {
        // The channel is ORed in without a mask, so it has to be 0..15; a larger number could turn
        // the message into another status.
        send({static_cast<uint8_t>(0xB0 | channel), controller, value});
    }
    // A system exclusive or meta event in file form, from its status byte.
    void event(const std::vector<uint8_t>& bytes) {
        interpret_system_event(*table, ByteCursor::over(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    std::optional<uint8_t> note(uint8_t channel, uint8_t key, uint8_t velocity, const FmPatch* patch = nullptr) {
        // Goes round the message parser, so a test can pass its own patch and channel numbers that
        // no status byte can hold, such as 16. The tests leave the patch null for NES notes and
        // for note offs.
        return dispatch_note({.channel = channel, .note = key, .velocity = velocity, .linear_velocity = 1, .fm_patch = patch},
                             *table, *nes, *fm, nullptr);
    }

    // Held on the heap because each channel carries two parameter tables indexed up to [127][127].
    // The snapshots that tests compare with memcmp are made on the heap too.
    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
    std::unique_ptr<NesApu> nes = std::make_unique<NesApu>();
    std::unique_ptr<FmApu> fm = std::make_unique<FmApu>();
    // What start() sets the channels and voices up with.
    RunSettings settings;
    // Copied into the table's setup by start(); assigning it alone does not change a table that is
    // already set up.
    SynthKind default_synth = SynthKind::NesPulse;
};

// The parts of an FM voice that its patch decides.
void expect_same_patch(const FmVoice& a, const FmVoice& b) {
    // Pitch, tag and velocity are left out, so a voice started through a message can be compared
    // with a reference voice started by calling fm_note() directly.
    EXPECT_EQ(a.algorithm, b.algorithm);
    EXPECT_EQ(a.feedback_scale, b.feedback_scale);
    // The whole status word is compared, key-off bit included, so both voices must be at the same
    // stage: compare them before either gets its note off.
    EXPECT_EQ(a.voice_status, b.voice_status);
    for (int k = 0; k < 4; ++k) {
        const FmOperator& x = a.operators[k];
        const FmOperator& y = b.operators[k];
        EXPECT_EQ(x.attack_samples, y.attack_samples) << "operator " << k;
        EXPECT_EQ(x.decay_samples, y.decay_samples) << "operator " << k;
        EXPECT_EQ(x.sustain_samples, y.sustain_samples) << "operator " << k;
        EXPECT_EQ(x.release_samples, y.release_samples) << "operator " << k;
        EXPECT_EQ(x.sustain_level_db, y.sustain_level_db) << "operator " << k;
        EXPECT_EQ(x.total_level_db, y.total_level_db) << "operator " << k;
        EXPECT_EQ(x.multiple, y.multiple) << "operator " << k;
        EXPECT_EQ(x.detune1, y.detune1) << "operator " << k;
        EXPECT_EQ(x.detune2, y.detune2) << "operator " << k;
        EXPECT_EQ(x.am_enable, y.am_enable) << "operator " << k;
    }
}

// ---- channel messages ------------------------------------------------------

TEST_F(ChannelMessageTest, DataBytesConsumedByStatus) {
    // Covers the channel statuses and stops before 0xF0, where system events begin. For example
    // 0xC5 & 0xF0 is 0xC0, a program change with one data byte, while 0x95 takes two. With both
    // data bytes 0 the note ons have velocity 0 and so act as note offs.
    for (int status = 0x80; status <= 0xEF; ++status) {
        const uint8_t data[2] = {0, 0};
        const uint32_t expected = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        EXPECT_EQ(handle_channel_message(*table, *nes, *fm, nullptr, static_cast<uint8_t>(status), data), expected)
            << std::hex << status;
    }
}

TEST_F(ChannelMessageTest, ControllerTable) {
    struct Case {
        uint8_t controller, value;
        // A pointer to member lets one loop check a different field in each row.
        uint8_t ChannelState::*field;
        uint8_t expected;
    };
    // The rows show three treatments of values above 127. Bank, volume and parameter numbers are
    // stored whole (200 stays 200); pan, expression and cutoff keep seven bits (200 & 0x7F = 72).
    // Resonance is raised to at least 64 before the mask, not after it: 0 becomes 64, but 130
    // already exceeds 64 and is then cut to 2.
    const Case cases[] = {
        {0, 200, &ChannelState::bank_msb, 200},      {32, 129, &ChannelState::bank_lsb, 129},
        {7, 200, &ChannelState::volume, 200},        {10, 200, &ChannelState::pan, 72},
        {11, 130, &ChannelState::expression, 2},     {71, 0, &ChannelState::resonance, 64},
        {71, 64, &ChannelState::resonance, 64},      {71, 65, &ChannelState::resonance, 65},
        {71, 127, &ChannelState::resonance, 127},    {71, 200, &ChannelState::resonance, 72},
        {71, 130, &ChannelState::resonance, 2},      {74, 0, &ChannelState::cutoff, 0},
        {74, 200, &ChannelState::cutoff, 72},        {98, 200, &ChannelState::nrpn_lsb, 200},
        {99, 201, &ChannelState::nrpn_msb, 201},     {100, 202, &ChannelState::rpn_lsb, 202},
        {101, 203, &ChannelState::rpn_msb, 203},
    };
    for (const Case& c : cases) {
        // A fresh table per row, so a value left by the row before cannot satisfy this one.
        start();
        control(4, c.controller, c.value);
        EXPECT_EQ(table->channels[4].*c.field, c.expected)
            << "controller " << int{c.controller} << " value " << int{c.value};
        // The two neighbours are compared with each other, so this catches a write that spills to
        // one side of channel 4.
        EXPECT_EQ(table->channels[3].*c.field, table->channels[5].*c.field);   // other channels untouched
    }

    // Controllers outside the table change nothing.
    auto before = std::make_unique<ChannelTable>(*table);
    // The sustain pedal (64), reset all controllers (121) and all notes off (123) are among these.
    // The comparison below covers the channel table, not the voices.
    for (uint8_t controller : {1, 64, 120, 121, 123, 126, 127}) control(4, controller, 99);
    // Key pressure and channel pressure are consumed but stored nowhere in the table.
    send({0xA4, 60, 99});
    send({0xD4, 99});
    EXPECT_EQ(std::memcmp(before.get(), table.get(), sizeof *table), 0);
}

TEST_F(ChannelMessageTest, ResonanceAndCutoffRecomputeTheFilter) {
    for (uint8_t controller : {71, 74}) {
        start();
        ChannelState& s = table->channels[2];
        // Distinct non-zero history values, so that a cleared, kept or swapped one can be told
        // apart below.
        s.filter_x1 = 7;
        s.filter_x2 = 8;
        s.filter_y1 = 9;
        s.filter_y2 = 10;
        control(2, controller, 100);
        // The copy is taken after the controller has been stored. Recomputing it therefore gives
        // the coefficients that belong to the new value, and the original matches only if the
        // handler has already recomputed its own.
        auto expected = std::make_unique<ChannelTable>(*table);
        update_channel_filter(*expected, 2);
        EXPECT_EQ(s.filter_a0, expected->channels[2].filter_a0);
        EXPECT_EQ(s.filter_a1, expected->channels[2].filter_a1);
        // Channel 3 still has the coefficients of the reset. If the value 100 happened to give the
        // same ones, the two checks above would pass without any recomputation.
        EXPECT_TRUE(s.filter_a0 != table->channels[3].filter_a0 || s.filter_a1 != table->channels[3].filter_a1);
        EXPECT_EQ(s.filter_x1, 7);
        EXPECT_EQ(s.filter_x2, 8);
        // The input history survives the change while the output history is cleared.
        EXPECT_EQ(s.filter_y1, 0);
        EXPECT_EQ(s.filter_y2, 0);
    }
}

TEST_F(ChannelMessageTest, DataEntryWritesTheSelectedRpnAndNrpnTogether) {
    // RPN 0/0, Data Entry 12; then NRPN 1/8 without deselecting the RPN and
    // Data Entry 64: the bend range ends at 64.
    control(0, 101, 0);
    control(0, 100, 0);
    control(0, 6, 12);
    EXPECT_EQ(bend_semitones(table->channels[0]), 12);
    // No NRPN has been selected yet, so its numbers still point at [127][127], and the same data
    // entry lands there: 12 in the high byte is 0x0C00.
    EXPECT_EQ(table->channels[0].nrpn_data[127][127], 0x0C00);
    control(0, 99, 1);
    control(0, 98, 8);
    control(0, 6, 64);
    // RPN 0/0 is still selected, so the value meant for the NRPN goes into the bend range as well.
    // In both tables 64 in the high byte is 0x4000.
    EXPECT_EQ(bend_semitones(table->channels[0]), 64);
    EXPECT_EQ(table->channels[0].nrpn_data[1][8], 0x4000);

    // Data Entry LSB is stored in the low byte and changes no pitch.
    control(0, 38, 99);
    // The low byte is merged into the stored word: 0x4000 with 99 (0x63) gives 0x4063. The bend
    // range is read from the high byte and stays 64.
    EXPECT_EQ(table->channels[0].rpn_data[0][0], 0x4063);
    EXPECT_EQ(table->channels[0].nrpn_data[1][8], 0x4063);
    EXPECT_EQ(bend_semitones(table->channels[0]), 64);

    // Nothing selected: data entry lands in entry [127][127] of both tables.
    control(1, 6, 5);
    control(1, 38, 6);
    EXPECT_EQ(table->channels[1].rpn_data[127][127], 0x0506);
    EXPECT_EQ(table->channels[1].nrpn_data[127][127], 0x0506);
    // Entry [0][0] was not written on this channel, so the default range of two semitones stands.
    EXPECT_EQ(bend_semitones(table->channels[1]), 2);

    // Parameter numbers of 128 or more index with their low seven bits.
    control(2, 101, 200);
    control(2, 100, 129);
    control(2, 99, 255);
    control(2, 98, 128);
    control(2, 6, 33);
    // The number is stored as received and masked when it is used as an index: 200 & 0x7F = 72,
    // 129 gives 1, 255 gives 127 and 128 gives 0. The data value 33 is 0x21, hence 0x2100.
    EXPECT_EQ(table->channels[2].rpn_msb, 200);
    EXPECT_EQ(table->channels[2].rpn_data[72][1], 0x2100);
    EXPECT_EQ(table->channels[2].nrpn_data[127][0], 0x2100);
}

TEST_F(ChannelMessageTest, ProgramChangeRule) {
    struct Case {
        ModuleMode mode;
        SynthKind default_synth, kind_before;
        uint8_t bank_msb;
        SynthKind kind_after;
    };
    using enum ModuleMode;
    using enum SynthKind;
    // Outside XG the kind before decides: a drum channel stays one but moves to the default
    // synth's drum kind, and other channels take the default synth. In XG the bank MSB decides and
    // the kind before is ignored: 64, 126 and 127 give drums, while 0, 1, 63 and 65 give the
    // default synth.
    const Case cases[] = {
        {GM, NesPulse, NesNoiseDrums, 127, NesNoiseDrums},
        {GM, Fm, NesNoiseDrums, 0, FmDrums},   // a GS rhythm part, later played on FM
        {GM, NesPulse, FmDrums, 0, NesNoiseDrums},
        {GM, NesPulse, NesPulse, 127, NesPulse},   // the bank counts only in XG
        {GM, Fm, NesPulse, 0, Fm},
        {GM, NesPulse, Silent, 0, NesPulse},
        {GM, NesPulse, Ssg, 0, NesPulse},
        {GM2, NesPulse, NesNoiseDrums, 0, NesNoiseDrums},
        {GS, Fm, FmDrums, 0, FmDrums},
        {GS, Fm, Fm, 127, Fm},
        {XG, NesPulse, NesNoiseDrums, 0, NesPulse},
        {XG, Fm, FmDrums, 1, Fm},
        {XG, NesPulse, NesPulse, 127, NesNoiseDrums},
        {XG, Fm, Fm, 126, FmDrums},
        {XG, Fm, Silent, 64, FmDrums},
        {XG, Fm, Fm, 63, Fm},
        {XG, NesPulse, Silent, 65, NesPulse},
    };
    for (const Case& c : cases) {
        // The inputs of the rule are written straight into the table, so the rows need no reset
        // between them. Channel 5 is used because it is not the triangle channel.
        table->setup.default_synth = c.default_synth;
        table->module_mode = c.mode;
        table->channels[5].synth_kind = c.kind_before;
        table->channels[5].bank_msb = c.bank_msb;
        send({0xC5, 201});
        // The program is stored with all eight bits, without a mask.
        EXPECT_EQ(table->channels[5].program, 201);
        EXPECT_EQ(table->channels[5].synth_kind, c.kind_after)
            << "mode " << static_cast<int>(c.mode) << " default synth " << static_cast<int>(c.default_synth)
            << " kind " << static_cast<int>(c.kind_before) << " bank " << int{c.bank_msb};
    }
}

TEST_F(ChannelMessageTest, ProgramChangeKeepsTheTriangleChannel) {
    settings.TRIANGLE_PART = 2;
    start();
    table->module_mode = ModuleMode::XG;
    // In XG this bank would turn an ordinary channel into drums, so the check below shows that the
    // triangle setting wins over the bank rule.
    table->channels[2].bank_msb = 127;
    send({0xC2, 7});
    EXPECT_EQ(table->channels[2].program, 7);
    EXPECT_EQ(table->channels[2].synth_kind, SynthKind::NesTriangle);

    // A setting of 18 makes channel 2 the triangle at the reset, but the
    // program change compares the setting itself and does not protect it.
    settings.TRIANGLE_PART = 18;
    // The reset keeps the low four bits: 18 & 15 = 2.
    start();
    ASSERT_EQ(table->channels[2].synth_kind, SynthKind::NesTriangle);
    send({0xC2, 7});
    EXPECT_EQ(table->channels[2].synth_kind, SynthKind::NesPulse);
}

TEST_F(ChannelMessageTest, NoteOnAndOff) {
    EXPECT_EQ(send({0x90, 69, 100}), 2u);
    // A tag is the channel in the high byte and the note in the low byte: channel 0, note 69
    // (0x45). It goes back to 0 when the pulse voice is released.
    EXPECT_EQ(nes->pulse[0].tag, 0x0045);
    // The velocity is reduced to four bits, 100 >> 3 = 12, and waits in the `next_` field.
    EXPECT_EQ(nes->pulse[0].next_amplitude, 100 >> 3);
    send({0x90, 69, 0});   // velocity 0 is a note off
    EXPECT_EQ(nes->pulse[0].tag, 0);
    send({0x90, 69, 100});
    send({0x80, 69, 99});  // the note off's velocity is not used
    EXPECT_EQ(nes->pulse[0].tag, 0);
    EXPECT_EQ(nes->pulse_active, 0);
    // The peak is the highest number of voices held at one time. Two notes were played, but one
    // after the other, so it is 1, and it does not fall when the notes end.
    EXPECT_EQ(nes->pulse_peak, 1);
}

TEST_F(ChannelMessageTest, NoteOnPlaysTheMelodicPatchOfTheProgram) {
    default_synth = SynthKind::Fm;
    start();
    // Program numbers wrap round the melodic bank's 73 patches, so 80 selects patch 7.
    send({0xC3, 80});   // 80 % 73 = 7
    send({0x93, 60, 100});
    // Fatal on failure, because the checks below read voice 0.
    ASSERT_EQ(fm->fm_active, 1);
    auto reference = std::make_unique<FmApu>();
    prepare_fm_apu(*reference, 44100);
    // The reference plays patch 7 on a second chip without the message path, using the same
    // channel table so that the channel state has the same effect on both voices.
    ASSERT_EQ(fm_note(*reference, nullptr, 3, *table, 1, &fm_melodic_bank[7], 60, 100), std::optional<uint8_t>(0));
    EXPECT_EQ(fm->fm_voices[0].tag, 0x033C);
    expect_same_patch(fm->fm_voices[0], reference->fm_voices[0]);
    EXPECT_EQ(fm->fm_voices[0].output_velocity, 100);   // MIDI: linear velocity
}

TEST_F(ChannelMessageTest, PitchBendRetunesSoundingNesVoices) {
    settings.TRIANGLE_PART = 2;
    start();
    send({0x90, 69, 100});
    send({0x91, 69, 100});
    send({0x92, 69, 100});
    send({0x99, 38, 100});   // drum channel: noise
    const NoiseVoice noise_before = nes->noise[0];

    // The full downward bend is the whole default range: two semitones.
    EXPECT_EQ(send({0xE0, 0, 0}), 2u);
    send({0xE2, 0, 0});
    send({0xE9, 0, 0});
    EXPECT_EQ(table->channels[0].pitch_bend, 0);
    // Channel 5 has not been bent, so its plain note 67 serves as the reference for note 69 bent
    // two semitones down: about 392.0 Hz, and 44100 / 392.0 is about 112.5, expected as 112.
    const uint32_t bent = nes_period_frames(*nes, table->channels[5], 67);
    EXPECT_EQ(bent, 112u);
    EXPECT_EQ(nes->pulse[0].next_period, bent);
    // Program 0 has a quarter duty: 112 >> 2 = 28 frames high.
    EXPECT_EQ(nes->pulse[0].next_high_length, bent >> 2);
    EXPECT_EQ(nes->pulse[0].period, 0u);        // the running period is kept
    EXPECT_EQ(nes->pulse[1].next_period, 100u); // another channel's voice
    uint32_t steps[32];
    fill_triangle_steps(bent, steps);
    EXPECT_EQ(std::memcmp(nes->triangle.next_step_ends, steps, sizeof steps), 0);
    // The noise voice on channel 9 was sent a bend too and must be unchanged byte for byte.
    EXPECT_EQ(std::memcmp(&nes->noise[0], &noise_before, sizeof noise_before), 0);

    // Back to the centre: exactly the note's own period again. The duty
    // follows the channel's present program.
    send({0xC0, 2});
    // Data bytes come LSB first: 0x40 << 7 = 8192, the centre.
    send({0xE0, 0x00, 0x40});
    EXPECT_EQ(table->channels[0].pitch_bend, 8192);
    EXPECT_EQ(nes->pulse[0].next_period, 100u);
    // Program 2 has a half duty, so 50 of the 100 frames are high. The bend picks this up for a
    // note that was started under program 0.
    EXPECT_EQ(nes->pulse[0].next_high_length, 50u);

    // The triangle keeps its tag after its note off and is still retuned.
    send({0x82, 69, 0});
    send({0xE2, 0x7F, 0x7F});
    // 0x7F | (0x7F << 7) = 16383, the largest value a bend can carry.
    EXPECT_EQ(table->channels[2].pitch_bend, 16383);
    fill_triangle_steps(nes_period_frames(*nes, table->channels[2], 69), steps);
    EXPECT_EQ(std::memcmp(nes->triangle.next_step_ends, steps, sizeof steps), 0);
    // The last step end is the length of the whole period, which must be shorter than the unbent
    // 100 because the note was bent up.
    EXPECT_LT(steps[31], 100u);

    // A voice of a channel that is no longer NesPulse is left alone.
    table->channels[1].synth_kind = SynthKind::Fm;
    send({0xE1, 0, 0});
    EXPECT_EQ(nes->pulse[1].next_period, 100u);
}

TEST_F(ChannelMessageTest, PitchBendRetunesUsingTheSevenBitNote) {
    // A malformed note number of 128 or more is retuned as note & 0x7F.
    send({0x90, 200, 100});
    // The tag keeps the full eight bits, 200 = 0xC8, while the pitch is taken from 200 & 0x7F =
    // 72.
    EXPECT_EQ(nes->pulse[0].tag, 0x00C8);
    send({0xE0, 0x00, 0x40});
    EXPECT_EQ(nes->pulse[0].next_period, nes_period_frames(*nes, table->channels[0], 72));
}

TEST_F(ChannelMessageTest, PitchBendRetunesFmButNotFmDrums) {
    default_synth = SynthKind::Fm;
    start();
    send({0x90, 69, 100});
    send({0x99, 36, 100});
    // The notes take slots in the order they start: the melodic note is voice 0 and the drum is
    // voice 1.
    ASSERT_EQ(fm->fm_active, 2);
    EXPECT_EQ(fm->fm_voices[0].frequency, 440.0);
    EXPECT_NEAR(fm->fm_voices[1].frequency, 65.406, 0.001);   // the drum sounds at its key's pitch
    const double drum_frequency = fm->fm_voices[1].frequency;
    send({0xE0, 0, 0});
    send({0xE9, 0, 0});
    EXPECT_EQ(fm->fm_voices[0].frequency, bent_note_frequency(table->channels[0], 69));
    EXPECT_LT(fm->fm_voices[0].frequency, 440.0);
    EXPECT_EQ(fm->fm_voices[1].frequency, drum_frequency);
    send({0xE0, 0x00, 0x40});
    // Compared exactly: the bend is worked out from the note again, not applied on top of the
    // present frequency, so no rounding error stays behind after the return to the centre.
    EXPECT_EQ(fm->fm_voices[0].frequency, 440.0);
}

// ---- system exclusive --------------------------------------------------------

TEST_F(ChannelMessageTest, ResetMessages) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool resets;
        ModuleMode mode;   // after a reset
    };
    // The bytes are in file form: status, length, then the body. The GS rows accept different
    // device bytes and the XG rows different low digits of theirs, while the GM rows need 0x7F
    // there.
    const Case cases[] = {
        {{0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, true, ModuleMode::GS},
        {{0xF0, 0x0A, 0x41, 0x11, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, true, ModuleMode::GS},   // any device
        {{0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x04, 0x7F, 0x3D, 0xF7}, false, {}},   // master volume
        {{0xF0, 0x08, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, true, ModuleMode::XG},
        {{0xF0, 0x08, 0x43, 0x1F, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, true, ModuleMode::XG},
        {{0xF0, 0x08, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x04, 0x7F, 0xF7}, false, {}},   // master volume
        {{0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true, ModuleMode::GM},
        {{0xF0, 0x05, 0x7E, 0x10, 0x09, 0x01, 0xF7}, false, {}},   // device 0x10
        {{0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x03, 0xF7}, true, ModuleMode::GM2},
        {{0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x02, 0xF7}, false, {}},   // GM System Off
        {{0xF0, 0x05, 0x7F, 0x7F, 0x09, 0x01, 0xF7}, false, {}},   // realtime ID
        {{0xF7, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, false, {}},   // an F7 event is never recognised
        {{0xFF, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, false, {}},
        {{0xF0, 0x04, 0x7E, 0x7F, 0x09, 0x01}, false, {}},         // cut before the last compared byte
        {{0xF0, 0x08, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00}, false, {}},
        {{0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F}, false, {}},
        {{0xF0, 0x01, 0x41}, false, {}},
        {{0xF0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        // A rate other than the fixture's 44100, so the check further down can tell a reused rate
        // from a fixed one.
        reset_channels(*table, 22050);
        const ModuleMode marker = static_cast<ModuleMode>(77);   // no reset leaves it behind
        table->module_mode = marker;
        table->channels[0].volume = 5;
        // Set away from the drum kind, so that a reset is visible on this channel.
        table->channels[9].synth_kind = SynthKind::NesPulse;
        nes_pulse_note(*nes, 0, *table, 60, 100);
        // The snapshot is taken while the note sounds; the event must touch the channel table and
        // leave the voice alone.
        const PulseVoice voice = nes->pulse[0];
        event(c.bytes);
        EXPECT_EQ(table->module_mode, c.resets ? c.mode : marker);
        EXPECT_EQ(table->channels[0].volume, c.resets ? 127 : 5);
        EXPECT_EQ(table->channels[9].synth_kind, c.resets ? SynthKind::NesNoiseDrums : SynthKind::NesPulse);
        EXPECT_EQ(table->sample_rate, 22050u);   // the reset reuses the table's rate
        // Sounding voices are left as they are.
        EXPECT_EQ(std::memcmp(&nes->pulse[0], &voice, sizeof voice), 0);
        // Releases the note so that the next case finds pulse voice 0 free again.
        nes_pulse_note(*nes, 0, *table, 60, 0);
    }
}

TEST_F(ChannelMessageTest, GsRhythmPart) {
    struct Case {
        uint8_t part_byte, map;
        int channel;     // the channel that becomes NesNoiseDrums, -1: none
    };
    // The low digit of the part byte is not the channel itself: 0 means channel 9, 1 to 9 mean
    // channels 0 to 8, and 0xA to 0xF mean channels 10 to 15.
    const Case cases[] = {
        {0x10, 1, 9}, {0x11, 2, 0}, {0x19, 1, 8}, {0x1A, 3, 10}, {0x1F, 1, 15},
        {0x15, 0, -1},   // map 0: a normal part, left as it is
        {0x15, 4, -1},   // map & 3 is 0
        {0x20, 1, -1},   // not a part address
    };
    // Makes channel 0 the triangle, so the 0x11 row shows that the message also takes over that
    // channel.
    settings.TRIANGLE_PART = 0;
    settings.DRUM_PART = -10;   // channel 10 silent
    for (const Case& c : cases) {
        // With FM as the default synth the part still becomes NesNoiseDrums; a later program
        // change is what moves it to FmDrums, as in ProgramChangeRule.
        default_synth = SynthKind::Fm;
        start();
        table->channels[12].synth_kind = SynthKind::FmDrums;
        auto before = std::make_unique<ChannelTable>(*table);
        // The byte before the closing F7 is the checksum. It is left at 0 although the first row
        // would need 0x1A (0x40 + 0x10 + 0x15 + 0x01 = 0x66, and 0x80 - 0x66 = 0x1A), so the
        // message is recognised without a matching checksum.
        event({0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, c.part_byte, 0x15, c.map, 0x00, 0xF7});
        for (int ch = 0; ch < kChannels; ++ch) {
            const SynthKind expected = ch == c.channel ? SynthKind::NesNoiseDrums : before->channels[ch].synth_kind;
            EXPECT_EQ(table->channels[ch].synth_kind, expected)
                << "part byte " << std::hex << int{c.part_byte} << " channel " << std::dec << ch;
        }
        // Nothing else changes: not the bank, not the mode.
        table->channels[c.channel < 0 ? 0 : c.channel].synth_kind =
            before->channels[c.channel < 0 ? 0 : c.channel].synth_kind;
        // The expected change of kind has just been put back, so a difference in any other byte of
        // the table fails here.
        EXPECT_EQ(std::memcmp(before.get(), table.get(), sizeof *table), 0);
    }
    // Byte 8 must be 0x15.
    start();
    event({0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x11, 0x16, 0x01, 0x00, 0xF7});
    EXPECT_EQ(table->channels[0].synth_kind, SynthKind::NesTriangle);
}

// ---- dispatch and drum maps -----------------------------------------------------

TEST_F(ChannelMessageTest, NoiseDrumMap) {
    // key -> noise note; every key not listed is dropped.
    int map[128];
    for (int& m : map) m = -1;
    for (int k : {31, 38, 40}) map[k] = 0;
    for (int k : {33, 35, 36}) map[k] = 10;
    map[42] = 49;
    for (int k : {44, 49, 51, 52, 55, 57, 59}) map[k] = k;
    // Indexed by the low four bits of the noise note, not by the key: key 42 plays note 49, and 49
    // & 15 = 1 gives period 0; key 36 plays note 10 and gives 9.
    const uint16_t period[16] = {0, 0, 0, 0, 1, 2, 3, 3, 4, 6, 9, 12, 18, 25, 50, 100};

    for (int key = 0; key < 128; ++key) {
        SCOPED_TRACE(key);
        // The result is empty even when a noise voice starts; a slot number comes back for FM
        // notes.
        EXPECT_EQ(note(9, static_cast<uint8_t>(key), 100), std::nullopt);
        // Works without a reset per key because each mapped key is released at the end of its own
        // pass.
        if (map[key] < 0) {
            EXPECT_EQ(nes->noise_active, 0);
            EXPECT_EQ(nes->noise[0].tag, 0);
            continue;
        }
        EXPECT_EQ(nes->noise[0].tag, 0x0900 | map[key]);
        EXPECT_EQ(nes->noise[0].period, period[map[key] & 15]);
        note(9, static_cast<uint8_t>(key), 0);
        EXPECT_EQ(nes->noise[0].tag, 0);
        EXPECT_EQ(nes->noise_active, 0);
    }
    // The peak does not drop at a note off, so this one check covers the whole sweep: no key
    // reached a pulse voice.
    EXPECT_EQ(nes->pulse_peak, 0);

    // Keys 38 and 40 share noise note 0, so a note off of 40 stops 38's voice.
    note(9, 38, 100);
    note(9, 40, 0);
    EXPECT_EQ(nes->noise[0].tag, 0);
    EXPECT_EQ(nes->noise_active, 0);
}

TEST_F(ChannelMessageTest, NoiseDrumsTakeTheProgramAsSequenceMode) {
    send({0xC9, 1});
    note(9, 42, 100);
    EXPECT_EQ(nes->noise[0].short_mode, 1);
}

TEST_F(ChannelMessageTest, FmDrumMap) {
    int map[128];
    for (int& m : map) m = -1;
    map[34] = map[35] = 0;
    map[36] = 1;
    map[40] = 2;
    map[38] = map[70] = 3;
    for (int k : {41, 43, 45, 47, 48, 50}) map[k] = 4;
    map[46] = 5;
    for (int k : {42, 44, 51, 59}) map[k] = 6;
    for (int k : {49, 52, 53, 54, 55, 57}) map[k] = 7;
    map[71] = map[72] = 8;

    default_synth = SynthKind::Fm;
    auto reference = std::make_unique<FmApu>();
    for (int key = 0; key < 128; ++key) {
        SCOPED_TRACE(key);
        // Resets the chip for each key, so a mapped key lands in slot 0; the released voice of the
        // key before would otherwise still be there.
        start();
        ASSERT_EQ(table->channels[9].synth_kind, SynthKind::FmDrums);
        table->channels[9].volume = 50;
        // A melodic patch is passed on purpose. The comparison with `fm_drum_bank` below shows
        // that the drum map's patch replaces it.
        const std::optional<uint8_t> slot = note(9, static_cast<uint8_t>(key), 100, &fm_melodic_bank[0]);
        EXPECT_EQ(table->channels[9].volume, 127);   // mapped or not
        if (map[key] < 0) {
            EXPECT_EQ(slot, std::nullopt);
            EXPECT_EQ(fm->fm_active, 0);
            continue;
        }
        ASSERT_EQ(slot, std::optional<uint8_t>(0));
        prepare_fm_apu(*reference, 44100);
        // The drum map chooses the patch but not the pitch: key 42 plays drum patch 6 at the pitch
        // of note 42.
        fm_note(*reference, nullptr, 9, *table, 1, &fm_drum_bank[map[key]], static_cast<uint8_t>(key), 100);
        expect_same_patch(fm->fm_voices[0], reference->fm_voices[0]);
        EXPECT_EQ(fm->fm_voices[0].frequency, bent_note_frequency(table->channels[9], static_cast<uint8_t>(key)));

        // The note off takes the same map and also resets the volume.
        table->channels[9].volume = 50;
        EXPECT_EQ(note(9, static_cast<uint8_t>(key), 0), std::nullopt);
        EXPECT_EQ(table->channels[9].volume, 127);
        // A note off marks the FM voice as released instead of freeing it at once.
        EXPECT_EQ(fm->fm_voices[0].voice_status & kStatusKeyOff, kStatusKeyOff);
    }
}

TEST_F(ChannelMessageTest, DispatchResultAndDroppedNotes) {
    default_synth = SynthKind::Fm;
    start();
    EXPECT_EQ(note(0, 60, 100, &fm_melodic_bank[3]), std::optional<uint8_t>(0));
    EXPECT_EQ(note(0, 62, 100, &fm_melodic_bank[3]), std::optional<uint8_t>(1));
    EXPECT_EQ(note(0, 60, 0), std::nullopt);   // key offs give no slot
    EXPECT_EQ(fm->fm_voices[0].voice_status & kStatusKeyOff, kStatusKeyOff);

    // A Silent channel and a channel number above 15 change nothing.
    table->channels[4].synth_kind = SynthKind::Silent;
    // Taken after the channel was made Silent, so the comparisons at the end start from that
    // state.
    auto table_before = std::make_unique<ChannelTable>(*table);
    auto nes_before = std::make_unique<NesApu>(*nes);
    auto fm_before = std::make_unique<FmApu>(*fm);
    EXPECT_EQ(note(4, 60, 100, &fm_melodic_bank[0]), std::nullopt);
    EXPECT_EQ(note(16, 60, 100, &fm_melodic_bank[0]), std::nullopt);
    table->channels[4].synth_kind = static_cast<SynthKind>(9);   // no such kind
    EXPECT_EQ(note(4, 60, 100, &fm_melodic_bank[0]), std::nullopt);
    // The invalid kind was the test's own change to the table and has to be undone before the
    // table is compared.
    table->channels[4].synth_kind = SynthKind::Silent;
    EXPECT_EQ(std::memcmp(table_before.get(), table.get(), sizeof *table), 0);
    EXPECT_EQ(std::memcmp(nes_before.get(), nes.get(), sizeof *nes), 0);
    EXPECT_EQ(std::memcmp(fm_before.get(), fm.get(), sizeof *fm), 0);
}

TEST_F(ChannelMessageTest, DispatchReachesEveryVoiceFamily) {
    settings.TRIANGLE_PART = 2;
    start();
    table->channels[3].synth_kind = SynthKind::Ssg;
    // The default SSG record: tone only, no noise, no hardware envelope, no steps.
    const uint8_t record_bytes[] = {0, 0, 0, 0, 0, 17};
    const SsgEnvelope record{ByteCursor::over(record_bytes, sizeof record_bytes)};
    // The fields not named keep their defaults. The SSG note starts a voice and still returns no
    // slot, like the noise notes.
    EXPECT_EQ(dispatch_note({.channel = 3, .note = 60, .velocity = 100, .ssg_record = &record}, *table, *nes, *fm, nullptr),
              std::nullopt);
    EXPECT_EQ(fm->ssg_active, 1);
    EXPECT_EQ(fm->ssg_voices[0].tag, 0x033C);
    // The note off needs no record; the voice is found by its channel and note and is freed at
    // once.
    dispatch_note({.channel = 3, .note = 60, .velocity = 0}, *table, *nes, *fm, nullptr);
    EXPECT_EQ(fm->ssg_active, 0);

    note(2, 64, 100);
    // Channel 2, note 64 (0x40). The same key on channel 0 below goes to a pulse voice, so the
    // channel's kind decides the voice family.
    EXPECT_EQ(nes->triangle.tag, 0x0240);
    EXPECT_EQ(nes->triangle_active, 1);
    note(0, 64, 100);
    EXPECT_EQ(nes->pulse[0].tag, 0x0040);
    // None of the SSG, triangle and pulse notes has started an FM voice.
    EXPECT_EQ(fm->fm_active, 0);
}

}  // namespace
