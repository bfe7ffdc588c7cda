// The channel low-pass filter and the stereo mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "channel/channel_table.h"
#include "channel/exact_div.h"
#include "channel/mix.h"
#include "core/worker_pool.h"

namespace {

// Pins the per-frame channel mix to known numbers and then uses it as the reference for the block,
// group and threaded mixes. The comparison tests copy the whole ChannelTable before mixing,
// because both paths change the filter history, and then require equal output frames and equal
// channel state. SetUp resets the table at 44100 Hz before each test, and the expected filter
// values depend on that rate. Two further tests stand apart from the table: one tries the division
// by 127 over its whole input range, the other checks how items are split into groups.
class MixTest : public ::testing::Test {
protected:
    void SetUp() override { reset_channels(*table, 44100); }

    // Feeds `input` as the channel's frame_sum for `frames` frames and
    // returns the filtered values left in frame_sum.
    std::vector<int> step_response(int channel, int16_t input, int frames) {
        std::vector<int> out;
        for (int i = 0; i < frames; ++i) {
            StereoFrame frame{0, 0};
            // mix_channel_frame replaces frame_sum with the filtered value, so the input has to be
            // stored again before each frame. Otherwise the filter would be fed its own output.
            table->channels[channel].frame_sum = input;
            mix_channel_frame(*table, channel, frame, pan_gains(table->channels[channel]));
            out.push_back(table->channels[channel].frame_sum);
        }
        return out;
    }

    // The corner frequency the coefficients encode: cos(w0) = -a1 / 2.
    double corner(int channel) const {
        // acos gives the angle per sample, which the sample rate turns into Hz: a filter_a1 of 0
        // means pi / 2, a quarter of the rate, or 11025 Hz at 44100. It takes filter_a1 as stored,
        // not divided by filter_a0.
        return std::acos(-table->channels[channel].filter_a1 / 2) * table->sample_rate / (2 * kPi);
    }

    std::unique_ptr<ChannelTable> table = std::make_unique<ChannelTable>();
};

TEST_F(MixTest, CutoffIsANoteNumberClampedToTheNyquistBand) {
    struct Case {
        uint8_t cutoff;
        double hz;
    };
    // The corner is 440 * 2^((cutoff - 21) / 12) Hz, so 64 gives 43 semitones above 440. Cutoff 0
    // would give about 131 Hz and is raised to 0.05 * 44100 = 2205; 127 would give about 200 kHz
    // and is lowered to 0.45 * 44100 = 19845.
    const Case cases[] = {{64, 5274.04}, {0, 2205.0}, {127, 19845.0}, {50, 440.0 * std::pow(2.0, 29 / 12.0)}};
    for (const Case& c : cases) {
        table->channels[3].cutoff = c.cutoff;
        update_channel_filter(*table, 3);
        EXPECT_NEAR(corner(3), c.hz, 0.01) << "cutoff " << int{c.cutoff};
        const ChannelState& s = table->channels[3];
        // Unity gain at DC.
        EXPECT_NEAR(s.filter_b0 + s.filter_b1 + s.filter_b2, s.filter_a0 + s.filter_a1 + s.filter_a2, 1e-12);
        // Halving a double is exact here, so these two checks need no tolerance.
        EXPECT_EQ(s.filter_b0, s.filter_b1 / 2);
        EXPECT_EQ(s.filter_b2, s.filter_b1 / 2);
    }
    // Q = resonance * 8 / 127 enters through alpha = sin(w0) / (2Q) = a0 - 1.
    table->channels[3].cutoff = 64;
    table->channels[3].resonance = 127;
    update_channel_filter(*table, 3);
    const double w0 = 2 * kPi * (440.0 * std::pow(2.0, 43 / 12.0)) / 44100;
    // Resonance 127 gives Q = 8, hence the divisor 2 * 8 = 16.
    EXPECT_NEAR(table->channels[3].filter_a0 - 1, std::sin(w0) / 16, 1e-12);
}

TEST_F(MixTest, StepResponseAtTheResetValues) {
    const std::vector<int> first = {124, 539, 1118, 1548, 1638, 1397, 996};
    std::vector<int> got = step_response(0, 1000, 2000);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 7), first);
    EXPECT_EQ(got.back(), 1000);
    // Looking at the last two outputs tells a settled filter from one that still swings around the
    // input value.
    EXPECT_EQ(got[1998], 1000);

    // Uses another channel because channel 0 now carries the history of the first run, and a step
    // response has to start from rest.
    got = step_response(1, 240, 2000);
    EXPECT_EQ(got.back(), 240);
    EXPECT_EQ(got[1998], 240);
}

TEST_F(MixTest, FilterChangeClearsOnlyTheOutputHistory) {
    // Three frames fill both input history slots with 1000 and leave 1118, the third value of the
    // step response, in filter_y1.
    step_response(0, 1000, 3);
    ChannelState& s = table->channels[0];
    // Without a nonzero value here, the zero expected after the update would prove nothing.
    ASSERT_NE(s.filter_y1, 0);
    table->channels[0].resonance = 100;
    update_channel_filter(*table, 0);
    EXPECT_EQ(s.filter_x1, 1000);
    EXPECT_EQ(s.filter_x2, 1000);
    EXPECT_EQ(s.filter_y1, 0);
    EXPECT_EQ(s.filter_y2, 0);
}

TEST_F(MixTest, FilterOutputWrapsToSixteenBits) {
    // The overshoot of a large step exceeds 32767 and wraps instead of
    // clipping, and the wrapped value feeds back. Values from a separate
    // double-precision model of the same recurrence (Python floats).
    const std::vector<int> got = step_response(0, 30000, 8);
    // The third output would be 33564; taking away 65536 gives -31972.
    EXPECT_EQ(got, (std::vector<int>{3723, 16188, -31972, 23694, 8264, 6035, 16053, 31432}));
}

TEST_F(MixTest, ResonanceZeroSilencesTheChannel) {
    // Q = 0 makes alpha infinite; the filter output is NaN, which converts to 0.
    table->channels[0].resonance = 0;
    update_channel_filter(*table, 0);
    EXPECT_EQ(step_response(0, 1000, 4), (std::vector<int>{0, 0, 0, 0}));
    // The input history still moves on although the output is 0.
    EXPECT_EQ(table->channels[0].filter_x1, 1000);
}

TEST_F(MixTest, UnfilteredSumPassesUnchangedAndHistoryStays) {
    table->filter_enabled = 0;
    const std::vector<int> got = step_response(0, 1000, 3);
    EXPECT_EQ(got, (std::vector<int>{1000, 1000, 1000}));
    EXPECT_EQ(table->channels[0].filter_x1, 0);
    EXPECT_EQ(table->channels[0].filter_y1, 0);
}

// A mix that skipped channels at volume 0 would leave stale history, and the channel would sound
// different once its volume came back. The expected 124 is the first value of the step response at
// the reset settings.
TEST_F(MixTest, SilencedChannelStillAdvancesItsFilter) {
    table->channels[0].volume = 0;
    StereoFrame frame{0, 0};
    table->channels[0].frame_sum = 1000;
    mix_channel_frame(*table, 0, frame, pan_gains(table->channels[0]));
    EXPECT_EQ(frame.left, 0);
    EXPECT_EQ(frame.right, 0);
    EXPECT_EQ(table->channels[0].filter_x1, 1000);
    EXPECT_EQ(table->channels[0].filter_y1, 124);
}

TEST_F(MixTest, ConstantPowerPanAndTruncation) {
    table->filter_enabled = 0;
    struct Case {
        uint8_t pan, volume, expression;
        int16_t sum;
        int16_t start_left;
        int16_t left, right;
    };
    // At pan 64 the products are 7027.2 and 7114.7, so both sides show truncation where rounding
    // would give 7115 on the right. Volume 200 would turn negative if it were read as a signed
    // byte.
    const Case cases[] = {
        {64, 127, 127, 10000, 0, 7027, 7114},   // gains 0.7027204 and 0.7114661
        {0, 127, 127, 10000, 0, 10000, 0},      // the far side's 6e-17 truncates away
        {127, 127, 127, 10000, 0, 0, 10000},
        {127, 127, 127, -10000, 0, 0, -10000},
        {0, 127, 38, 3, 0, 0, 0},               // 0.898 truncates to 0
        {0, 127, 38, -3, 0, 0, 0},              // -0.898 truncates to 0
        {0, 127, 64, -3, 0, -1, 0},             // -1.512 truncates to -1
        {0, 100, 127, 127, 0, 100, 0},          // volume * sum / 127 * expression / 127
        {0, 200, 127, 127, 0, 200, 0},          // volume is used with all eight bits
        {0, 127, 127, 1, 32767, -32768, 0},     // the output sample wraps
    };
    for (const Case& c : cases) {
        ChannelState& s = table->channels[5];
        s.pan = c.pan;
        s.volume = c.volume;
        s.expression = c.expression;
        s.frame_sum = c.sum;
        // The right side starts at 7 and each expectation adds 7 back, so a mix that stored its
        // result instead of adding it would fail.
        StereoFrame frame{c.start_left, 7};
        mix_channel_frame(*table, 5, frame, pan_gains(table->channels[5]));
        EXPECT_EQ(frame.left, c.left) << "pan " << int{c.pan} << " sum " << c.sum;
        EXPECT_EQ(frame.right, c.right + 7) << "pan " << int{c.pan} << " sum " << c.sum;
    }
    // The pan range 0 to 127 maps to angles 0 to pi / 2, with cos(g) for the left and cos(g - pi /
    // 2) for the right. Pan 64 lies just past the middle at 63.5, which is why the right gain is
    // slightly larger.
    const double g = 64 * (kPi / 2) / 127;
    EXPECT_NEAR(std::cos(g), 0.7027204, 1e-7);
    EXPECT_NEAR(std::cos(g - kPi / 2), 0.7114661, 1e-7);
}

// Per-frame sums of the kinds a renderer produces: full-range values whose
// filtered and mixed results wrap, sparse bursts between silences (so that
// channels come to rest and leave it again mid-block), and silence.
std::vector<int16_t> random_sums(std::mt19937& rng, uint32_t count, int kind) {
    std::vector<int16_t> sums(count, 0);
    std::uniform_int_distribution<int> full(-32768, 32767);
    std::uniform_int_distribution<int> small(-300, 300);
    for (uint32_t i = 0; i < count; ++i) {
        if (kind == 0) sums[i] = static_cast<int16_t>(full(rng));
        // One stretch of 97 frames in five carries noise: frames 0 to 96, then silence up to 484,
        // then noise again from 485. Since 97 is odd, the bursts start at shifting places within
        // power-of-two blocks. Kinds other than 0 and 1 leave the sums at zero.
        if (kind == 1 && (i / 97) % 5 == 0) sums[i] = static_cast<int16_t>(small(rng));
    }
    return sums;
}

// A channel in a random state: filter settings (resonance 0 gives NaN
// coefficients), levels, pan and history, at rest or not.
void randomise_channel(std::mt19937& rng, ChannelTable& table, int c) {
    ChannelState& s = table.channels[c];
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    // About one channel in six gets resonance 0; the others get 64 to 127.
    s.resonance = static_cast<uint8_t>(byte(rng) % 6 == 0 ? 0 : 64 + byte(rng) % 64);
    s.cutoff = static_cast<uint8_t>(byte(rng) % 128);
    // This call clears the output history, so it has to come before the random filter_y1 and
    // filter_y2 are set below.
    update_channel_filter(table, c);
    s.volume = static_cast<uint8_t>(byte(rng));
    s.expression = static_cast<uint8_t>(byte(rng) % 128);
    s.pan = static_cast<uint8_t>(byte(rng) % 128);
    // Half the channels start with all four history values at zero, the others with unrelated
    // random ones.
    const bool resting = byte(rng) % 2 == 0;
    s.filter_x1 = resting ? 0 : static_cast<int16_t>(sample(rng));
    s.filter_x2 = resting ? 0 : static_cast<int16_t>(sample(rng));
    s.filter_y1 = resting ? 0 : static_cast<int16_t>(sample(rng));
    s.filter_y2 = resting ? 0 : static_cast<int16_t>(sample(rng));
    s.frame_sum = static_cast<int16_t>(sample(rng));
}

// Goes over all channels, not just the mixed ones, so a stray write to another channel's state is
// caught too. frame_sum is included because a block mix must leave behind the same last value as
// the per-frame mix.
void expect_same_channels(const ChannelTable& a, const ChannelTable& b, const std::string& what) {
    for (int c = 0; c < kChannels; ++c) {
        const ChannelState& x = a.channels[c];
        const ChannelState& y = b.channels[c];
        EXPECT_EQ(x.filter_x1, y.filter_x1) << what << " channel " << c;
        EXPECT_EQ(x.filter_x2, y.filter_x2) << what << " channel " << c;
        EXPECT_EQ(x.filter_y1, y.filter_y1) << what << " channel " << c;
        EXPECT_EQ(x.filter_y2, y.filter_y2) << what << " channel " << c;
        EXPECT_EQ(x.frame_sum, y.frame_sum) << what << " channel " << c;
    }
}

// Gives one verdict for the whole buffer, so a mismatch reports a single failure instead of one
// per frame.
bool same_frames(const std::vector<StereoFrame>& a, const std::vector<StereoFrame>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].left != b[i].left || a[i].right != b[i].right) return false;
    return true;
}

TEST_F(MixTest, BlockMixEqualsFrameByFrameMixing) {
    // The fixed seed repeats the same engine sequence on each run. The distributions may turn it
    // into other values under another standard library.
    std::mt19937 rng(20261224);
    auto reference = std::make_unique<ChannelTable>();
    for (int round = 0; round < 60; ++round) {
        table->filter_enabled = round % 3 != 0;
        const int c = round % kChannels;
        randomise_channel(rng, *table, c);
        *reference = *table;
        // Every seventh round mixes no frames at all, which must leave both the output and the
        // channel state as they were.
        const uint32_t count = round % 7 == 0 ? 0 : 1 + static_cast<uint32_t>(rng() % 5000);
        const std::vector<int16_t> sums = random_sums(rng, count, round % 3);
        std::vector<StereoFrame> start(count);
        // Random starting frames over the full 16-bit range make additions wrap and show whether
        // earlier output is kept.
        for (StereoFrame& f : start) f = StereoFrame{static_cast<int16_t>(rng()), static_cast<int16_t>(rng())};

        std::vector<StereoFrame> want = start;
        // The gains are worked out once and handed to both paths, so a difference can only come
        // from the mixing itself.
        const PanGains gains = pan_gains(reference->channels[c]);
        for (uint32_t i = 0; i < count; ++i) {
            reference->channels[c].frame_sum = sums[i];
            mix_channel_frame(*reference, c, want[i], gains);
        }
        std::vector<StereoFrame> got = start;
        mix_channel_block(*table, c, sums.data(), count, got.data(), gains);
        const std::string what = "round " + std::to_string(round);
        EXPECT_TRUE(same_frames(got, want)) << what;
        expect_same_channels(*table, *reference, what);
    }
}

TEST_F(MixTest, ChannelsMixedSideBySideEqualFrameByFrameMixing) {
    std::mt19937 rng(7);
    auto reference = std::make_unique<ChannelTable>();
    auto scratch = std::make_unique<MixScratch>();
    for (const uint32_t threads : {1u, 3u, 8u}) {
        WorkerPool pool;
        pool_start(pool, threads);
        pool.start_after_ns = 0;   // the threads from the first batch on
        for (int round = 0; round < 12; ++round) {
            table->filter_enabled = round % 4 != 3;
            for (int c = 0; c < kChannels; ++c) randomise_channel(rng, *table, c);
            *reference = *table;
            // Round 0 mixes nothing and round 1 a single frame; later rounds take 1 to 9000
            // frames.
            const uint32_t count = round == 0 ? 0 : round == 1 ? 1 : 1 + static_cast<uint32_t>(rng() % 9000);
            // Some channels in a shuffled order; a few with no sums at all.
            int order[kChannels];
            for (int c = 0; c < kChannels; ++c) order[c] = c;
            // Shuffling a list of distinct channels and taking the first n gives each block its
            // own channel. No two blocks then share filter state.
            std::shuffle(order, order + kChannels, rng);
            const int n = 1 + static_cast<int>(rng() % kChannels);
            std::vector<std::vector<int16_t>> sums(n);
            ChannelBlock blocks[kChannels];
            for (int j = 0; j < n; ++j) {
                const int kind = static_cast<int>(rng() % 4);
                sums[j] = random_sums(rng, count, kind);
                // For kind 3 the block gets a null pointer while the reference is fed the zeros in
                // sums[j]. Null sums must therefore act as silence that still runs the filter, not
                // as a channel to leave out.
                blocks[j] = ChannelBlock{order[j], pan_gains(table->channels[order[j]]),
                                         kind == 3 ? nullptr : sums[j].data()};
            }
            std::vector<StereoFrame> start(count);
            for (StereoFrame& f : start) f = StereoFrame{static_cast<int16_t>(rng()), static_cast<int16_t>(rng())};

            std::vector<StereoFrame> want = start;
            for (uint32_t i = 0; i < count; ++i) {
                // The reference adds the channels in rising order while the blocks come shuffled,
                // so the result must not depend on the order of the blocks.
                for (int c = 0; c < kChannels; ++c) {
                    for (int j = 0; j < n; ++j) {
                        if (blocks[j].channel != c) continue;
                        reference->channels[c].frame_sum = sums[j][i];
                        mix_channel_frame(*reference, c, want[i], blocks[j].gains);
                    }
                }
            }
            std::vector<StereoFrame> got = start;
            // The same scratch serves every round and thread count, so anything left in it by an
            // earlier mix must not reach the output.
            mix_channel_blocks(*table, blocks, n, count, got.data(), &pool, scratch.get());
            const std::string what = std::to_string(threads) + " threads, round " + std::to_string(round);
            EXPECT_TRUE(same_frames(got, want)) << what;
            expect_same_channels(*table, *reference, what);
        }
        pool_stop(pool);
    }
}

// Long runs are cut into segments that start from guessed histories; runs
// just below, at and above the lengths where that starts or a run is cut
// again, with sums that keep the guesses wrong for long (full-range noise)
// or soon right (sparse bursts), for every group size.
TEST_F(MixTest, LongRunsOfEveryGroupSizeEqualFrameByFrameMixing) {
    std::mt19937 rng(1024);
    auto reference = std::make_unique<ChannelTable>();
    const uint32_t counts[] = {1023, 1024, 1031, 2047, 2048, 2049, 3071, 4096};
    for (int n = 1; n <= kMixGroupChannels; ++n) {
        for (const uint32_t count : counts) {
            table->filter_enabled = 1;
            for (int c = 0; c < n; ++c) randomise_channel(rng, *table, c);
            *reference = *table;
            std::vector<std::vector<int16_t>> sums(n);
            ChannelBlock blocks[kMixGroupChannels];
            for (int c = 0; c < n; ++c) {
                // Neighbouring channels alternate between the two kinds, so a group of two or more
                // mixes noise with bursts. An odd count swaps the roles: channel 0 gets noise at
                // 1024 frames and bursts at 1023.
                sums[c] = random_sums(rng, count, (c + static_cast<int>(count)) % 2);
                blocks[c] = ChannelBlock{c, pan_gains(table->channels[c]), sums[c].data()};
            }
            std::vector<StereoFrame> want(count, StereoFrame{11, -11});
            for (uint32_t i = 0; i < count; ++i) {
                for (int c = 0; c < n; ++c) {
                    reference->channels[c].frame_sum = sums[c][i];
                    mix_channel_frame(*reference, c, want[i], blocks[c].gains);
                }
            }
            std::vector<StereoFrame> got(count, StereoFrame{11, -11});
            // kAdd has to keep the 11 and -11 already in the buffer; the reference starts from the
            // same values.
            mix_channel_group(*table, blocks, n, count, got.data(), MixInto::kAdd);
            const std::string what = std::to_string(n) + " channels, " + std::to_string(count) + " frames";
            EXPECT_TRUE(same_frames(got, want)) << what;
            expect_same_channels(*table, *reference, what);
        }
    }
}

// The mix divides volume * sum by 127, and that times expression by 127
// again, without the divider. Every value those divisions can see is tried:
// sums of 16 bits, volumes of 8 bits, expressions of 7.
TEST(LevelDivision, EveryLevelValueDividesExactly) {
    // The largest product is volume 255 times sum -32768, or 8355840 in size. Whole numbers of
    // this size are exact in a double.
    constexpr int64_t kLargest = 255 * 32768;
    // hardware_concurrency may return 0. Without the lower bound of 1 no worker would run, and the
    // zero error count would pass without a single check.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<int64_t> wrong(threads, 0);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the workers run. Each worker
        // counts in its own element of wrong, so no lock is needed, and the vector is read only
        // after the joins.
        workers.emplace_back([&wrong, t, threads] {
            // Worker t starts t above the lowest value and steps by the number of workers, so
            // together they visit each whole number once. With four workers, worker 1 takes
            // -8355839, -8355835 and so on.
            for (int64_t n = -kLargest + t; n <= kLargest; n += threads) {
                const double a = static_cast<double>(n);
                const double first = a / 127;
                if (quotient_by_127(a) != first) ++wrong[t];
                for (int e = 0; e < 128; ++e) {
                    // The second division starts from the already rounded first quotient, as in
                    // the mix. An exact n * e would test other inputs.
                    const double b = first * e;
                    if (quotient_by_127(b) != b / 127) ++wrong[t];
                }
            }
        });
    }
    for (std::thread& w : workers) w.join();
    int64_t total = 0;
    for (int64_t w : wrong) total += w;
    EXPECT_EQ(total, 0);
}

// Every 16-bit sum through groups of one to eight channels at extreme and
// odd levels, filtered and not, against frame-by-frame mixing.
TEST_F(MixTest, EverySumAtExtremeLevelsMixesAsFrameByFrame) {
    struct Level {
        uint8_t volume, expression, pan;
    };
    // Pan 0 and 127 put a gain of exactly 1 on one side, so that the level
    // itself is truncated there; volume 127 or 254 with expression 127 make
    // whole-numbered levels.
    const Level levels[8] = {{127, 127, 0}, {255, 127, 64}, {1, 1, 127}, {254, 127, 127},
                             {0, 127, 90}, {127, 0, 10}, {99, 101, 127}, {127, 127, 127}};
    std::vector<int16_t> every(65536);
    // Holds each 16-bit value exactly once; the shuffle then breaks the rising order, so
    // neighbouring frames are unrelated.
    for (int v = 0; v < 65536; ++v) every[v] = static_cast<int16_t>(v - 32768);
    std::mt19937 rng(65536);
    std::shuffle(every.begin(), every.end(), rng);
    auto reference = std::make_unique<ChannelTable>();
    for (const bool filter : {false, true}) {
        // levels has eight entries and the offsets below allow for eight channels, so
        // kMixGroupChannels must not exceed 8 here.
        for (int n = 1; n <= kMixGroupChannels; ++n) {
            reset_channels(*table, 44100);
            // Set after the reset, so that the reset cannot undo the choice.
            table->filter_enabled = filter;
            ChannelBlock blocks[kMixGroupChannels];
            for (int k = 0; k < n; ++k) {
                ChannelState& s = table->channels[k];
                s.volume = levels[k].volume;
                s.expression = levels[k].expression;
                s.pan = levels[k].pan;
                // Each channel reads the same list from its own offset, so the channels of a group
                // see different sums in the same frame.
                blocks[k] = ChannelBlock{k, pan_gains(s), every.data() + 977 * k};
            }
            *reference = *table;
            // Channel 7 starts at 977 * 7 = 6839, and 58697 frames take it exactly to the last
            // entry. A larger count would read past the end.
            const uint32_t count = 65536 - 977 * 7;
            std::vector<StereoFrame> want(count, StereoFrame{3, -3});
            for (uint32_t i = 0; i < count; ++i) {
                for (int k = 0; k < n; ++k) {
                    reference->channels[k].frame_sum = blocks[k].sums[i];
                    mix_channel_frame(*reference, k, want[i], blocks[k].gains);
                }
            }
            std::vector<StereoFrame> got(count, StereoFrame{3, -3});
            // The group is mixed in pieces of at most kBlockFrames, the last one shorter, while
            // the reference runs straight through. The filter history kept in the table must carry
            // over each seam.
            for (uint32_t done = 0; done < count; done += kBlockFrames) {
                ChannelBlock part[kMixGroupChannels];
                for (int k = 0; k < n; ++k) part[k] = ChannelBlock{k, blocks[k].gains, blocks[k].sums + done};
                mix_channel_group(*table, part, n, std::min(kBlockFrames, count - done), got.data() + done,
                                  MixInto::kAdd);
            }
            const std::string what = (filter ? "filtered, " : "unfiltered, ") + std::to_string(n) + " channels";
            EXPECT_TRUE(same_frames(got, want)) << what;
            expect_same_channels(*table, *reference, what);
        }
    }
}

// A group task that marks its items and adds (item + 1) per item to every
// frame, added or stored as asked.
struct GroupProbe {
    uint32_t frames;
    // Plain counters are enough across threads as long as each item belongs to one group, which is
    // what the test checks.
    int visits[kChannels];
    int width[kChannels];
};

bool probe_group(void* context, int first, int end, StereoFrame* into, MixInto mode) {
    GroupProbe& p = *static_cast<GroupProbe*>(context);
    int32_t total = 0;
    for (int k = first; k < end; ++k) {
        ++p.visits[k];
        // Records the size of the group that each item was in, for the test's limit check.
        p.width[k] = end - first;
        // Items 2 to 4 add 3 + 4 + 5 = 12 to each frame.
        total += k + 1;
    }
    for (uint32_t i = 0; i < p.frames; ++i) {
        // Clearing before the add makes the task store its total, so old contents of the buffer do
        // not count. In the adding mode the frame keeps what it had.
        if (mode == MixInto::kOverwrite) into[i] = StereoFrame{0, 0};
        into[i].left = add_i16(into[i].left, total);
        into[i].right = add_i16(into[i].right, -total);
    }
    return true;
}

TEST(ChannelGroups, EveryItemIsInExactlyOneGroupAndReachesTheOutput) {
    auto scratch = std::make_unique<MixScratch>();
    for (const uint32_t threads : {1u, 2u, 3u, 8u, 16u}) {
        WorkerPool pool;
        pool_start(pool, threads);
        pool.start_after_ns = 0;   // the threads from the first batch on
        // Starts at no items, where the output must keep its 100 and -100, and goes up to one item
        // per channel.
        for (int count = 0; count <= kChannels; ++count) {
            // The braces zero the visit counters, so each item count starts afresh.
            GroupProbe probe{};
            probe.frames = 5;
            std::vector<StereoFrame> out(probe.frames, StereoFrame{100, -100});
            run_channel_groups(count, probe.frames, out.data(), &pool, scratch.get(), probe_group, &probe);
            const std::string what = std::to_string(threads) + " threads, " + std::to_string(count) + " items";
            for (int k = 0; k < count; ++k) {
                EXPECT_EQ(probe.visits[k], 1) << what << ", item " << k;
                EXPECT_GE(probe.width[k], 1) << what;
                EXPECT_LE(probe.width[k], kMixGroupChannels) << what;
            }
            // Three items give 1 + 2 + 3 = 6, so left ends at 106 and right at -106. A group
            // result that was lost or added twice would change the total, even if each item had
            // been visited once.
            const int total = count * (count + 1) / 2;
            for (const StereoFrame& f : out) {
                EXPECT_EQ(f.left, 100 + total) << what;
                EXPECT_EQ(f.right, -100 - total) << what;
            }
        }
        pool_stop(pool);
    }
}

}  // namespace
