/*
 * Shows a position line on standard error, redrawn by its own thread from an atomic frame counter.
 * Starting fills the fields before the thread exists; stopping joins it and then draws once more.
 * The thread holds a reference to the line, so the line and its counter must stay in place until
 * the stop.
 */
#include "driver/progress.h"

#include <unistd.h>
#if defined(__EMSCRIPTEN__)
#include <emscripten.h>
#endif

#include <chrono>
#include <cstdio>
#include <exception>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

void draw(const ProgressLine& line) {
    const uint32_t done = line.position->load(std::memory_order_acquire);
    const uint32_t at = done / line.rate;
    const uint32_t all = line.total / line.rate;
    // The 64-bit product keeps 100 * done from wrapping, as 32 bits would past about 42.9 million
    // frames.
    const unsigned percent = line.total != 0 ? static_cast<unsigned>(100ull * done / line.total) : 100u;
    std::fprintf(stderr, "\r%s %02u:%02u:%02u / %02u:%02u:%02u %3u%%", line.label, at / 3600, at % 3600 / 60, at % 60,
                 all / 3600, all % 3600 / 60, all % 60, percent);
    std::fflush(stderr);
}

}  // namespace

#if defined(__EMSCRIPTEN__)
// The WebAssembly build's standard descriptors are always terminals to its
// own runtime; Node.js knows what they are.
bool is_terminal(int fd) { return EM_ASM_INT({ return require('tty').isatty($0) ? 1 : 0; }, fd) == 1; }
#else
bool is_terminal(int fd) { return isatty(fd) == 1; }
#endif

bool stderr_is_terminal() { return is_terminal(STDERR_FILENO); }

void start_progress_line(ProgressLine& line, const char* label, const std::atomic<uint32_t>* position,
                         uint32_t total, uint32_t rate) {
    line.label = label;
    line.position = position;
    line.total = total;
    // draw divides by the rate, so zero becomes 1.
    line.rate = rate != 0 ? rate : 1;
    line.stop = false;
    try {
        line.thread = std::thread([&line] {
            std::unique_lock<std::mutex> lock(line.mutex);
            while (!line.stop) {
                draw(line);
                // Releases the mutex while waiting; an early wake only redraws sooner.
                line.wake.wait_for(lock, kRedrawInterval);
            }
        });
    } catch (const std::exception&) {
        // No thread (or no memory for one), no line: nothing else depends on it.
    }
}

void stop_progress_line(ProgressLine& line) {
    // Also covers a thread that never started and a repeated stop.
    if (!line.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(line.mutex);
        line.stop = true;
    }
    line.wake.notify_one();
    line.thread.join();
    draw(line);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
