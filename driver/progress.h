// A progress line on standard error for a terminal: song position, length
// and percentage, redrawn a few times a second from a thread of its own
// while the work reads nothing of it but an atomic counter.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct ProgressLine {
    const std::atomic<uint32_t>* position = nullptr;   // frames done so far
    uint32_t total = 0;                                // frames in all
    uint32_t rate = 1;
    const char* label = "";
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

// True when standard error is a terminal.
bool stderr_is_terminal();
// True when the descriptor is a terminal (under Node.js, as Node.js sees it).
bool is_terminal(int fd);

// Starts redrawing "LABEL hh:mm:ss / hh:mm:ss  NN%" on standard error.
void start_progress_line(ProgressLine& line, const char* label, const std::atomic<uint32_t>* position,
                         uint32_t total, uint32_t rate);
// Draws the line a last time, ends it and stops the thread.
void stop_progress_line(ProgressLine& line);
