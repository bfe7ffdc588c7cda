// Test helpers for the preview's real ALSA path without a sound card.
//
// A test writes an ALSA configuration of its own whose default PCM is the
// file plugin over the null plugin, so everything the device is given lands
// in a raw capture file. ALSA reads its configuration on the first snd_* call
// of a process, so the code under test runs in a child process (run_in_child)
// or as another program (run_child of program_run.h) with ALSA_CONFIG_PATH
// in its environment.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/common.h"

// An ALSA configuration file holding `text`; returns its path.
inline std::filesystem::path write_alsa_config(const std::filesystem::path& dir, const std::string& text) {
    const std::filesystem::path path = dir / "asound.conf";
    std::ofstream(path) << text;
    return path;
}

// A configuration whose default PCM writes raw interleaved frames to `capture`
// and otherwise discards them (no real time is kept).
inline std::string file_over_null_config(const std::filesystem::path& capture) {
    return "pcm.!default {\n"
           "    type file\n"
           "    slave.pcm \"capture_sink\"\n"
           "    file \"" + capture.string() + "\"\n"
           "    format \"raw\"\n"
           "}\n"
           "pcm.capture_sink {\n"
           "    type null\n"
           "}\n";
}

// The frames of a raw capture file; a trailing partial frame is kept out and
// reported through `stray_bytes`.
inline std::vector<StereoFrame> read_capture(const std::filesystem::path& path, size_t* stray_bytes = nullptr) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<StereoFrame> frames(bytes.size() / sizeof(StereoFrame));
    if (!frames.empty()) std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(StereoFrame));
    if (stray_bytes != nullptr) *stray_bytes = bytes.size() % sizeof(StereoFrame);
    return frames;
}

// Runs `body` in a forked child with ALSA_CONFIG_PATH set to `config`;
// returns the child's exit status (its return value), or -1 if it did not exit.
inline int run_in_child(const std::filesystem::path& config, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
