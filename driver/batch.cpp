#include "driver/batch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/console.h"
#include "core/settings.h"
#include "driver/run.h"

namespace {

std::atomic<int> batch_stop_signal{0};

extern "C" void request_batch_stop(int signal_number) { batch_stop_signal.store(signal_number); }

// One song of the batch and its child.
struct BatchSong {
    pid_t pid = -1;
    FILE* out = nullptr;   // the child's standard output
    FILE* err = nullptr;   // the child's standard error
    bool done = false;
    int status = 0;
};

void copy_stream(FILE* from, FILE* to) {
    std::fflush(from);
    std::rewind(from);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, from)) > 0;) std::fwrite(buffer, 1, n, to);
    std::fflush(to);
}

bool refuse(const char* text) {
    std::fprintf(stderr, "melkora: --batch: %s\n", text);
    return false;
}

bool check_batch_options(const Options& options) {
    if (options.batch_songs.empty()) return refuse("no song follows it");
    if (!options.positionals.empty())
        return refuse("every song goes after --batch, and settings are given as named options (see --help)");
    if (options.play) return refuse("--play plays one song; it cannot be combined with --batch");
    if (options.output != nullptr && std::strcmp(options.output, "-") == 0)
        return refuse("the songs cannot all go to standard output; -o names a folder (-o DIR/)");
    if (options.output != nullptr) {
        struct stat st {};
        // A folder named with a trailing '/' is made when it is not there yet.
        const size_t length = std::strlen(options.output);
        if (stat(options.output, &st) != 0 && errno == ENOENT && length > 0 && options.output[length - 1] == '/')
            mkdir(options.output, 0777);
        if (stat(options.output, &st) != 0) {
            std::fprintf(stderr, "melkora: %s: %s\n", options.output, std::strerror(errno));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) return refuse("-o names the folder the outputs go into (-o DIR/)");
    }
    return true;
}

// Runs song i in a child whose standard output and error go to files of
// their own; false when no child could be started.
bool start_song(const Options& options, Console& console, const char* song, const std::string& output, uint32_t threads,
                BatchSong& slot) {
    slot.out = std::tmpfile();
    slot.err = std::tmpfile();
    if (slot.out == nullptr || slot.err == nullptr) return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(fileno(slot.out), STDOUT_FILENO);
        dup2(fileno(slot.err), STDERR_FILENO);
        Options own = options;
        own.no_preview = true;
        own.threads = options.threads ? *options.threads : threads;
        const int status = render_one_song(console, own, song, output);
        std::fflush(nullptr);
        _exit(status);
    }
    slot.pid = pid;
    return true;
}

}  // namespace

std::vector<std::string> batch_output_names(const std::vector<const char*>& songs, const char* folder) {
    std::vector<std::string> names;
    for (const char* song : songs) {
        if (folder == nullptr) {
            names.push_back(std::string(song) + ".wav");
            continue;
        }
        const char* slash = std::strrchr(song, '/');
        std::string name = folder;
        if (!name.empty() && name.back() != '/') name += '/';
        names.push_back(name + (slash != nullptr ? slash + 1 : song) + ".wav");
    }
    return names;
}

int run_batch(const Options& options, Console& console) {
    if (!check_batch_options(options)) return 1;
    const std::vector<const char*>& songs = options.batch_songs;
    const std::vector<std::string> outputs = batch_output_names(songs, options.output);
    std::set<std::string> seen;
    for (const std::string& name : outputs) {
        if (!seen.insert(name).second) {
            std::fprintf(stderr, "melkora: --batch: two songs would both be written to %s\n", name.c_str());
            return 1;
        }
    }

    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const size_t jobs = std::min(songs.size(), static_cast<size_t>(cores > 0 ? cores : 1));
    // The cores are shared out between the songs that run at once.
    const uint32_t threads = static_cast<uint32_t>(std::max<long>(1, (cores > 0 ? cores : 1) / static_cast<long>(jobs)));

    struct sigaction action {};
    action.sa_handler = request_batch_stop;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<BatchSong> slots(songs.size());
    size_t started = 0, printed = 0, running = 0;
    int worst = 0;
    int rendered = 0;
    while (printed < songs.size()) {
        const int stop = batch_stop_signal.load();
        while (stop == 0 && running < jobs && started < songs.size()) {
            BatchSong& slot = slots[started];
            if (!start_song(options, console, songs[started], outputs[started], threads, slot)) {
                std::fprintf(stderr, "melkora: %s: cannot start its render: %s\n", songs[started], std::strerror(errno));
                slot.done = true;
                slot.status = 2;
            } else {
                ++running;
            }
            ++started;
        }
        if (stop != 0) {
            // Songs not started yet are not rendered; the running ones were
            // told too and finish what they have.
            for (BatchSong& slot : slots)
                if (slot.pid > 0 && !slot.done) kill(slot.pid, stop);
            for (; started < songs.size(); ++started) {
                slots[started].done = true;
                slots[started].status = 128 + stop;
            }
        }
        if (running > 0) {
            int wait_status = 0;
            const pid_t pid = waitpid(-1, &wait_status, 0);
            if (pid < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (BatchSong& slot : slots) {
                if (slot.pid != pid) continue;
                slot.done = true;
                slot.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
                --running;
            }
        }
        for (; printed < started && slots[printed].done; ++printed) {
            BatchSong& slot = slots[printed];
            if (slot.out != nullptr) copy_stream(slot.out, console_stream(console));
            if (slot.err != nullptr) copy_stream(slot.err, stderr);
            for (FILE* f : {slot.out, slot.err})
                if (f != nullptr) std::fclose(f);
            slot.out = slot.err = nullptr;
            if (slot.status == 0) ++rendered;
            else std::fprintf(stderr, "melkora: %s: not rendered (status %d)\n", songs[printed], slot.status);
            worst = std::max(worst, slot.status);
        }
    }
    std::fprintf(stderr, "melkora: --batch: %d of %zu songs rendered\n", rendered, songs.size());
    return worst;
}
