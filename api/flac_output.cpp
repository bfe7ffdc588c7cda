/*
 * Encodes 16-bit stereo frames held in memory into a FLAC stream on an open descriptor, through
 * libFLAC's callbacks. write_flac configures the encoder, starts it and feeds it blocks; libFLAC
 * hands the encoded bytes to write_bytes and moves in the file with seek_to and tell. The
 * callbacks share one FlacTarget, which keeps errno so that a system error is reported in place of
 * the encoder's state. Settings must precede init, and finish comes before delete so that its
 * result can be checked.
 */
#include "api/flac_output.h"

#include <FLAC/format.h>
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Frames handed to the encoder per call.
constexpr uint32_t kFlacBlockFrames = 4096;

// Must outlive the encoder, whose callbacks hold a pointer to it. The descriptor is borrowed and
// is not closed here.
struct FlacTarget {
    int fd;
    int error = 0;   // errno of the first failed write or seek
};

FLAC__StreamEncoderWriteStatus write_bytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                           uint32_t, uint32_t, void* context) {
    auto& target = *static_cast<FlacTarget*>(context);
    // One write may take only part of the buffer, so the loop goes on from the first byte not
    // taken.
    while (bytes > 0) {
        const ssize_t n = ::write(target.fd, buffer, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return sets no errno, so EIO keeps the error nonzero.
            target.error = n < 0 ? errno : EIO;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        buffer += n;
        bytes -= static_cast<size_t>(n);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The encoder seeks back to complete the stream information (length, MD5)
// once all frames are written.
FLAC__StreamEncoderSeekStatus seek_to(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* context) {
    auto& target = *static_cast<FlacTarget*>(context);
    if (lseek(target.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        // A pipe cannot seek: error stays 0, so the stream can still succeed with its stream
        // information as first written.
        if (errno == ESPIPE) return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
        target.error = errno;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* context) {
    const off_t at = lseek(static_cast<FlacTarget*>(context)->fd, 0, SEEK_CUR);
    if (at < 0) return errno == ESPIPE ? FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED : FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Takes the reason before the delete, since the state is read from the encoder; the caller must
// not use the encoder afterwards.
std::string failure(FLAC__StreamEncoder* encoder, const FlacTarget& target) {
    std::string why = target.error != 0 ? std::strerror(target.error)
                                        : FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)];
    FLAC__stream_encoder_delete(encoder);
    return why;
}

}  // namespace

bool is_flac_name(const std::string& name) {
    if (name.size() < 5) return false;
    const char* end = name.c_str() + name.size() - 5;
    return strcasecmp(end, ".flac") == 0;
}

bool flac_can_hold_rate(uint32_t rate) { return FLAC__format_sample_rate_is_valid(rate) != 0; }

std::string write_flac(OutputFile& file, uint32_t frames, uint32_t rate, const StopFlag* stop) {
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    if (encoder == nullptr) return std::strerror(ENOMEM);
    FlacTarget target{file.fd};
    FLAC__stream_encoder_set_channels(encoder, 2);
    FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
    FLAC__stream_encoder_set_sample_rate(encoder, rate);
    FLAC__stream_encoder_set_compression_level(encoder, 5);
    // A rate the frame headers cannot spell is carried in the stream
    // information only, outside the streamable subset.
    FLAC__stream_encoder_set_streamable_subset(encoder, FLAC__format_sample_rate_is_subset(rate));
    // The count is exact, so an output that cannot be rewritten at the end still states the right
    // length.
    FLAC__stream_encoder_set_total_samples_estimate(encoder, frames);
    if (lseek(file.fd, 0, SEEK_SET) < 0 && errno != ESPIPE) target.error = errno;
    if (target.error != 0) return failure(encoder, target);
    const FLAC__StreamEncoderInitStatus init =
        FLAC__stream_encoder_init_stream(encoder, write_bytes, seek_to, tell, nullptr, &target);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        if (init == FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE) {
            FLAC__stream_encoder_delete(encoder);
            return "FLAC cannot hold a sample rate of " + std::to_string(rate) + " Hz";
        }
        FLAC__stream_encoder_delete(encoder);
        return FLAC__StreamEncoderInitStatusString[init];
    }
    const StereoFrame* samples = file.samples();
    FLAC__int32 block[2 * kFlacBlockFrames];
    for (uint32_t at = 0; at < frames;) {
        if (stop_flagged(stop)) {
            FLAC__stream_encoder_delete(encoder);
            return "interrupted";
        }
        // For 10000 frames the blocks are 4096, 4096 and 1808. libFLAC counts n per channel, so 2
        // * n values are filled.
        const uint32_t n = frames - at < kFlacBlockFrames ? frames - at : kFlacBlockFrames;
        for (uint32_t i = 0; i < n; ++i) {
            block[2 * i] = samples[at + i].left;
            block[2 * i + 1] = samples[at + i].right;
        }
        if (!FLAC__stream_encoder_process_interleaved(encoder, block, n)) return failure(encoder, target);
        at += n;
    }
    // Encodes the samples still buffered and completes the stream information, so a write or seek
    // can still fail here.
    if (!FLAC__stream_encoder_finish(encoder)) return failure(encoder, target);
    FLAC__stream_encoder_delete(encoder);
    return target.error != 0 ? std::strerror(target.error) : std::string();
}
