#include "api/encoded_output.h"

#include <cctype>

#if MELKORA_ENCODERS
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "api/flac_output.h"

namespace {

constexpr uint32_t kEncodeBlockFrames = 4096;

// Formats that libsndfile does not encode here give 0, which names no format.
int sndfile_format(OutputFormat format) {
    switch (format) {
    case OutputFormat::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case OutputFormat::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case OutputFormat::Mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    default: return 0;
    }
}

// libvorbis's nominal bit rates (kbps, stereo at 44.1 kHz) of the qualities
// 0 to 10; libsndfile's Vorbis encoder takes only a quality.
constexpr double kVorbisNominalKbps[11] = {64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 500};

// The libsndfile compression level (0 best, 1 smallest) that asks for
// `kbps`: libsndfile sets MP3's constant rate to high - level * (high - low)
// (MPEG-1: 320 - 288 level, otherwise 160 - 152 level) and Opus's to
// (1 - level) * 250000 + 6000 bit/s per channel, each truncated, so the
// level is nudged by a fraction of a unit to land on `kbps` exactly.
double level_for_bitrate(OutputFormat format, uint32_t rate, uint32_t kbps) {
    if (format == OutputFormat::Mp3) {
        const double high = rate >= 32000 ? 320.0 : 160.0;
        const double span = rate >= 32000 ? 288.0 : 152.0;
        return (high - kbps - 0.25) / span;
    }
    if (format == OutputFormat::Opus) return 1.0 - (kbps * 1000.0 / 2 - 6000.0 + 0.5) / 250000.0;
    // Vorbis: the quality whose nominal rate is `kbps`, between table rows linearly.
    int q = 0;
    while (q < 9 && kbps > kVorbisNominalKbps[q + 1]) ++q;
    const double quality = q + (kbps - kVorbisNominalKbps[q]) / (kVorbisNominalKbps[q + 1] - kVorbisNominalKbps[q]);
    return 1.0 - quality / 10.0;
}

// What is asked of the encoder when neither a quality nor a bit rate is
// given: libsndfile's own defaults (about 128 kbps) lose enough of the NES
// voices' edges that the decoded audio strays from the WAV, so the defaults
// are those users pick to keep it: MP3 at quality 8 (lame's V2), Vorbis at
// quality 7, Opus at 192 kbps.
EncodeChoice default_choice(OutputFormat format) {
    EncodeChoice choice;
    if (format == OutputFormat::Opus) choice.bitrate_kbps = 192;
    else choice.quality = format == OutputFormat::Mp3 ? 8 : 7;
    return choice;
}

// Sets the encoder up before its first write.
void apply_choice(SNDFILE* out, OutputFormat format, uint32_t rate, EncodeChoice choice) {
    if (choice.quality < 0 && choice.bitrate_kbps == 0) choice = default_choice(format);
    if (format == OutputFormat::Mp3) {
        int mode = choice.quality >= 0 ? SF_BITRATE_MODE_VARIABLE : SF_BITRATE_MODE_CONSTANT;
        sf_command(out, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    }
    double level = choice.quality >= 0 ? (10 - choice.quality) / 10.0 : level_for_bitrate(format, rate, choice.bitrate_kbps);
    // The nudge may step past an end of the range, which libsndfile refuses.
    level = level < 0 ? 0 : level > 1 ? 1 : level;
    sf_command(out, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
}

}  // namespace
#endif

namespace {

const char* format_title(OutputFormat format) {
    return format == OutputFormat::Ogg ? "Ogg Vorbis" : format == OutputFormat::Opus ? "Opus" : "MP3";
}

// The MP3 bit rates lame has at a rate: MPEG-1 from 32000 Hz, MPEG-2 from
// 16000 Hz, MPEG-2.5 below.
void mp3_bitrate_range(uint32_t rate, uint32_t* low, uint32_t* high) {
    *low = rate >= 32000 ? 32 : 8;
    *high = rate >= 32000 ? 320 : rate >= 16000 ? 160 : 64;
}

void bitrate_range(OutputFormat format, uint32_t rate, uint32_t* low, uint32_t* high) {
    if (format == OutputFormat::Mp3) return mp3_bitrate_range(rate, low, high);
    *low = format == OutputFormat::Opus ? 12 : 64;
    *high = format == OutputFormat::Opus ? 512 : 500;
}

}  // namespace

std::string format_refuses_choice(OutputFormat format, uint32_t rate, const EncodeChoice& choice) {
    if (choice.quality < 0 && choice.bitrate_kbps == 0) return "";
    const char* option = choice.quality >= 0 ? "--quality" : "--bitrate";
    if (format != OutputFormat::Ogg && format != OutputFormat::Opus && format != OutputFormat::Mp3)
        return std::string(option) + " applies to .ogg, .opus and .mp3 outputs, which are encoded with loss";
    if (choice.quality >= 0 && choice.bitrate_kbps != 0)
        return "takes --quality (a variable bit rate) or --bitrate, not both";
    if (choice.quality > 10) return "--quality is 0 to 10";
    if (choice.bitrate_kbps == 0) return "";
    uint32_t low = 0, high = 0;
    bitrate_range(format, rate, &low, &high);
    if (choice.bitrate_kbps >= low && choice.bitrate_kbps <= high) return "";
    return std::string(format_title(format)) + " at " + std::to_string(rate) + " Hz takes --bitrate " +
           std::to_string(low) + " to " + std::to_string(high) + " (kbps), not " + std::to_string(choice.bitrate_kbps);
}

OutputFormat output_format_of(const std::string& name) {
#ifdef _WIN32
    const size_t slash = name.find_last_of("/\\:");
#else
    const size_t slash = name.rfind('/');
#endif
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return OutputFormat::Wav;
    std::string extension;
    for (const char c : last.substr(dot + 1)) extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "wav") return OutputFormat::Wav;
#if !MELKORA_ENCODERS
    // A build without the encoders writes WAV files only.
    return OutputFormat::Unknown;
#endif
    if (extension == "flac") return OutputFormat::Flac;
    if (extension == "ogg") return OutputFormat::Ogg;
    if (extension == "opus") return OutputFormat::Opus;
    if (extension == "mp3") return OutputFormat::Mp3;
    return OutputFormat::Unknown;
}

#if MELKORA_ENCODERS
const char* writable_extensions() { return ".wav, .flac, .ogg, .opus, .mp3"; }

std::string format_refuses_rate(OutputFormat format, uint32_t rate) {
    const std::string at = std::to_string(rate) + " Hz";
    switch (format) {
    case OutputFormat::Wav: return "";
    case OutputFormat::Unknown: return "";
    case OutputFormat::Flac: return flac_can_hold_rate(rate) ? "" : "FLAC cannot hold a sample rate of " + at;
    case OutputFormat::Opus:
        if (rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000) return "";
        return "Opus cannot hold a sample rate of " + at + " (it takes 8000, 12000, 16000, 24000 or 48000 Hz)";
    case OutputFormat::Mp3:
        for (const uint32_t r : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u})
            if (rate == r) return "";
        return "MP3 cannot hold a sample rate of " + at + " (it takes 8000 to 48000 Hz in the MPEG steps)";
    case OutputFormat::Ogg: {
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = 2;
        info.format = sndfile_format(format);
        // libsndfile judges the format, channels and rate together, and the extra limit refuses
        // rates above 200000 that it would let through.
        return sf_format_check(&info) && rate <= 200000 ? "" : "Ogg Vorbis cannot hold a sample rate of " + at;
    }
    }
    return "";
}

namespace {

// The encoder's file: every write checked, the first failure kept.
struct SndfileTarget {
    int fd;
    int error = 0;   // errno of the first failed or short write, seek or read
};

sf_count_t target_length(void* user) {
    struct stat st {};
    return fstat(static_cast<SndfileTarget*>(user)->fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
}
sf_count_t target_seek(sf_count_t offset, int whence, void* user) {
    auto& target = *static_cast<SndfileTarget*>(user);
    const off_t at = lseek(target.fd, static_cast<off_t>(offset), whence);
    if (at < 0 && target.error == 0) target.error = errno;
    return at;
}
sf_count_t target_read(void* bytes, sf_count_t count, void* user) {
    auto& target = *static_cast<SndfileTarget*>(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = read(target.fd, static_cast<uint8_t*>(bytes) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && target.error == 0) target.error = errno;
        if (n <= 0) break;
        done += n;
    }
    return done;
}
sf_count_t target_write(const void* bytes, sf_count_t count, void* user) {
    auto& target = *static_cast<SndfileTarget*>(user);
    // After a failure nothing more is written: the stream is lost anyway.
    if (target.error != 0) return 0;
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t n = write(target.fd, static_cast<const uint8_t*>(bytes) + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            target.error = n < 0 ? errno : EIO;
            break;
        }
        done += n;
    }
    return done;
}
sf_count_t target_tell(void* user) { return lseek(static_cast<SndfileTarget*>(user)->fd, 0, SEEK_CUR); }

// Encodes with libsndfile into file.fd from its start. Returns "", or why it failed.
std::string encode_with_sndfile(OutputFile& file, uint32_t frames, uint32_t rate, OutputFormat format,
                                const EncodeChoice& choice) {
    if (lseek(file.fd, 0, SEEK_SET) != 0 || ftruncate(file.fd, 0) != 0) return std::strerror(errno);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = sndfile_format(format);
    SndfileTarget target{file.fd};
    SF_VIRTUAL_IO io{target_length, target_seek, target_read, target_write, target_tell};
    SNDFILE* out = sf_open_virtual(&io, SFM_WRITE, &info, &target);
    if (out == nullptr) return target.error != 0 ? std::strerror(target.error) : sf_strerror(nullptr);
    apply_choice(out, format, rate, choice);
    // In blocks: the Vorbis encoder takes its buffer for a write on the stack.
    // The samples go in as 32-bit values (s * 65536, exact): libsndfile's
    // 16-bit path into its MP3 encoder garbles the audio.
    const int16_t* samples = reinterpret_cast<const int16_t*>(file.samples());
    std::vector<int> block(2 * kEncodeBlockFrames);
    std::string why;
    for (uint32_t done = 0; done < frames && why.empty() && target.error == 0;) {
        const uint32_t n = frames - done < kEncodeBlockFrames ? frames - done : kEncodeBlockFrames;
        const int16_t* from = samples + 2 * static_cast<size_t>(done);
        for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) block[i] = static_cast<int>(static_cast<uint32_t>(from[i]) << 16);
        if (sf_writef_int(out, block.data(), n) != static_cast<sf_count_t>(n)) why = sf_strerror(out);
        done += n;
    }
    if (sf_close(out) != 0 && why.empty()) why = "the encoder could not finish the stream";
    if (target.error != 0) return std::strerror(target.error);
    return why;
}

// Decodes the stream just written: it must hold exactly the frames given, at
// the rate given (an encoder whose allocation failed may go on and write a
// stream that says nothing of it).
std::string read_encoded_back(int fd, uint32_t frames, uint32_t rate) {
    if (lseek(fd, 0, SEEK_SET) != 0) return std::strerror(errno);
    SF_INFO info{};
    SndfileTarget source{fd};
    SF_VIRTUAL_IO io{target_length, target_seek, target_read, target_write, target_tell};
    SNDFILE* in = sf_open_virtual(&io, SFM_READ, &info, &source);
    if (in == nullptr) return "the encoded stream cannot be read back";
    sf_count_t decoded = 0;
    if (info.channels == 2 && info.samplerate == static_cast<int>(rate) && info.frames == frames) {
        short block[2 * kEncodeBlockFrames];
        for (sf_count_t n; (n = sf_readf_short(in, block, kEncodeBlockFrames)) > 0;) decoded += n;
    }
    const bool read_well = sf_error(in) == SF_ERR_NO_ERROR && source.error == 0;
    sf_close(in);
    if (decoded == frames && read_well) return "";
    return "the encoded stream read back holds " + std::to_string(decoded) + " frames, not " + std::to_string(frames);
}

// The encoders behind libsndfile do not all survive a failed allocation, so
// they run in a child process that shares the output file: a child that
// dies takes nothing with it, and this process waits for it without
// blocking a stop request. The child's reason comes back through a pipe;
// a pipe closed without one means the child died.
std::string encode_in_child(OutputFile& file, uint32_t frames, uint32_t rate, OutputFormat format,
                            const EncodeChoice& choice, const StopFlag* stop) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return std::string("cannot start the encoder: ") + std::strerror(errno);
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        return std::string("cannot start the encoder: ") + std::strerror(error);
    }
    if (child == 0) {
        // Signals are this process's parent's business: it ends the child when told to stop.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        close(ends[0]);
        // libsndfile prints some of its complaints: never into this process's output.
        if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) dup2(null, STDOUT_FILENO);
        std::string why = encode_with_sndfile(file, frames, rate, format, choice);
        // A stream of no frames is not always readable by libsndfile itself (MP3, Opus).
        if (why.empty() && frames != 0) why = read_encoded_back(file.fd, frames, rate);
        const std::string message = why.empty() ? std::string("ok") : "no" + why;
        if (write(ends[1], message.data(), message.size()) < 0) _exit(1);
        _exit(0);
    }
    close(ends[1]);
    std::string message;
    bool stopped = false;
    for (;;) {
        if (stop_requested(stop)) {
            stopped = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd ready{ends[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char part[512];
        const ssize_t n = read(ends[0], part, sizeof part);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        message.append(part, static_cast<size_t>(n));
    }
    close(ends[0]);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (stopped) return "interrupted";
    if (message == "ok") return "";
    if (message.size() > 2) return message.substr(2);
    if (waited == child && WIFSIGNALED(status))
        return std::string("the encoder died (") + strsignal(WTERMSIG(status)) + "), most likely for want of memory";
    return "the encoder ended without finishing the stream";
}

// The stream as written must start as its format does.
std::string check_encoded_start(int fd, OutputFormat format, uint32_t frames) {
    uint8_t head[4] = {};
    ssize_t n;
    while ((n = pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return std::string("cannot read the encoded stream back: ") + std::strerror(errno);
    // The MP3 encoder writes nothing at all for no frames.
    if (n == 0 && frames == 0 && format == OutputFormat::Mp3) return "";
    const bool fits = n == static_cast<ssize_t>(sizeof head) &&
                      (format == OutputFormat::Flac ? std::memcmp(head, "fLaC", 4) == 0
                       : format == OutputFormat::Mp3 ? std::memcmp(head, "ID3", 3) == 0 || (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0)
                                                     : std::memcmp(head, "OggS", 4) == 0);
    return fits ? "" : "the encoded stream read back does not start as it should";
}

}  // namespace

std::string write_encoded(OutputFile& file, uint32_t frames, uint32_t rate, OutputFormat format,
                          const EncodeChoice& choice, const StopFlag* stop) {
    std::string why = format == OutputFormat::Flac ? write_flac(file, frames, rate, stop)
                                                   : encode_in_child(file, frames, rate, format, choice, stop);
    if (why.empty()) why = check_encoded_start(file.fd, format, frames);
    return why;
}
#else
const char* writable_extensions() { return ".wav (this build has no encoders)"; }

std::string format_refuses_rate(OutputFormat, uint32_t) { return ""; }

std::string write_encoded(OutputFile&, uint32_t, uint32_t, OutputFormat, const EncodeChoice&, const StopFlag*) {
    return "this build has no encoders";
}
#endif
