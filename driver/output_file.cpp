#include "driver/output_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "core/console.h"

namespace {

void put_u16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_tag(uint8_t* p, const char* tag) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(tag[i]);
}

}  // namespace

int open_output_file(OutputFile& file, const char* name) {
    file = OutputFile{};
    file.fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (file.fd < 0) return errno;
    // Only a regular file can be sized and mapped; a FIFO or a device given
    // as the output is left alone (and never removed by a failed run).
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(file.fd);
        file.fd = -1;
        return ENODEV;
    }
    return 0;
}

int map_output_file(OutputFile& file, uint32_t frames, int* stage) {
    const uint32_t bytes = kWavHeaderBytes + 4u * frames;
    *stage = 2;
    if (ftruncate(file.fd, bytes) != 0) return errno;
    // Reserve the space now: a full disk is then a clear failure here rather
    // than a fault when a mapped page cannot be written back.
    const int reserved = posix_fallocate(file.fd, 0, bytes);
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return reserved;
    *stage = 3;
    void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (view == MAP_FAILED) return errno;
    file.view = static_cast<uint8_t*>(view);
    file.view_bytes = bytes;
    file.capacity = frames;
    return 0;
}

void write_wav_header(OutputFile& file, uint32_t rate) {
    uint8_t* h = file.view;
    put_tag(h + 0, "RIFF");
    put_u32(h + 4, 0);
    put_tag(h + 8, "WAVE");
    put_tag(h + 12, "fmt ");
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 2);
    put_u32(h + 24, rate);
    put_u32(h + 28, rate * 4u);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    put_tag(h + 36, "data");
    put_u32(h + 40, 0);
}

void finish_wav_header(OutputFile& file, uint32_t frames) {
    put_u32(file.view + 40, 4u * frames);
    put_u32(file.view + 4, 4u * frames + 36u);
}

void close_output_file(OutputFile& file) {
    if (file.view != nullptr) munmap(file.view, file.view_bytes);
    if (file.fd >= 0) close(file.fd);
    file = OutputFile{};
}

void normalise_samples(StereoFrame* samples, uint32_t frames) {
    say("音量調整中...");
    if (frames != 0) {
        int32_t peak = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i].left)));
            peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i].right)));
        }
        if (peak != 0) {
            say("音量調整で%f倍します。\n", static_cast<double>(32768.0f / static_cast<float>(peak)));
            // The printed factor is the real quotient of 32768; the applied one
            // the integer quotient of 32767, so peaks of 16384 and up stay as they are.
            const int32_t factor = 32767 / peak;
            if (factor >= 1) {
                for (uint32_t i = 0; i < frames; ++i) {
                    samples[i].left = static_cast<int16_t>(samples[i].left * factor);
                    samples[i].right = static_cast<int16_t>(samples[i].right * factor);
                }
            }
        }
    }
    say("調整完了。\n");
}
