#include "api/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/stop_flag.h"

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

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_in_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links that ends at a name that does not exist
// yet: a plain create would make the file there.
int follow_dangling_links(const std::string& name, std::string* target) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = path;
            return 0;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n < 0) return errno;
        link[n] = '\0';
        path = link[0] == '/' ? std::string(link) : folder_of(path) + "/" + link;
    }
    return ELOOP;
}

// Six characters for a temporary name.
void random_suffix(char* out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32;
        for (uint8_t& b : bytes) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<uint8_t>(mix >> 56);
        }
    }
    for (int i = 0; i < 6; ++i) out[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
}

// Creates ".NAME.XXXXXX" beside the target with O_EXCL, with the mode a
// plain create gives (0666 less the umask); a file it replaces passes on its
// permissions and, as far as allowed, its owner, as a plain create keeps them.
int create_temporary(OutputFile& file, const struct stat* replaced) {
    const std::string name = name_in_folder(file.target);
    if (name.empty()) return EISDIR;
    if (name.size() > NAME_MAX) return ENAMETOOLONG;
    const std::string prefix = folder_of(file.target) + "/." + name.substr(0, NAME_MAX - 8) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[7] = {};
        random_suffix(suffix);
        const std::string path = prefix + suffix;
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int error = errno;
            close(fd);
            unlink(path.c_str());
            return error;
        }
        if (replaced != nullptr) {
            if ((replaced->st_uid != st.st_uid || replaced->st_gid != st.st_gid) &&
                fchown(fd, replaced->st_uid, replaced->st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
                // Another owner cannot be given away without the privilege; the file stays ours.
            }
            fchmod(fd, replaced->st_mode & 0777);
        }
        file.fd = fd;
        file.temporary = path;
        file.temporary_device = st.st_dev;
        file.temporary_inode = st.st_ino;
        return 0;
    }
    return EEXIST;
}

// A stream's WAV is built in anonymous memory, mapped like a file.
int create_backing_memory(OutputFile& file) {
    file.fd = memfd_create("melkora-output", MFD_CLOEXEC);
    return file.fd < 0 ? errno : 0;
}

// True while `path` still names the temporary file this run created.
bool still_ours(const OutputFile& file) {
    struct stat st {};
    return !file.temporary.empty() && lstat(file.temporary.c_str(), &st) == 0 && st.st_dev == file.temporary_device &&
           st.st_ino == file.temporary_inode;
}

void release(OutputFile& file) {
    if (file.view != nullptr) munmap(file.view, file.view_bytes);
    if (file.fd >= 0) close(file.fd);
    file = OutputFile{};
}

// Writes all bytes, waiting on a non-blocking descriptor; a stop request ends it with EINTR.
int write_all(int fd, const uint8_t* bytes, uint64_t length, const StopFlag* stop) {
    while (length != 0) {
        if (stop_requested(stop)) return EINTR;
        const ssize_t n = write(fd, bytes, static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)));
        if (n < 0) {
            if (errno == EAGAIN) {
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, -1);
                continue;
            }
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        length -= static_cast<uint64_t>(n);
    }
    return 0;
}

int write_to_stream(OutputFile& file, uint64_t length, const StopFlag* stop) {
    int fd = file.stream_fd;
    if (fd < 0) {
        // A FIFO's open waits for its reader.
        while ((fd = open(file.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)) < 0) {
            if (errno != EINTR) return errno;
            if (stop_requested(stop)) return EINTR;
        }
    }
    const int error = write_all(fd, file.view, length, stop);
    if (fd != file.stream_fd) close(fd);
    return error;
}

}  // namespace

int open_output_file(OutputFile& file, const char* name) {
    file = OutputFile{};
    if (std::strcmp(name, "-") == 0) {
        file.stream = true;
        file.stream_fd = STDOUT_FILENO;
        return create_backing_memory(file);
    }
    struct stat st {};
    if (stat(name, &st) != 0) {
        if (errno != ENOENT) return errno;
        // "dir/" names a directory that does not exist.
        if (name[0] != '\0' && name[std::strlen(name) - 1] == '/') return EISDIR;
        if (const int error = follow_dangling_links(name, &file.target); error != 0) return error;
        return create_temporary(file, nullptr);
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) return errno;
        file.stream = true;
        file.target = name;
        return create_backing_memory(file);
    }
    // A block device, a socket: nothing to write a WAV into.
    if (!S_ISREG(st.st_mode)) return ENODEV;
    // A plain create would open the existing file for writing: it must allow that.
    const int probe = open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (probe < 0) return errno;
    close(probe);
    char* real = realpath(name, nullptr);
    if (real == nullptr) return errno;
    file.target = real;
    std::free(real);
    return create_temporary(file, &st);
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

namespace {

// The last step of keeping a regular output: after `error` (0 when all went
// well) the temporary file is renamed over the target if it is still ours,
// else removed; returns the error that stopped it.
int move_into_place(OutputFile& file, int error) {
    if (error == 0 && !still_ours(file)) error = ENOENT;   // gone from its folder (or the folder is gone)
    if (error == 0 && rename(file.temporary.c_str(), file.target.c_str()) != 0) error = errno;
    if (error != 0) {
        discard_output_file(file);
        return error;
    }
    release(file);
    return 0;
}

}  // namespace

int keep_output_file(OutputFile& file, uint32_t frames, const StopFlag* stop) {
    const uint64_t length = kWavHeaderBytes + 4ull * frames;
    if (file.stream) {
        const int error = write_to_stream(file, length, stop);
        release(file);
        return error;
    }
    munmap(file.view, file.view_bytes);
    file.view = nullptr;
    // The file must still have the length it was given (another process may
    // have cut it short since it was unmapped); cutting it back to the kept
    // frames must not extend it with zeros.
    int error = 0;
    struct stat before {}, after {};
    if (fstat(file.fd, &before) != 0) {
        error = errno;
    } else if (static_cast<uint64_t>(before.st_size) != file.view_bytes) {
        error = EIO;
    } else if (ftruncate(file.fd, static_cast<off_t>(length)) != 0) {
        error = errno;
    } else if (fstat(file.fd, &after) != 0) {
        error = errno;
    } else if (static_cast<uint64_t>(after.st_size) != length) {
        error = EIO;
    }
    return move_into_place(file, error);
}

int keep_written_output_file(OutputFile& file, const StopFlag* stop) {
    int error = 0;
    const off_t length = lseek(file.fd, 0, SEEK_END);
    if (length < 0) {
        error = errno;
    } else if (file.stream) {
        // The written bytes, mapped in place of the view for the sequential write.
        if (file.view != nullptr) munmap(file.view, file.view_bytes);
        file.view = nullptr;
        file.view_bytes = 0;
        if (length > 0) {
            void* bytes = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, file.fd, 0);
            if (bytes == MAP_FAILED) {
                error = errno;
            } else {
                file.view = static_cast<uint8_t*>(bytes);
                file.view_bytes = static_cast<uint32_t>(length);
            }
        }
        if (error == 0) error = write_to_stream(file, static_cast<uint64_t>(length), stop);
        release(file);
        return error;
    }
    return move_into_place(file, error);
}

void discard_output_file(OutputFile& file) {
    if (still_ours(file)) unlink(file.temporary.c_str());
    release(file);
}
