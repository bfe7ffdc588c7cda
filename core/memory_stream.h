// A stdio stream whose bytes stay in memory, for console text that is
// printed or handed back later: open_memstream where the C library has it,
// on Windows an unnamed temporary file read back when its bytes are asked for.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

struct MemoryStream {
    FILE* stream = nullptr;   // null until opened, or when it could not be
#ifdef _WIN32
    std::string bytes;        // what was read back last
#else
    char* data = nullptr;     // open_memstream's buffer
    size_t size = 0;
#endif
    MemoryStream() = default;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    ~MemoryStream();
};

// Opens the stream; false when it cannot be made.
bool open_memory_stream(MemoryStream& memory);
// The bytes written so far, flushed first; NUL-terminated, valid until the
// next write.
std::string_view memory_stream_bytes(MemoryStream& memory);
