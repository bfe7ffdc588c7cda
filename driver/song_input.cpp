#include "driver/song_input.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#endif

#include <cerrno>
#include <cstring>

namespace {

// The most a song read from a pipe or a device may hold.
constexpr size_t kMaxStreamedSongBytes = size_t{256} << 20;

}  // namespace

int read_song_stream(const char* song, const StopFlag* stop, std::vector<uint8_t>* bytes) {
    const bool from_stdin = std::strcmp(song, "-") == 0;
#ifdef _WIN32
    if (from_stdin) _setmode(STDIN_FILENO, _O_BINARY);
    const int fd = from_stdin ? STDIN_FILENO : open(song, O_RDONLY | O_BINARY | O_NOINHERIT);
#else
    // Non-blocking: a FIFO's open would wait for its writer, out of reach of a stop request.
    const int fd = from_stdin ? STDIN_FILENO : open(song, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) return -1;
    int error = 0;
    uint8_t chunk[65536];
    for (;;) {
        if (stop_flagged(stop)) {
            error = EINTR;
            break;
        }
#ifndef _WIN32
        // A FIFO no writer has opened yet is not ready, so this waits for one.
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
#endif
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        // A device that never ends (/dev/zero) must not fill the memory.
        if (bytes->size() + static_cast<size_t>(n) > kMaxStreamedSongBytes) {
            error = EFBIG;
            break;
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    if (!from_stdin) close(fd);
    return error;
}
