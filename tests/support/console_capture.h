// Capturing a render's console in-process.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/console.h"

// A console whose text goes to a memory buffer, as UTF-8 unless asked
// otherwise; hand console() to what prints.
class ConsoleCapture {
public:
    explicit ConsoleCapture(ConsoleEncoding encoding = ConsoleEncoding::Utf8) {
        console_.stream = open_memstream(&data_, &size_);
        console_.encoding = encoding;
    }
    ~ConsoleCapture() {
        std::fclose(console_.stream);
        std::free(data_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    Console& console() { return console_; }
    std::string text() {
        std::fflush(console_.stream);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    Console console_;
};
