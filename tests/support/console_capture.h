// Capturing the program's console in-process.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/console.h"

// Sends the console to a memory buffer, as UTF-8, for the life of the object.
class ConsoleCapture {
public:
    explicit ConsoleCapture(ConsoleEncoding encoding = ConsoleEncoding::Utf8) {
        previous_ = program_console.encoding;
        stream_ = open_memstream(&data_, &size_);
        program_console.stream = stream_;
        program_console.encoding = encoding;
    }
    ~ConsoleCapture() {
        program_console.stream = nullptr;
        program_console.encoding = previous_;
        std::fclose(stream_);
        std::free(data_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string text() {
        std::fflush(stream_);
        return std::string(data_, size_);
    }

private:
    FILE* stream_ = nullptr;
    char* data_ = nullptr;
    size_t size_ = 0;
    ConsoleEncoding previous_;
};
