// Ogg Vorbis, Opus and MP3 outputs decoded by an outside decoder (Debian's
// ffmpeg) against the WAV of the same render: the audio is kept, two renders
// decode alike, and --quality and --bitrate reach the encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_dir.h"

namespace {

// The program is run as a child process in a scratch folder, and what it leaves there is judged:
// files, exit status and standard error. The first test turns each encoded file back into samples,
// removes the lowest frequencies, slides it against the WAV to find the best alignment and asks
// for near-perfect correlation. The helpers before the tests form that chain, from file to samples
// to one filtered channel to one number. The second test needs no decoder, as it compares file
// sizes and looks for the wording of refusals.
const std::string kSource = MELKORA_SOURCE_DIR;

bool have_ffmpeg() { return run_child("/bin/sh", {"-c", "command -v ffmpeg"}).status == 0; }

// The file decoded to 16-bit stereo at `rate`, or nothing when ffmpeg fails.
std::vector<int16_t> decode(const std::string& path, uint32_t rate, const ScratchDir& dir) {
    // Each call writes the same name, and -y lets ffmpeg replace it, so the samples must be read
    // back before the next decode in this folder.
    const std::string raw = dir / "decoded.raw";
    const ChildRun run = run_child("/usr/bin/env", {"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", "-ac", "2", "-ar",
                                              std::to_string(rate), raw});
    if (run.status != 0) return {};
    const std::vector<uint8_t> bytes = read_file_bytes(raw);
    // The division drops an odd last byte. The bytes are copied as they lie, so this relies on a
    // little-endian host to match s16le.
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<int16_t> wav_samples(const std::string& path) {
    const std::vector<uint8_t> wav = read_file_bytes(path);
    // The first 44 bytes are taken as the header. A 52-byte file gives (52 - 44) / 2 = 4 samples,
    // or two stereo frames. The size test comes first because the unsigned subtraction would wrap
    // on a shorter file.
    std::vector<int16_t> samples(wav.size() > 44 ? (wav.size() - 44) / 2 : 0);
    std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
    return samples;
}

// One channel of interleaved stereo through a first-order high-pass at 20 Hz.
std::vector<double> above_20_hz(const std::vector<int16_t>& stereo, int channel, uint32_t rate) {
    const double rc = 1.0 / (2 * M_PI * 20.0);
    // The closer this is to 1, the lower the cutoff: at 44100 Hz it is about 0.997.
    const double a = rc / (rc + 1.0 / rate);
    std::vector<double> out(stereo.size() / 2);
    double previous_in = 0, previous_out = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double x = stereo[2 * i + static_cast<size_t>(channel)];
        // A constant input adds nothing through x - previous_in, so an offset decays away. That
        // matters because correlation_at does not subtract the mean, and a shared offset would
        // pass for likeness.
        previous_out = a * (previous_out + x - previous_in);
        previous_in = x;
        out[i] = previous_out;
    }
    return out;
}

// A positive lag means b runs late. With a = {1, 2} and b = {0, 1, 2}, lag 1 pairs equal values
// and gives 5 / sqrt(5 * 5) = 1, while lag 0 gives 2 / sqrt(5 * 1), about 0.89. Dividing by both
// energies cancels loudness, so a decoded file at half volume would still score 1.
double correlation_at(const std::vector<double>& a, const std::vector<double>& b, long lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const long j = static_cast<long>(i) + lag;
        // Only overlapping samples count, in the energies too, so a difference in length does not
        // lower the result. The test checks lengths separately.
        if (j < 0 || j >= static_cast<long>(b.size())) continue;
        ab += a[i] * b[static_cast<size_t>(j)];
        aa += a[i] * a[i];
        bb += b[static_cast<size_t>(j)] * b[static_cast<size_t>(j)];
    }
    // Silence or no overlap gives 0 instead of a division by zero.
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The best correlation of the decoded channel with the WAV's over decoder
// delays up to 4096 frames either way (ffmpeg removes the encoders' own).
double best_correlation(const std::vector<double>& wav, const std::vector<double>& decoded) {
    double best = -1;
    for (long lag = -4096; lag <= 4096; lag += 64) best = std::max(best, correlation_at(wav, decoded, lag));
    long around = 0;
    // This pass finds where the best coarse value was; on a tie the last lag wins.
    for (long lag = -4096; lag <= 4096; lag += 64)
        if (correlation_at(wav, decoded, lag) == best) around = lag;
    // The fine search covers single frames around that lag only, which takes far fewer
    // correlations than trying all 8193 lags. From a coarse lag of 4096 it reaches 4160.
    for (long lag = around - 64; lag <= around + 64; ++lag) best = std::max(best, correlation_at(wav, decoded, lag));
    return best;
}

struct Case {
    const char* song;                   // under the source folder
    const char* extension;
    std::vector<std::string> settings;  // for the WAV and the encoded file alike
    std::vector<std::string> encoding;  // --quality or --bitrate
    uint32_t rate;                      // the render's rate
    uint32_t kbps;                      // the bit rate asked for, 0: not checked
};

}  // namespace

TEST(EncodedFormats, DecodedAudioMatchesTheWavAndRendersAlike) {
    if (!have_ffmpeg()) GTEST_SKIP() << "skipped: ffmpeg is not installed (tools/setup-deps.sh installs it)";
    const Case cases[] = {
        {"examples/demo.mid", "mp3", {}, {}, 44100, 0},
        {"examples/demo.mid", "mp3", {"--rate", "22050"}, {}, 22050, 0},
        {"examples/demo.ray", "mp3", {}, {"--bitrate", "192"}, 44100, 192},
        {"tests/fixtures/fm_song.mid", "mp3", {}, {"--quality", "9"}, 44100, 0},
        {"tests/fixtures/fm_song.mid", "ogg", {"--rate", "22050"}, {}, 22050, 0},
        {"examples/demo.mid", "ogg", {}, {}, 44100, 0},
        {"examples/demo.ray", "ogg", {}, {"--quality", "8"}, 44100, 0},
        {"examples/demo.mid", "opus", {}, {}, 48000, 0},
        {"examples/demo.ray", "opus", {}, {"--bitrate", "128"}, 48000, 128},
        {"tests/fixtures/fm_song.mid", "opus", {"--rate", "24000"}, {}, 24000, 0},
    };
    for (const Case& c : cases) {
        const std::string song = kSource + "/" + c.song;
        SCOPED_TRACE(std::string(c.song) + " ." + c.extension + " " + (c.encoding.empty() ? "" : c.encoding[0]));
        ScratchDir dir;
        // The WAV is given the rate outright because an Opus row without settings renders at 48000
        // Hz by default, and samples at different rates could not be compared.
        std::vector<std::string> wav_args = {"--no-preview", "-q", "--rate", std::to_string(c.rate)};
        wav_args.insert(wav_args.end(), c.settings.begin(), c.settings.end());
        wav_args.insert(wav_args.end(), {"-o", dir / "song.wav", song});
        ASSERT_EQ(run_melkora_program(wav_args).status, 0);
        const std::vector<int16_t> wav = wav_samples(dir / "song.wav");
        std::vector<std::string> common = {"--no-preview", "-q"};
        common.insert(common.end(), c.settings.begin(), c.settings.end());
        common.insert(common.end(), c.encoding.begin(), c.encoding.end());

        std::vector<std::vector<int16_t>> decoded;
        for (const char* name : {"first", "second"}) {
            const std::string out = dir / (std::string(name) + "." + c.extension);
            std::vector<std::string> args = common;
            args.insert(args.end(), {"-o", out, song});
            const ChildRun run = run_melkora_program(args);
            ASSERT_EQ(run.status, 0) << run.err;
            decoded.push_back(decode(out, c.rate, dir));
            // Stopping here also keeps decoded[0] and decoded[1] valid below.
            ASSERT_FALSE(decoded.back().empty()) << "ffmpeg could not decode " << out;
            if (c.kbps != 0) {
                const double seconds = static_cast<double>(wav.size() / 2) / c.rate;
                // The whole file counts, container included. 240000 bytes over 10 seconds give 192
                // kbit/s, and the 20% margin then accepts 153.6 to 230.4.
                const double kbps = static_cast<double>(read_file_bytes(out).size()) * 8 / 1000 / seconds;
                EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.2) << "the file's bit rate";
            }
        }
        // Samples are compared, not the encoded files, whose bytes may differ.
        EXPECT_EQ(decoded[0], decoded[1]) << "two renders decode differently";
        // Sizes count both channels, so the margin of 8192 samples is 4096 frames.
        EXPECT_NEAR(static_cast<double>(decoded[0].size()), static_cast<double>(wav.size()), 2.0 * 4096);
        for (int channel = 0; channel < 2; ++channel) {
            const double r = best_correlation(above_20_hz(wav, channel, c.rate), above_20_hz(decoded[0], channel, c.rate));
            EXPECT_GT(r, 0.99) << "channel " << channel;
        }
    }
}

// A higher quality gives a larger file; a choice the format cannot take is refused before rendering.
TEST(EncodedFormats, QualityReachesTheEncoderAndBadChoicesAreRefused) {
    const std::string song = kSource + "/examples/demo.ray";
    ScratchDir dir;
    for (const char* extension : {"mp3", "ogg", "opus"}) {
        SCOPED_TRACE(extension);
        std::vector<size_t> sizes;
        for (const char* quality : {"1", "9"}) {
            const std::string out = dir / (std::string("q") + quality + "." + extension);
            ASSERT_EQ(run_melkora_program({"--no-preview", "-q", "--quality", quality, "-o", out, song}).status, 0);
            sizes.push_back(read_file_bytes(out).size());
        }
        // The order of the quality loop matters: sizes[0] belongs to quality 1 and sizes[1] to
        // quality 9.
        EXPECT_LT(sizes[0], sizes[1]);
    }
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{"--quality", "5", "-o", dir / "x.wav", song}, "applies to .ogg, .opus and .mp3"},
        {{"--bitrate", "128", "-o", dir / "x.flac", song}, "applies to .ogg, .opus and .mp3"},
        {{"--quality", "5", "--bitrate", "128", "-o", dir / "x.mp3", song}, "not both"},
        {{"--bitrate", "320", "--rate", "22050", "-o", dir / "x.mp3", song}, "takes --bitrate 8 to 160"},
        {{"--bitrate", "600", "-o", dir / "x.opus", song}, "takes --bitrate 12 to 512"},
        {{"--quality", "11", "-o", dir / "x.ogg", song}, "quality 0-10"},
        {{"--rate", "44100", "-o", dir / "x.opus", song}, "Opus cannot hold a sample rate of 44100 Hz"},
        {{"-o", dir / "x.opus", song, "8", "22050"}, "Opus cannot hold a sample rate of 22050 Hz"},
    };
    for (const auto& r : refused) {
        std::vector<std::string> args = {"--no-preview"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.says);
        const ChildRun run = run_melkora_program(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
        // All rows share one folder, so an output left by one row fails the later ones as well.
        EXPECT_FALSE(file_exists(dir / "x.wav") || file_exists(dir / "x.mp3") || file_exists(dir / "x.opus"));
    }
    // The Opus default is said in one line on standard error.
    const ChildRun opus = run_melkora_program({"--no-preview", "-q", "-o", dir / "d.opus", song});
    EXPECT_EQ(opus.status, 0);
    // The whole text is compared, so any further line on standard error fails the test even though
    // -q is given. Unlike the explicit --rate 44100 refused above, the default rate is replaced
    // and the run succeeds.
    EXPECT_EQ(opus.err, "melkora: " + (dir / "d.opus") + ": Opus takes no 44100 Hz; rendering at 48000 Hz (--rate sets another)\n");
}
