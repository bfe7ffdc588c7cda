/*
 * Captures stdio output for reading back: the Windows branch rereads a temporary file into a
 * string, the other returns a view of the stream's own buffer.
 */
#include "core/memory_stream.h"

#include <cstdlib>

#ifdef _WIN32
bool open_memory_stream(MemoryStream& memory) {
    memory.stream = std::tmpfile();
    return memory.stream != nullptr;
}

std::string_view memory_stream_bytes(MemoryStream& memory) {
    memory.bytes.clear();
    if (memory.stream == nullptr) return memory.bytes;
    std::fflush(memory.stream);
    const long end = std::ftell(memory.stream);
    if (end > 0 && std::fseek(memory.stream, 0, SEEK_SET) == 0) {
        memory.bytes.resize(static_cast<size_t>(end));
        // A short read trims the string to the bytes obtained.
        memory.bytes.resize(std::fread(memory.bytes.data(), 1, memory.bytes.size(), memory.stream));
    }
    // Later writes must append, and C requires repositioning between a read and a write.
    std::fseek(memory.stream, 0, SEEK_END);
    return memory.bytes;
}

MemoryStream::~MemoryStream() {
    if (stream != nullptr) std::fclose(stream);
}
#else
bool open_memory_stream(MemoryStream& memory) {
    memory.stream = open_memstream(&memory.data, &memory.size);
    return memory.stream != nullptr;
}

std::string_view memory_stream_bytes(MemoryStream& memory) {
    if (memory.stream == nullptr) return {};
    // The flush brings data and size up to date.
    std::fflush(memory.stream);
    return memory.data != nullptr ? std::string_view(memory.data, memory.size) : std::string_view();
}

MemoryStream::~MemoryStream() {
    // Closing can still update data, so the buffer is freed only afterwards.
    if (stream != nullptr) std::fclose(stream);
    std::free(data);
}
#endif
