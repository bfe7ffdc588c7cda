// What the output file's two system implementations share: the WAV header
// and the sample area handed over for reading back.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "api/output_file.h"

namespace {

// Fills in the 44-byte WAV header at the start of the view, low byte first, and hands the view
// over to a KeptSamples for reading back.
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
    // Bytes per second: two 16-bit channels take 4 bytes a frame, so a rate of 48000 gives 192000.
    put_u32(h + 28, rate * 4u);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    put_tag(h + 36, "data");
    put_u32(h + 40, 0);
}

void finish_wav_header(OutputFile& file, uint32_t frames) {
    put_u32(file.view + 40, 4u * frames);
    // Counts what follows this field: 44 header bytes less the first 8, plus the samples.
    put_u32(file.view + 4, 4u * frames + 36u);
}

int hold_sample_area(OutputFile& file, KeptSamples* kept) {
    kept->area = file.view;
    kept->area_bytes = file.view_bytes;
    // With the view cleared, releasing `file` no longer unmaps it; release_kept_samples must.
    file.view = nullptr;
    file.view_bytes = 0;
    return 0;
}

uint32_t read_sample_area(const KeptSamples& kept, uint64_t from, uint32_t count, StereoFrame* out) {
    // Keeps the unsigned subtraction below from wrapping.
    if (from >= kept.area_bytes) return 0;
    // Whole frames only: 10 bytes left give at most 2.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, (kept.area_bytes - from) / 4));
    std::memcpy(out, kept.area + from, 4ull * n);
    return n;
}
