// The output WAV file on Windows (see api/output_file.h): a temporary file
// ".NAME.XXXXXX" beside the target, sized and mapped through
// CreateFileMapping and MapViewOfFile, and moved over the target with
// MoveFileEx once the run keeps it. Paths are the program's narrow strings,
// as the command line gives them (the ANSI code page).
#include "api/output_file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The errno value of a Windows error, for the messages and the exit statuses.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    default: return EIO;
    }
}

int last_error() { return errno_of(GetLastError()); }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder and the last name of a path, with either separator.
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    return slash == 0 || (slash == 2 && path[1] == ':') ? path.substr(0, slash + 1) : path.substr(0, slash);
}

std::string name_in_folder(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    return path.substr(slash + 1);
}

std::string full_path(const char* name) {
    char buffer[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(name, sizeof buffer, buffer, nullptr);
    return n == 0 || n >= sizeof buffer ? std::string(name) : std::string(buffer, n);
}

// Six characters for a temporary name.
void random_suffix(char* out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          static_cast<uint64_t>(GetCurrentProcessId()) << 32;
    for (int i = 0; i < 6; ++i) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = kAlphabet[(mix >> 56) % (sizeof kAlphabet - 1)];
    }
}

int refuse(OutputFile& file, int error, const char* why) {
    file.why = why;
    return error;
}

// Creates ".NAME.XXXXXX" beside the target, for reading and writing; others
// may only read it. It may be moved or deleted while open, as a descriptor
// kept to read it back (--play) holds it open across the move.
int create_temporary(OutputFile& file) {
    const std::string name = name_in_folder(file.target);
    if (name.empty()) return EISDIR;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[7] = {};
        random_suffix(suffix);
        const std::string folder = folder_of(file.target);
        const bool ends_in_separator = !folder.empty() && (is_separator(folder.back()) || folder.back() == ':');
        const std::string path = folder + (ends_in_separator ? "." : "\\.") + name + "." + suffix;
        const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return last_error();
        }
        file.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
        if (file.fd < 0) {
            CloseHandle(h);
            DeleteFileA(path.c_str());
            return EMFILE;
        }
        file.temporary = path;
        return 0;
    }
    return EEXIST;
}

// Maps `bytes` bytes of `source` (INVALID_HANDLE_VALUE: the paging file).
// The view keeps the mapping alive, so its handle is closed at once.
int map_view(OutputFile& file, HANDLE source, uint32_t bytes, uint32_t frames, int* stage) {
    *stage = 2;
    const HANDLE mapping = CreateFileMappingA(source, nullptr, PAGE_READWRITE, 0, bytes, nullptr);
    if (mapping == nullptr) return last_error();
    *stage = 3;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
    const int error = view == nullptr ? last_error() : 0;
    CloseHandle(mapping);
    if (view == nullptr) return error;
    file.view = static_cast<uint8_t*>(view);
    file.view_bytes = bytes;
    file.capacity = frames;
    return 0;
}

void unmap(OutputFile& file) {
    if (file.view != nullptr) UnmapViewOfFile(file.view);
    file.view = nullptr;
}

void release(OutputFile& file) {
    unmap(file);
    if (file.fd >= 0) _close(file.fd);
    file = OutputFile{};
}

int write_all(int fd, const uint8_t* bytes, uint64_t length, const StopFlag* stop) {
    while (length != 0) {
        if (stop_requested(stop)) return EINTR;
        const int n = _write(fd, bytes, static_cast<unsigned>(std::min<uint64_t>(length, 1u << 20)));
        if (n < 0) return errno;
        bytes += n;
        length -= static_cast<uint64_t>(n);
    }
    return 0;
}

int write_to_stream(OutputFile& file, uint64_t length, const StopFlag* stop) {
    int fd = file.stream_fd;
    if (fd < 0) {
        fd = _open(file.target.c_str(), _O_WRONLY | _O_BINARY);
        if (fd < 0) return errno;
    }
    const int error = write_all(fd, file.view, length, stop);
    if (fd != file.stream_fd) _close(fd);
    return error;
}

// Cuts the open file to `length` bytes.
int set_length(int fd, uint64_t length) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(handle_of(fd), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_of(fd))) return last_error();
    return 0;
}

// The last step of keeping a regular output: after `error` (0 when all went
// well) the temporary file is flushed, closed and moved over the target,
// else removed; returns the error that stopped it.
int move_into_place(OutputFile& file, int error) {
    if (error == 0 && file.sync && !FlushFileBuffers(handle_of(file.fd))) error = last_error();
    unmap(file);
    if (file.fd >= 0) _close(file.fd);
    file.fd = -1;
    if (error == 0 &&
        !MoveFileExA(file.temporary.c_str(), file.target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = last_error();
    if (error != 0) {
        discard_output_file(file);
        return error;
    }
    release(file);
    return 0;
}

}  // namespace

int open_output_file(OutputFile& file, const char* name) {
    file = OutputFile{};
    if (std::strcmp(name, "-") == 0) {
        // -1: no handle; -2: no stream at all (a program started without one).
        if (_get_osfhandle(1) < 0)
            return refuse(file, EBADF, "standard output is closed or not open for writing");
        _setmode(1, _O_BINARY);
        file.stream = true;
        file.stream_fd = 1;
        return 0;
    }
    // A plain create would open an existing file for writing: it must allow that.
    const HANDLE probe = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
        if (error != ERROR_FILE_NOT_FOUND) return errno_of(error);
        if (name[0] != '\0' && is_separator(name[std::strlen(name) - 1])) return EISDIR;
        file.target = full_path(name);
        return create_temporary(file);
    }
    const DWORD kind = GetFileType(probe);
    CloseHandle(probe);
    // A device (NUL, a console): written sequentially at the end.
    if (kind != FILE_TYPE_DISK) {
        file.stream = true;
        file.target = name;
        return 0;
    }
    file.target = full_path(name);
    return create_temporary(file);
}

int map_output_file(OutputFile& file, uint32_t frames, int* stage) {
    *stage = 2;
    if (frames > kMaxOutputFrames) return EFBIG;
    const uint32_t bytes = kWavHeaderBytes + 4u * frames;
    if (file.stream) return map_view(file, INVALID_HANDLE_VALUE, bytes, frames, stage);
    // The mapping's size gives the file its length, filled with zeros.
    return map_view(file, handle_of(file.fd), bytes, frames, stage);
}

int map_memory_samples(OutputFile& file, uint32_t frames) {
    if (frames > kMaxOutputFrames) return EFBIG;
    int stage = 0;
    return map_view(file, INVALID_HANDLE_VALUE, kWavHeaderBytes + 4u * frames, frames, &stage);
}

int keep_output_file(OutputFile& file, uint32_t frames, const StopFlag* stop) {
    const uint64_t length = kWavHeaderBytes + 4ull * frames;
    if (file.stream) {
        const int error = write_to_stream(file, length, stop);
        release(file);
        return error;
    }
    if (!FlushViewOfFile(file.view, 0)) return move_into_place(file, last_error());
    unmap(file);
    return move_into_place(file, set_length(file.fd, length));
}

int keep_written_output_file(OutputFile& file, const StopFlag* stop) {
    if (!file.stream) return move_into_place(file, 0);
    // An encoded stream: its bytes were written into the sample area's file.
    const int error = file.fd >= 0 ? EINVAL : write_to_stream(file, file.view_bytes, stop);
    release(file);
    return error;
}

void discard_output_file(OutputFile& file) {
    unmap(file);
    if (file.fd >= 0) _close(file.fd);
    file.fd = -1;
    if (!file.temporary.empty()) DeleteFileA(file.temporary.c_str());
    release(file);
}

int output_identity(const char* name, OutputIdentity* identity) {
    const std::string path = full_path(name);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    // Names on Windows are compared without regard to case.
    std::string folded = path;
    for (char& c : folded) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    *identity = OutputIdentity{0, 0, folded};
    return 0;
}

int hold_kept_samples(OutputFile& file, bool encoded, KeptSamples* kept) {
    *kept = KeptSamples{};
    if (encoded) return hold_sample_area(file, kept);
    kept->fd = _dup(file.fd);
    return kept->fd < 0 ? errno : 0;
}

uint32_t read_kept_samples(const KeptSamples& kept, uint32_t at, uint32_t count, StereoFrame* out) {
    const uint64_t from = kWavHeaderBytes + 4ull * at;
    if (kept.area != nullptr) return read_sample_area(kept, from, count, out);
    if (_lseeki64(kept.fd, static_cast<long long>(from), SEEK_SET) < 0) return 0;
    const int n = _read(kept.fd, out, 4u * count);
    return n > 0 ? static_cast<uint32_t>(n) / 4 : 0;
}

void release_kept_samples(KeptSamples& kept) {
    if (kept.area != nullptr) UnmapViewOfFile(kept.area);
    if (kept.fd >= 0) _close(kept.fd);
    kept = KeptSamples{};
}
