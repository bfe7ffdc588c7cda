#include "driver/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "api/output_file.h"
#include "core/console.h"
#include "core/memory_stream.h"
#include "core/stop_flag.h"
#include "core/worker_pool.h"
#include "driver/run.h"
#include "driver/run_signals.h"

namespace {

// One song of the batch, its console text and diagnostics kept in memory
// until its turn to be printed.
struct BatchSong {
    MemoryStream out;   // its console text
    MemoryStream err;   // its diagnostics
    bool done = false;
    int status = 0;
};

struct Batch {
    Batch(const Options& o, const Console& c, const std::vector<std::string>& names)
        : options(o), console(c), outputs(names) {}
    const Options& options;
    const Console& console;
    const std::vector<std::string>& outputs;
    uint32_t threads = 0;             // each song's renderer threads (0: the library's default)
    std::vector<BatchSong> songs;
    std::vector<size_t> order;        // the songs in the order they start: the longest first
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;                  // the next song to start, in `order`
    StopFlag stop;                    // set by a signal: no further song starts
    SpaceGate space;                  // songs that find the disk full wait for others to end
};

void render_batch_song(Batch& b, size_t i) {
    // The song's thread holds its seat in the process's thread budget from
    // its start to its end, its renders' workers come from what the songs'
    // seats leave: a song that is over lends its share to those still running.
    const ScopedSeat seat(process_thread_budget());
    BatchSong& song = b.songs[i];
    const char* path = b.options.batch_songs[i];
    int status = 2;
    if (open_memory_stream(song.out) && open_memory_stream(song.err)) {
        Console own = console_like(b.console, song.out.stream);
        try {
            Options options = b.options;
            options.no_preview = true;
            const RunPlace place{&own, song.err.stream, true, b.threads, &b.space};
            b.space.begin();
            struct Ended {
                SpaceGate& space;
                ~Ended() { space.end(); }
            } ended{b.space};
            status = exit_code(run_song(options, place, path, b.outputs[i]));
        } catch (const std::bad_alloc&) {
            std::fprintf(song.err.stream, "melkora: %s: cannot start its render: %s\n", path, std::strerror(ENOMEM));
        } catch (const std::exception& e) {
            // Nothing may leave a thread of the batch as an exception.
            std::fprintf(song.err.stream, "melkora: %s: cannot start its render: %s\n", path, e.what());
        }
    } else if (song.err.stream != nullptr) {
        std::fprintf(song.err.stream, "melkora: %s: cannot start its render: %s\n", path, std::strerror(errno));
    }
    if (song.out.stream != nullptr) std::fflush(song.out.stream);
    if (song.err.stream != nullptr) std::fflush(song.err.stream);
    const std::lock_guard<std::mutex> lock(b.mutex);
    song.done = true;
    song.status = status;
    b.changed.notify_all();
}

// Takes the next song not started yet until there is none, or a signal came.
void take_songs(Batch& b) {
    for (;;) {
        size_t i = 0;
        {
            const std::lock_guard<std::mutex> lock(b.mutex);
            if (b.next >= b.songs.size() || b.stop.reason.load() != 0) return;
            i = b.order[b.next++];
        }
        render_batch_song(b, i);
    }
}

bool make_folder(const char* path) {
#ifdef _WIN32
    return mkdir(path) == 0;
#else
    return mkdir(path, 0777) == 0;
#endif
}

void copy_text(MemoryStream& kept, FILE* to) {
    const std::string_view bytes = memory_stream_bytes(kept);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), to);
    std::fflush(to);
}

// Makes the folder and every missing folder above it, as mkdir -p does,
// adding those it made to `made`; failures show in the stat that follows.
void make_folders(const std::string& path, std::vector<std::string>* made) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string level = path.substr(0, slash);
        if (!level.empty() && make_folder(level.c_str())) made->push_back(level);
        if (slash == std::string::npos) return;
    }
}

bool refuse(const char* text) {
    std::fprintf(stderr, "melkora: --batch: %s\n", text);
    return false;
}

bool check_batch_options(const Options& options, std::vector<std::string>* made_folders) {
    if (options.batch_songs.empty()) return refuse("no song follows it");
    if (!options.positionals.empty())
        return refuse("every song goes after --batch, and settings are given as named options (see --help)");
    if (options.play) return refuse("--play plays one song; it cannot be combined with --batch");
    if (options.output != nullptr && std::strcmp(options.output, "-") == 0)
        return refuse("the songs cannot all go to standard output; -o names a folder (-o DIR/)");
    if (options.output == nullptr)
        for (const char* song : options.batch_songs)
            if (song_is_stream(song)) {
                std::fprintf(stderr, "melkora: --batch: %s: a song from a pipe or a device needs -o DIR/ to name its output\n",
                             song);
                return false;
            }
    if (options.output != nullptr) {
        struct stat st {};
        // The folder is made when it is not there yet.
        if (stat(options.output, &st) != 0 && errno == ENOENT && options.output[0] != '\0') make_folders(options.output, made_folders);
        if (stat(options.output, &st) != 0) {
            std::fprintf(stderr, "melkora: %s: %s\n", options.output, std::strerror(errno));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) return refuse("-o names the folder the outputs go into, and this is a file");
    }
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

namespace {

// The order the songs start in: the largest files first (their length is
// not known before their counting pass, and a song's bytes are the best
// guess of it that costs nothing), so that the last songs to end are short
// ones and every core has work to the end. Streams go last, in their order.
std::vector<size_t> longest_first(const std::vector<const char*>& songs) {
    std::vector<std::pair<int64_t, size_t>> sized;
    for (size_t i = 0; i < songs.size(); ++i) {
        struct stat st {};
        const bool file = std::strcmp(songs[i], "-") != 0 && stat(songs[i], &st) == 0 && S_ISREG(st.st_mode);
        sized.push_back({file ? static_cast<int64_t>(st.st_size) : -1, i});
    }
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<size_t> order;
    for (const auto& s : sized) order.push_back(s.second);
    return order;
}

// True when two songs are one stream (standard input as "-" and as
// /dev/stdin, one FIFO twice): each would get a part of it.
bool songs_share_a_stream(const std::vector<const char*>& songs) {
    std::set<std::pair<dev_t, ino_t>> streams;
    for (const char* song : songs) {
        struct stat st {};
        const bool from_stdin = std::strcmp(song, "-") == 0;
        if ((from_stdin ? fstat(STDIN_FILENO, &st) : stat(song, &st)) != 0) continue;
        if (!from_stdin && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
        if (!streams.insert({st.st_dev, st.st_ino}).second) {
            std::fprintf(stderr, "melkora: --batch: two songs would both read %s, each a part of it\n", song);
            return true;
        }
    }
    return false;
}

}  // namespace

int run_batch(const Options& options, Console& console) {
    // A batch refused before its first song leaves no folder of its own behind.
    struct Folders {
        std::vector<std::string> made;
        bool keep = false;
        ~Folders() {
            if (keep) return;
            for (auto level = made.rbegin(); level != made.rend(); ++level) rmdir(level->c_str());
        }
    } folder;
    if (!check_batch_options(options, &folder.made)) return 1;
    const std::vector<const char*>& songs = options.batch_songs;
    if (songs_share_a_stream(songs)) return 1;
    const std::vector<std::string> outputs = batch_output_names(songs, options.output);
    // One output under two names ("a.mid" and "./a.mid", a folder through a
    // link): the same folder and name. A name whose folder cannot be looked
    // at is told apart by its text; its run fails anyway.
    std::set<OutputIdentity> seen;
    std::set<std::string> seen_names;
    for (const std::string& name : outputs) {
        OutputIdentity identity;
        const bool known = output_identity(name.c_str(), &identity) == 0;
        if (!(known ? seen.insert(identity).second : seen_names.insert(name).second)) {
            std::fprintf(stderr, "melkora: --batch: two songs would both be written to %s\n", name.c_str());
            return 1;
        }
    }

#ifdef _WIN32
    const long online = static_cast<long>(std::thread::hardware_concurrency());
#else
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    const size_t cores = static_cast<size_t>(online > 0 ? online : 1);
    // One slot of the signal handlers is the batch's own.
    const size_t jobs = std::min({songs.size(), cores, static_cast<size_t>(kRunSlots - 1)});
    Batch b(options, console, outputs);
    // A song per core at first; the threads its render may add come from the
    // process's budget, shared with the others, so that as the songs end the
    // threads of those ended go to those still running.
    b.threads = 0;
    b.songs = std::vector<BatchSong>(songs.size());
    b.order = longest_first(songs);
    folder.keep = true;
    install_run_signals(console);
    const int slot = register_run(&b.stop);

    // The songs run on worker threads while this one prints them in order;
    // with no worker this thread renders them itself.
    std::vector<std::thread> workers;
    for (size_t j = 0; j < jobs; ++j) {
        try {
            workers.emplace_back(take_songs, std::ref(b));
        } catch (const std::exception&) {
            break;
        }
    }
    if (workers.empty()) take_songs(b);

    size_t printed = 0;
    int worst = 0;
    int rendered = 0;
    std::unique_lock<std::mutex> lock(b.mutex);
    while (printed < songs.size()) {
        if (const int stop = b.stop.reason.load(); stop != 0) {
            // Songs not started yet are not rendered; the running ones were
            // told too and finish what they have.
            for (; b.next < songs.size(); ++b.next) {
                b.songs[b.order[b.next]].done = true;
                b.songs[b.order[b.next]].status = 128 + stop;
            }
        }
        if (!b.songs[printed].done) {
            b.changed.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        BatchSong& song = b.songs[printed];
        lock.unlock();
        copy_text(song.out, console_stream(console));
        copy_text(song.err, stderr);
        if (song.status == 0) ++rendered;
        else std::fprintf(stderr, "melkora: %s: not rendered (status %d)\n", songs[printed], song.status);
        worst = std::max(worst, song.status);
        ++printed;
        lock.lock();
    }
    lock.unlock();
    for (std::thread& worker : workers) worker.join();
    unregister_run(slot);
    if (!options.quiet) std::fprintf(stderr, "melkora: --batch: %d of %zu songs rendered\n", rendered, songs.size());
    settle_console(console);
    return worst;
}
