#include "api/output_file.h"

#include <fcntl.h>
#include <limits.h>
#if defined(__linux__)
#include <linux/capability.h>
#endif
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/stop_flag.h"

namespace {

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
#if defined(__linux__)
    const bool random = getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes);
#else
    const bool random = false;
#endif
    if (!random) {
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

// "FOLDER/.NAME." for the target's temporary names (the name shortened so
// that six more characters still fit).
std::string temporary_prefix(const std::string& target) {
    const std::string name = name_in_folder(target);
    return folder_of(target) + "/." + name.substr(0, NAME_MAX - 8) + ".";
}

// The path through which an unnamed file can be linked in without privileges.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The permissions a plain create gives, 0666 less the umask (read from
// /proc, which leaves the umask as it is); 0 when it cannot be told.
mode_t created_mode() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
        found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    return found ? static_cast<mode_t>(0666 & ~mask) : 0;
}

// Takes `fd` as the file the WAV is rendered into. A file it replaces passes
// on its permissions and, as far as allowed, its owner, as a plain create
// keeps them.
int adopt_temporary(OutputFile& file, int fd, std::string path, const struct stat* replaced) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        if (!path.empty()) unlink(path.c_str());
        return error;
    }
    if (replaced != nullptr) {
        if ((replaced->st_uid != st.st_uid || replaced->st_gid != st.st_gid) &&
            fchown(fd, replaced->st_uid, replaced->st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), replaced->st_gid) != 0) {
            // Another owner cannot be given away without the privilege; the file stays ours.
        }
        fchmod(fd, replaced->st_mode & 0777);
    } else if (const mode_t mode = created_mode(); mode != 0 && (st.st_mode & 0777) != mode) {
        // Whatever the file was made with, the output gets what a plain create gives.
        fchmod(fd, mode);
    }
    file.fd = fd;
    file.unnamed = path.empty();
    file.temporary = std::move(path);
    file.temporary_device = st.st_dev;
    file.temporary_inode = st.st_ino;
    return 0;
}

// An unnamed file in the target's folder (O_TMPFILE), with the mode a plain
// create gives (0666 less the umask); -1 where the filesystem cannot make
// one, or it could not be linked in at the end (no /proc).
int create_unnamed(const OutputFile& file) {
    const int fd = open(folder_of(file.target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat through_proc {}, direct {};
    if (stat(descriptor_path(fd).c_str(), &through_proc) != 0 || fstat(fd, &direct) != 0 ||
        through_proc.st_ino != direct.st_ino || through_proc.st_dev != direct.st_dev) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tries ".NAME.XXXXXX" names beside the target with `make` until it does not
// find the name taken (EEXIST); returns what it returned.
template <typename Make>
int with_free_name(const OutputFile& file, Make make) {
    const std::string prefix = temporary_prefix(file.target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[7] = {};
        random_suffix(suffix);
        if (const int error = make(prefix + suffix); error != EEXIST) return error;
    }
    return EEXIST;
}

// Creates the file the WAV is rendered into: unnamed where the filesystem
// allows it, else ".NAME.XXXXXX" beside the target with O_EXCL; either way
// with the mode a plain create gives.
int create_temporary(OutputFile& file, const struct stat* replaced) {
    const std::string name = name_in_folder(file.target);
    if (name.empty()) return EISDIR;
    if (name.size() > NAME_MAX) return ENAMETOOLONG;
    if (const int fd = create_unnamed(file); fd >= 0) return adopt_temporary(file, fd, "", replaced);
    return with_free_name(file, [&](const std::string& path) {
        // The name is copied before the file exists: nothing may throw once it does.
        std::string name = path;
        const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd < 0 ? errno : adopt_temporary(file, fd, std::move(name), replaced);
    });
}

// Gives the unnamed file its temporary name, for the rename over the target
// (a link cannot replace an existing name).
int name_temporary(OutputFile& file) {
    const std::string source = descriptor_path(file.fd);
    return with_free_name(file, [&](const std::string& path) {
        std::string name = path;   // copied before the link exists
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
        file.temporary.swap(name);
        file.unnamed = false;
        return 0;
    });
}

// True when this process may replace a name in a sticky folder that neither
// it nor the name's file belongs to (CAP_FOWNER).
bool may_override_ownership() {
#if defined(__linux__)
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
    return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
#else
    return geteuid() == 0;
#endif
}

int refuse(OutputFile& file, int error, const char* why) {
    file.why = why;
    return error;
}

// The target's folder must let this user add names (the temporary file) and
// replace the target's name (the rename at the end); a target that exists
// (`existing`) must not be a mount point, which no rename replaces. All of it
// is known before rendering, so a run that could not keep its WAV does not
// start.
int check_replaceable(OutputFile& file, const char* name, const struct stat* existing) {
    const std::string folder = folder_of(file.target);
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        if (errno != EACCES) return errno;
        return refuse(file, EACCES, "its folder does not let this user add or replace names (write and search permission)");
    }
    if (existing == nullptr) return 0;
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) return errno;
    const uid_t user = geteuid();
    if ((dir.st_mode & S_ISVTX) != 0 && existing->st_uid != user && dir.st_uid != user && !may_override_ownership())
        return refuse(file, EPERM,
                      "belongs to another user in a folder with the sticky bit, so it cannot be replaced");
#if defined(STATX_ATTR_MOUNT_ROOT)
    struct statx stx {};
    if (statx(AT_FDCWD, name, 0, STATX_BASIC_STATS, &stx) == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return refuse(file, EBUSY, "is a mount point, which a rename cannot replace");
#else
    // A C library without statx: a file on another device than its folder is
    // mounted there (a bind mount within one filesystem then fails only at
    // the rename).
    (void)name;
    if (existing->st_dev != dir.st_dev) return refuse(file, EBUSY, "is a mount point, which a rename cannot replace");
#endif
    return 0;
}

// A stream's WAV is built in anonymous memory, mapped like a file.
int create_backing_memory(OutputFile& file) {
#if defined(__linux__)
    file.fd = memfd_create("melkora-output", MFD_CLOEXEC);
#else
    // Without memfd_create: an unnamed temporary file.
    FILE* temporary = std::tmpfile();
    if (temporary == nullptr) return errno;
    file.fd = dup(fileno(temporary));
    std::fclose(temporary);
#endif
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
        const int mode = fcntl(STDOUT_FILENO, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY)
            return refuse(file, EBADF, "standard output is closed or not open for writing");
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
        if (const int error = check_replaceable(file, name, nullptr); error != 0) return error;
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
    if (const int error = check_replaceable(file, name, &st); error != 0) return error;
    return create_temporary(file, &st);
}

namespace {

// Writes zeros over the file's first `bytes` bytes. The file's pages are then
// in the page cache, written, before they are mapped: faulting them into the
// mapping and flushing them at the end costs a fraction of what reserved but
// unwritten space costs, faulted in page by page. Returns 0 or the error.
int write_zeros(int fd, uint64_t bytes) {
    const std::vector<char> zeros(static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t{1} << 20)));
    for (uint64_t done = 0; done < bytes;) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(zeros.size(), bytes - done));
        const ssize_t n = pwrite(fd, zeros.data(), part, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

}  // namespace

int map_output_file(OutputFile& file, uint32_t frames, int* stage) {
    *stage = 2;
    if (frames > kMaxOutputFrames) return EFBIG;
    const uint32_t bytes = kWavHeaderBytes + 4u * frames;
    if (ftruncate(file.fd, bytes) != 0) return errno;
    // Reserve the space now: a full disk is then a clear failure here rather
    // than a fault when a mapped page cannot be written back.
    const int reserved = posix_fallocate(file.fd, 0, bytes);
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return reserved;
    // A stream's memory file has its pages from the reservation already.
    if (!file.stream)
        if (const int error = write_zeros(file.fd, bytes); error != 0) return error;
    *stage = 3;
    void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (view == MAP_FAILED) return errno;
    // The pages fault in as the rendering reaches them. Faulting them all in
    // at once (MADV_POPULATE_WRITE) holds the process's memory-map lock for
    // the whole output, and the other songs of a batch wait for it at every
    // mapping they make or drop: the batch was slower with it, one song no
    // faster.
    file.view = static_cast<uint8_t*>(view);
    file.view_bytes = bytes;
    file.capacity = frames;
    return 0;
}

int map_memory_samples(OutputFile& file, uint32_t frames) {
    if (frames > kMaxOutputFrames) return EFBIG;
    const size_t bytes = kWavHeaderBytes + 4u * static_cast<size_t>(frames);
    // Shared: the encoder's child process reads it as it is, and its memory
    // is not charged a second time when the child is made.
    void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (view == MAP_FAILED) return errno;
    file.view = static_cast<uint8_t*>(view);
    file.view_bytes = static_cast<uint32_t>(bytes);
    file.capacity = frames;
    return 0;
}

namespace {

// After the rename: the folder's new entry on disk too. Its failure undoes
// nothing, as the WAV is in place by then.
void sync_folder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The last step of keeping a regular output: after `error` (0 when all went
// well) the temporary file is flushed to disk, named if it has no name yet,
// and renamed over the target if it is still ours, else removed; returns the
// error that stopped it. A power cut at any moment leaves the old output or
// the new one.
int move_into_place(OutputFile& file, int error) {
    // Nothing after the rename may fail with an exception: the folder's name is made first.
    const std::string folder = file.sync ? folder_of(file.target) : std::string();
    if (error == 0 && file.sync && fsync(file.fd) != 0) error = errno;
    if (error == 0 && file.unnamed) error = name_temporary(file);   // ENOENT: the folder is gone
    if (error == 0 && !still_ours(file)) error = ENOENT;   // gone from its folder (or the folder is gone)
    if (error == 0 && rename(file.temporary.c_str(), file.target.c_str()) != 0) error = errno;
    if (error != 0) {
        discard_output_file(file);
        return error;
    }
    if (file.sync) sync_folder(folder);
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

int output_identity(const char* name, OutputIdentity* identity) {
    struct stat st {};
    const bool exists = stat(name, &st) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists && S_ISDIR(st.st_mode)) return EISDIR;
    if (exists && !S_ISREG(st.st_mode)) {
        *identity = OutputIdentity{st.st_dev, st.st_ino, ""};
        return 0;
    }
    std::string target;
    if (exists) {
        char* real = realpath(name, nullptr);
        if (real == nullptr) return errno;
        target = real;
        std::free(real);
    } else if (const int error = follow_dangling_links(name, &target); error != 0) {
        return error;
    }
    struct stat dir {};
    if (stat(folder_of(target).c_str(), &dir) != 0) return errno;
    *identity = OutputIdentity{dir.st_dev, dir.st_ino, name_in_folder(target)};
    return 0;
}

int hold_kept_samples(OutputFile& file, bool encoded, KeptSamples* kept) {
    *kept = KeptSamples{};
    if (encoded) return hold_sample_area(file, kept);
    kept->fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 3);
    return kept->fd < 0 ? errno : 0;
}

uint32_t read_kept_samples(const KeptSamples& kept, uint32_t at, uint32_t count, StereoFrame* out) {
    const uint64_t from = kWavHeaderBytes + 4ull * at;
    if (kept.area != nullptr) return read_sample_area(kept, from, count, out);
    uint64_t done = 0;
    const uint64_t wanted = 4ull * count;
    while (done < wanted) {
        const ssize_t n = pread(kept.fd, reinterpret_cast<uint8_t*>(out) + done, static_cast<size_t>(wanted - done),
                                static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<uint32_t>(done / 4);
}

void release_kept_samples(KeptSamples& kept) {
    if (kept.area != nullptr) munmap(kept.area, kept.area_bytes);
    if (kept.fd >= 0) close(kept.fd);
    kept = KeptSamples{};
}
