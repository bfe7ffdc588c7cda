#include "api/encoded_output.h"

#include <cctype>

#if MELKORA_ENCODERS
#include <sndfile.h>
#include <unistd.h>

#include "api/flac_output.h"

namespace {

constexpr uint32_t kEncodeBlockFrames = 4096;

int sndfile_format(OutputFormat format) {
    switch (format) {
    case OutputFormat::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case OutputFormat::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case OutputFormat::Mp3: return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    default: return 0;
    }
}

}  // namespace
#endif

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
        return sf_format_check(&info) && rate <= 200000 ? "" : "Ogg Vorbis cannot hold a sample rate of " + at;
    }
    }
    return "";
}

std::string write_encoded(OutputFile& file, uint32_t frames, uint32_t rate, OutputFormat format) {
    if (format == OutputFormat::Flac) return write_flac(file, frames, rate);
    if (lseek(file.fd, 0, SEEK_SET) != 0 || ftruncate(file.fd, 0) != 0) return "cannot reset the file";
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = sndfile_format(format);
    SNDFILE* out = sf_open_fd(file.fd, SFM_WRITE, &info, SF_FALSE);
    if (out == nullptr) return sf_strerror(nullptr);
    // In blocks: the Vorbis encoder takes its buffer for a write on the stack.
    const short* samples = reinterpret_cast<const short*>(file.samples());
    std::string why;
    for (uint32_t done = 0; done < frames && why.empty();) {
        const uint32_t n = frames - done < kEncodeBlockFrames ? frames - done : kEncodeBlockFrames;
        if (sf_writef_short(out, samples + 2 * static_cast<size_t>(done), n) != static_cast<sf_count_t>(n))
            why = sf_strerror(out);
        done += n;
    }
    if (sf_close(out) != 0 && why.empty()) why = "the encoder could not finish the stream";
    return why;
}
#else
const char* writable_extensions() { return ".wav (this build has no encoders)"; }

std::string format_refuses_rate(OutputFormat, uint32_t) { return ""; }

std::string write_encoded(OutputFile&, uint32_t, uint32_t, OutputFormat) { return "this build has no encoders"; }
#endif
