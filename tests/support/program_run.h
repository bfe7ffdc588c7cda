// Test helpers: a scratch directory, running the melkora program as a child
// process with its output captured, and capturing the console in-process.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"

// A fresh directory under /tmp, removed with its files at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/melkora-test-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "/tmp";
    }
    ~ScratchDir() {
        const std::string command = "rm -rf '" + path_ + "'";
        if (path_ != "/tmp") (void)std::system(command.c_str());
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ProgramResult {
    int status = -1;        // exit status, or 128 + signal
    std::string output;     // standard output
    std::string errors;     // standard error
};

// Runs `program` with `args` (argv[1..]) and extra environment entries
// ("NAME=value"), standard input from /dev/null. LANG defaults to C.UTF-8 so
// the console text is UTF-8 unless the test sets LANG itself.
inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    FILE* errors = std::tmpfile();
    if (errors == nullptr) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(fileno(errors), 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        setenv("LANG", "C.UTF-8", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    ProgramResult result;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::rewind(errors);
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, errors)) > 0;) result.errors.append(buffer, n);
    std::fclose(errors);
    return result;
}

// Runs the built melkora program.
inline ProgramResult run_melkora_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run_program(MELKORA_BINARY, args, env);
}

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

inline bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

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
