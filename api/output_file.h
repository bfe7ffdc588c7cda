// The output WAV file. The WAV is rendered into a new temporary file in the
// output's folder (or, for an output that is not a regular file, into
// anonymous memory): created, sized from the counting pass, mapped so that
// the rendering pass writes its samples straight into it, scaled in place and
// finished by writing its chunk sizes. Only a run that ends with a WAV to keep
// puts it in place: flushed to disk and renamed over the output, or written to
// the output in one sequential pass. Until then an existing output is not
// touched, and a failed run removes nothing but its own temporary file.
//
// The temporary file has no name while it is rendered (O_TMPFILE), so a
// process killed outright leaves nothing in the folder; it is linked in as
// ".NAME.XXXXXX" only to be renamed over the output. Where the filesystem
// cannot make unnamed files, it is created under that name from the start.
//
// On Windows (api/output_file_windows.cpp) the temporary file always has its
// ".NAME.XXXXXX" name, is mapped through CreateFileMapping and MapViewOfFile
// and is moved over the output with MoveFileEx; a stream's WAV is built in
// memory backed by the paging file. Error codes are errno values there too.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/common.h"
#include "core/stop_flag.h"

// What tells two files apart: device and inode, or on Windows the volume's
// serial number and the file's index.
#ifdef _WIN32
using FileDevice = uint64_t;
using FileNode = uint64_t;
#else
using FileDevice = dev_t;
using FileNode = ino_t;
#endif

constexpr uint32_t kWavHeaderBytes = 44;
// 44 + 4 * N must fit in 32 bits.
constexpr uint64_t kMaxOutputFrames = (0xFFFFFFFFull - kWavHeaderBytes) / 4;

struct OutputFile {
    int fd = -1;                 // what the WAV is rendered into
    uint8_t* view = nullptr;     // header at 0, samples at 44
    uint32_t view_bytes = 0;
    uint32_t capacity = 0;       // N frames
    bool stream = false;         // a FIFO, a device or standard output: written sequentially at the end
    int stream_fd = -1;          // standard output for "-"; otherwise the target is opened at the end
    std::string target;          // where the WAV goes, symbolic links followed
    std::string temporary;       // the temporary file's name beside the target; empty while it has none
    bool unnamed = false;        // the temporary file has no name yet (made with O_TMPFILE)
    bool sync = true;            // a regular output is flushed to disk before the rename, its folder after
    const char* why = nullptr;   // why open_output_file refused, where the error code alone does not say it
    FileDevice temporary_device = 0;
    FileNode temporary_inode = 0;
    StereoFrame* samples() const { return reinterpret_cast<StereoFrame*>(view + kWavHeaderBytes); }
};

// Prepares the output `name` ("-": standard output): checks that the WAV can
// go there and creates what it is rendered into. Returns 0 or the system
// error code a plain create of the output would give. An output that could
// be created but not replaced by a rename at the end (its folder does not let
// this user add or replace names, the sticky bit protects it, it is a mount
// point) is refused here too, with file.why set.
int open_output_file(OutputFile& file, const char* name);

// Where an output ends up, for telling whether two names are one output: the
// folder's device and inode and the name in it, symbolic links followed as
// open_output_file follows them; for a FIFO or a device the file's own
// device and inode and an empty name. Returns 0 or the error code.
struct OutputIdentity {
    FileDevice device = 0;
    FileNode inode = 0;
    std::string name;
    bool operator<(const OutputIdentity& o) const {
        if (device != o.device) return device < o.device;
        if (inode != o.inode) return inode < o.inode;
        return name < o.name;
    }
};
int output_identity(const char* name, OutputIdentity* identity);
// Sizes the file to 44 + 4 * frames bytes (its space reserved) and maps it.
// Returns 0, or the error code; *stage is 2 when sizing failed, 3 when the
// view could not be mapped.
int map_output_file(OutputFile& file, uint32_t frames, int* stage);
// Gives `file` (open on the output) a sample area in memory instead of a
// mapping of the file: the layout is the WAV's (44 header bytes, then the
// frames), so the run writes and normalises it as it does a WAV, and
// close_output_file releases it. Returns 0 or the system error code.
int map_memory_samples(OutputFile& file, uint32_t frames);

// Writes every header field except the two sizes, which stay 0.
void write_wav_header(OutputFile& file, uint32_t rate);
// Writes the data size 4 * frames and the RIFF size 4 * frames + 36.
void finish_wav_header(OutputFile& file, uint32_t frames);
// Puts the WAV of the first `frames` frames in place: the temporary file is
// cut to 44 + 4 * frames bytes and renamed over the target, or those bytes
// are written to the stream. A non-zero `*stop` ends a stream's writing with
// EINTR. Returns 0 or the error code; on failure the temporary file is gone.
// Either way the file is released.
int keep_output_file(OutputFile& file, uint32_t frames, const StopFlag* stop);
// Puts in place an output whose bytes were written through file.fd from its
// start (an encoded stream, not the mapped WAV): the temporary file is renamed
// over the target as it stands, or its bytes are written to the stream. The
// view is not part of it. Returns 0 or the error code, as keep_output_file does.
int keep_written_output_file(OutputFile& file, const StopFlag* stop);
// Releases the file and removes the temporary file (only it).
void discard_output_file(OutputFile& file);

// The frames of an output, readable again once it is kept (--play), without
// a second copy: a descriptor of what the WAV was rendered into (the kept
// file itself, or a stream's memory), or for an output encoded from the
// sample area (FLAC) that area itself, which keeping then leaves mapped.
struct KeptSamples {
    int fd = -1;               // the WAV: frames from byte 44
    uint8_t* area = nullptr;   // or the sample area: header at 0, frames at 44
    uint32_t area_bytes = 0;
};
// Called before the output is kept. Returns 0 or the error code.
int hold_kept_samples(OutputFile& file, bool encoded, KeptSamples* kept);
// Reads up to `count` frames from frame `at` into `out`; returns the frames
// read, fewer when the file has been cut short since.
uint32_t read_kept_samples(const KeptSamples& kept, uint32_t at, uint32_t count, StereoFrame* out);
void release_kept_samples(KeptSamples& kept);

// For the two system implementations of the above (api/output_file.cpp and
// api/output_file_windows.cpp), in api/output_file_common.cpp: hands the
// sample area over to `kept` (returns 0), and reads from its byte `from`.
int hold_sample_area(OutputFile& file, KeptSamples* kept);
uint32_t read_sample_area(const KeptSamples& kept, uint64_t from, uint32_t count, StereoFrame* out);
