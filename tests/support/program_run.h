// Running a program, usually the built melkora, as a child process: its exit
// status or signal, and everything it wrote to standard output and error.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scratch_dir.h"

extern char** environ;

struct ChildOptions {
    // Entries "NAME=value" added to the environment, replacing any of the
    // same name (LANG and LC_* included).
    std::vector<std::string> env;
    bool utf8 = true;             // LANG=C.UTF-8, else LANG=C (a Shift_JIS console); LC_* are removed
    bool drop_root = false;       // run as nobody when the test runs as root
    int timeout_seconds = 600;    // then the child is killed and timed_out set
    bool closed_stdout = false;   // stdout is a pipe nobody reads
    bool no_stdout = false;       // stdout is not open at all
    uint64_t file_size_limit = 0; // RLIMIT_FSIZE in bytes, 0 for none
    bool stderr_to_stdout = false;    // 2>&1
    std::optional<mode_t> umask_value;
    // When set, stdout is a pipe and this reads it on a thread of its own;
    // the pipe is closed when it returns.
    std::function<void(int)> read_stdout;
    // Called every millisecond or so while the child runs, until it returns true.
    std::function<bool(pid_t)> watch;
    // Where standard output is written, for a watch that reads it while the
    // child runs; empty: a file of the runner's own.
    std::string stdout_path;
};

struct ChildRun {
    int status = -1;        // exit status, or -1 when the child did not exit
    int signal = 0;         // the signal that ended the child, if any
    bool timed_out = false;
    std::string out;        // everything the child wrote to standard output
    std::string err;        // and to standard error
};

constexpr uid_t kNobody = 65534;

// Runs `program` with `args` (argv[1..]); standard input is /dev/null.
inline ChildRun run_child(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options = {}) {
    ChildRun run;
    ScratchDir capture;
    if (capture.path().empty()) return run;
    const std::string out_path = options.stdout_path.empty() ? capture / "stdout" : options.stdout_path;
    const std::string err_path = capture / "stderr";

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LANG=", 5) != 0 && std::strncmp(*e, "LC_", 3) != 0) env_text.emplace_back(*e);
    std::vector<std::string> added{options.utf8 ? "LANG=C.UTF-8" : "LANG=C"};
    added.insert(added.end(), options.env.begin(), options.env.end());
    for (const std::string& a : added) {
        const std::string name = a.substr(0, a.find('=') + 1);
        std::erase_if(env_text, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        env_text.push_back(a);
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int reader_ends[2] = {-1, -1};
    if (options.read_stdout && pipe(reader_ends) != 0) return run;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(options.stderr_to_stdout ? out : err, 2);
        if (options.read_stdout) {
            dup2(reader_ends[1], 1);
            close(reader_ends[0]);
            close(reader_ends[1]);
        }
        if (options.umask_value) umask(*options.umask_value);
        int ends[2];
        if (options.closed_stdout && pipe(ends) == 0) {
            close(ends[0]);
            dup2(ends[1], 1);
        }
        if (options.no_stdout) close(1);
        if (options.file_size_limit != 0) {
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.drop_root && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(121);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    if (pid < 0) return run;
    std::thread reader;
    if (options.read_stdout) {
        close(reader_ends[1]);
        reader = std::thread([&options, fd = reader_ends[0]] {
            options.read_stdout(fd);
            close(fd);
        });
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    bool watching = static_cast<bool>(options.watch);
    int wstatus = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (watching && options.watch(pid)) watching = false;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            run.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (reader.joinable()) reader.join();
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
    run.out = read_file_text(out_path);
    run.err = read_file_text(err_path);
    return run;
}

// Runs the built melkora program.
inline ChildRun run_melkora_program(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    return run_child(MELKORA_BINARY, args, options);
}

// Options that only add environment entries.
inline ChildOptions with_env(std::vector<std::string> env) {
    ChildOptions options;
    options.env = std::move(env);
    return options;
}

// A child run for failure messages: status, signal and the tails of both outputs.
inline std::string describe(const ChildRun& run) {
    std::string text = "status " + std::to_string(run.status) + ", signal " + std::to_string(run.signal) +
                       (run.timed_out ? ", TIMED OUT" : "") + "\n--- stdout (tail) ---\n";
    text += run.out.size() > 3000 ? run.out.substr(run.out.size() - 3000) : run.out;
    text += "\n--- stderr (tail) ---\n";
    text += run.err.size() > 6000 ? run.err.substr(run.err.size() - 6000) : run.err;
    return text;
}
