// The Python module melkora: melkora.render() and melkora.stream() over
// libmelkora's C API.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/melkora.h"

namespace py = pybind11;

namespace {

// melkora.Error, made by kPython below. Kept for the life of the process.
PyObject* error_type = nullptr;

// The library's UTF-8 texts as str; a song's path need not be UTF-8.
py::str text(const char* utf8) {
    // The "replace" handler turns each undecodable byte sequence into U+FFFD, so a bad path in a
    // message doesn't raise a UnicodeDecodeError in place of the text itself.
    PyObject* s = PyUnicode_DecodeUTF8(utf8, static_cast<Py_ssize_t>(std::char_traits<char>::length(utf8)), "replace");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Calls the Python class Error with the text and status, so that its `__init__` sets `status`,
// then makes that instance the pending Python error, which error_already_set picks up as it is
// constructed. The caller must hold the GIL, and error_type must already be set.
[[noreturn]] void raise_error(const char* message, int status) {
    py::object error = py::handle(error_type)(text(message), status);
    PyErr_SetObject(error_type, error.ptr());
    throw py::error_already_set();
}

// Owns its settings object; freed on every path out of render() and stream().
struct Settings {
    melkora_settings* settings = melkora_settings_new();
    Settings() {
        if (settings == nullptr) throw std::bad_alloc();
    }
    Settings(Settings&& other) noexcept : settings(std::exchange(other.settings, nullptr)) {}
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() { melkora_settings_free(settings); }
};

// A keyword setting's value as the text the command line would be given.
std::string setting_text(const std::string& name, py::handle value) {
    // This test comes before the integer one because Python's bool is a subclass of int: True
    // would pass PyIndex_Check too and never become "on".
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "on" : "off";
    // Accepts whatever has `__index__`, numpy integers included, and gives its decimal digits:
    // 22050 becomes "22050".
    if (PyIndex_Check(value.ptr())) return py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
    // repr gives the shortest digits that read back as the same double, so 0.1 is passed as "0.1".
    if (PyFloat_Check(value.ptr())) return py::repr(value);
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    throw py::type_error("setting '" + name + "' takes a str, int, float or bool, not " +
                         std::string(Py_TYPE(value.ptr())->tp_name));
}

// Applies the keyword settings; `function` names the caller in a TypeError.
void apply_settings(melkora_settings* settings, const py::dict& kwargs, const char* function) {
    for (const auto& [key, value] : kwargs) {
        const std::string python_name = key.cast<std::string>();
        std::string name = python_name;
        for (char& c : name)
            if (c == '_') c = '-';
        const std::string given = setting_text(python_name, value);
        // The library reads C strings: a NUL would cut the name or the value short.
        if (python_name.find('\0') != std::string::npos || given.find('\0') != std::string::npos)
            throw py::value_error("setting '" + python_name.substr(0, python_name.find('\0')) +
                                  "' has a NUL character in its name or value");
        if (melkora_settings_set(settings, name.c_str(), given.c_str()) == MELKORA_OK) continue;
        const std::string why = melkora_settings_error(settings);
        if (why == "is not a setting")
            throw py::type_error(std::string(function) + "() got an unexpected setting '" + python_name + "'");
        throw py::value_error("setting '" + python_name + "' " + why);
    }
}

// Ctrl-C and the progress callback of one render or stream. The library calls
// these on the thread that called it, which has released the GIL: they take
// it only for Python's own work, and a Python exception (KeyboardInterrupt
// from the signal handler, or one the progress callback raised) is left
// pending in that thread and cancels the render, to be raised once the
// library has returned. No C++ exception crosses the library.
struct PythonHooks {
    py::object progress;   // callable(done, total) or None
    bool raised = false;   // a Python exception is pending in the calling thread
    std::chrono::steady_clock::time_point next_poll{};

    void start() {
        raised = false;
        next_poll = {};
    }
    // After a library call, with the GIL: raises what a hook left pending.
    void raise_pending() const {
        if (raised && PyErr_Occurred() != nullptr) throw py::error_already_set();
    }
};

// Python's signal handlers run this often, at most: a SIGINT is seen within
// this time and the GIL is not taken thousands of times a second.
constexpr auto kSignalPoll = std::chrono::milliseconds(20);

int hooks_cancelled(void* user) {
    PythonHooks& h = *static_cast<PythonHooks*>(user);
    if (h.raised) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (now < h.next_poll) return 0;
    h.next_poll = now + kSignalPoll;
    const PyGILState_STATE gil = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) h.raised = true;
    PyGILState_Release(gil);
    return h.raised ? 1 : 0;
}

int hooks_progress(uint64_t done, uint64_t total, void* user) {
    PythonHooks& h = *static_cast<PythonHooks*>(user);
    if (h.raised) return 1;
    if (h.progress.is_none()) return hooks_cancelled(user);
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* result = PyObject_CallFunction(h.progress.ptr(), "KK", static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(total));
    if (result == nullptr || PyErr_CheckSignals() != 0) h.raised = true;
    Py_XDECREF(result);
    PyGILState_Release(gil);
    return h.raised ? 1 : 0;
}

// The settings of one call, with the hooks as their callbacks (so that the
// counting pass, which runs before a render or stream can be given its own,
// sees Ctrl-C too).
Settings hooked_settings(const py::dict& kwargs, PythonHooks& hooks, const char* function) {
    if (!hooks.progress.is_none() && PyCallable_Check(hooks.progress.ptr()) == 0)
        throw py::type_error(std::string(function) + "() takes a callable progress(done, total) or None");
    Settings settings;
    apply_settings(settings.settings, kwargs, function);
    melkora_settings_set_cancel(settings.settings, hooks_cancelled, &hooks);
    melkora_settings_set_progress(settings.settings, hooks_progress, &hooks);
    hooks.start();
    return settings;
}

// A song given to render() or stream(): its bytes in memory, or a path.
struct SongInput {
    py::object held;            // keeps `data` alive
    const char* data = nullptr;
    size_t size = 0;
    std::string path;           // when `data` is null
};

SongInput song_input(const py::object& source, const char* function) {
    SongInput in;
    if (PyBytes_Check(source.ptr())) {
        // Bytes cannot change, and `held` keeps them while the GIL is released.
        in.held = source;
    } else if (PyByteArray_Check(source.ptr()) || PyMemoryView_Check(source.ptr())) {
        // A copy: another thread may change these while the song renders.
        in.held = py::reinterpret_steal<py::object>(PyBytes_FromObject(source.ptr()));
        if (!in.held) throw py::error_already_set();
    } else {
        if (!PyUnicode_Check(source.ptr()) && !PyObject_HasAttrString(source.ptr(), "__fspath__"))
            throw py::type_error(std::string(function) + "() takes a path (str or os.PathLike) or the song's bytes, not " +
                                 std::string(Py_TYPE(source.ptr())->tp_name));
        PyObject* encoded = nullptr;
        if (PyUnicode_FSConverter(source.ptr(), &encoded) == 0) throw py::error_already_set();
        in.path = py::reinterpret_steal<py::bytes>(encoded);
        return in;
    }
    in.data = PyBytes_AS_STRING(in.held.ptr());
    in.size = static_cast<size_t>(PyBytes_GET_SIZE(in.held.ptr()));
    return in;
}

// A rendered song. The library's song object is read by any number of
// threads; writing it sets its reason text, so writes take turns.
class Song {
public:
    // Takes ownership of `song`, which the destructor frees; the caller must not free it as well.
    explicit Song(melkora_song* song) : song_(song) {}
    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;
    ~Song() { melkora_song_free(song_); }

    uint64_t frames() const { return melkora_song_frames(song_); }
    uint32_t rate() const { return melkora_song_rate(song_); }
    const char* console() const { return melkora_song_console(song_); }
    const int16_t* samples() const { return melkora_song_samples(song_); }

    void write(const std::string& path) {
        int status;
        std::string reason;
        {
            // The GIL is let go before the lock is awaited, so a thread queued behind a long write
            // does not stall the interpreter. On leaving the block the lock is released first and
            // the GIL taken back after it, so no thread waits for the GIL while holding the lock.
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(write_lock_);
            status = melkora_song_write(song_, path.c_str());
            // Copied while the lock is held, since the next write may replace the song's reason
            // text.
            if (status != MELKORA_OK) reason = melkora_song_error(song_);
        }
        // Raised outside the block because building the Python exception needs the GIL.
        if (status != MELKORA_OK) raise_error(reason.c_str(), status);
    }

private:
    melkora_song* song_;
    std::mutex write_lock_;
};

// The object of type T behind `self`. T.__new__(T) (which unpickling needs)
// and a failed unpickling leave an object whose T was never made; pybind11
// would hand out uninitialised memory for it, so every use asks first.
template <typename T>
T* made_or_null(py::handle self) {
    if (!py::isinstance<T>(self) ||
        !reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed())
        return nullptr;
    return &self.cast<T&>();
}

Song& made(py::handle self) {
    Song* song = made_or_null<Song>(self);
    if (song == nullptr) throw py::type_error("this melkora.Song holds no song: songs are made by melkora.render()");
    return *song;
}

// What Song.samples hands out: a buffer over the song's own samples that
// keeps the song alive for as long as any view of it is.
struct Samples {
    // A reference to the Python Song object. A view holds the Samples object, which holds the
    // Song, so the memory outlasts the caller's own reference to the song.
    py::object owner;
};


// Bytes are the song itself; anything else is a path (str, bytes-like paths of os.PathLike).
std::unique_ptr<Song> render(py::object source, py::object progress, const py::dict& kwargs) {
    PythonHooks hooks;
    hooks.progress = std::move(progress);
    const Settings settings = hooked_settings(kwargs, hooks, "render");
    const SongInput in = song_input(source, "render");
    melkora_song* song = nullptr;
    int status;
    {
        py::gil_scoped_release released;
        status = in.data != nullptr ? melkora_render_memory(in.data, in.size, settings.settings, &song)
                                    : melkora_render_file(in.path.c_str(), settings.settings, &song);
    }
    if (song == nullptr) raise_error("out of memory", MELKORA_ERROR_NO_MEMORY);
    std::unique_ptr<Song> kept = std::make_unique<Song>(song);
    hooks.raise_pending();
    if (status != MELKORA_OK) raise_error(melkora_song_error(song), status);
    return kept;
}

// A stream of a song's frames. One thread at a time uses the library's
// stream: every call takes the lock with the GIL released, so that a thread
// waiting for it never holds the GIL a hook of the other thread needs.
class Stream {
public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { melkora_stream_free(stream_); }

    static std::unique_ptr<Stream> open(const py::object& source, py::object progress, const py::dict& kwargs) {
        std::unique_ptr<Stream> s(new Stream);
        s->hooks_.progress = std::move(progress);
        const Settings settings = hooked_settings(kwargs, s->hooks_, "stream");
        const SongInput in = song_input(source, "stream");
        int status;
        {
            py::gil_scoped_release released;
            status = in.data != nullptr ? melkora_stream_open_memory(in.data, in.size, settings.settings, &s->stream_)
                                        : melkora_stream_open_file(in.path.c_str(), settings.settings, &s->stream_);
            melkora_stream_set_cancel(s->stream_, hooks_cancelled, &s->hooks_);
            melkora_stream_set_progress(s->stream_, hooks_progress, &s->hooks_);
        }
        s->hooks_.raise_pending();
        if (s->stream_ == nullptr) raise_error("out of memory", MELKORA_ERROR_NO_MEMORY);
        if (status != MELKORA_OK) raise_error(melkora_stream_error(s->stream_), status);
        return s;
    }

    // Reads up to `frames` frames into `out`; raises what stopped it.
    uint64_t read(int16_t* out, uint64_t frames) {
        uint64_t n = 0;
        int status = MELKORA_OK;
        std::string why;
        call([&] {
            n = melkora_stream_read(stream_, out, frames);
            status = melkora_stream_status(stream_);
            if (n == 0 && status != MELKORA_OK) why = melkora_stream_error(stream_);
        });
        if (n == 0 && status != MELKORA_OK) raise_error(why.c_str(), status);
        return n;
    }

    void seek(uint64_t frame) {
        int status = MELKORA_OK;
        std::string why;
        call([&] {
            status = melkora_stream_seek(stream_, frame);
            if (status != MELKORA_OK) why = melkora_stream_error(stream_);
        });
        if (status != MELKORA_OK) raise_error(why.c_str(), status);
    }

    // The frames a read can still give: the length less the position.
    uint64_t left() {
        uint64_t frames = 0, position = 0;
        call([&] {
            frames = melkora_stream_frames(stream_);
            position = melkora_stream_position(stream_);
        });
        return frames > position ? frames - position : 0;
    }

    uint64_t position() {
        uint64_t position = 0;
        call([&] { position = melkora_stream_position(stream_); });
        return position;
    }
    uint64_t frames() {
        uint64_t frames = 0;
        call([&] { frames = melkora_stream_frames(stream_); });
        return frames;
    }
    uint32_t rate() {
        uint32_t rate = 0;
        call([&] { rate = melkora_stream_rate(stream_); });
        return rate;
    }

    py::dict info();

    bool closed() {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(lock_);
        return stream_ == nullptr;
    }

    // Frees the library's stream; later calls raise ValueError.
    void close() {
        py::gil_scoped_release released;
        std::lock_guard<std::mutex> lock(lock_);
        melkora_stream_free(stream_);
        stream_ = nullptr;
    }

private:
    Stream() = default;

    // Runs `work` on the library's stream with the GIL released and the lock
    // held, then raises what a hook left pending.
    // A progress callback that uses its own stream would wait for itself.
    template <typename Work>
    void call(Work&& work) {
        if (user_.load() == std::this_thread::get_id())
            throw std::runtime_error("the stream is in use: its progress callback cannot use it");
        bool closed = false;
        {
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(lock_);
            closed = stream_ == nullptr;
            if (!closed) {
                user_.store(std::this_thread::get_id());
                hooks_.start();
                work();
                user_.store(std::thread::id());
            }
        }
        if (closed) throw py::value_error("the stream is closed");
        hooks_.raise_pending();
    }

    melkora_stream* stream_ = nullptr;
    PythonHooks hooks_;   // the library's callbacks point here
    std::mutex lock_;
    std::atomic<std::thread::id> user_{};   // the thread inside call(), if any
};

// The info record as a dict; texts as str, None where the song has none.
py::dict info_dict(const melkora_song_info& i) {
    const auto text_or_none = [](const char* t) -> py::object {
        return t != nullptr && t[0] != '\0' ? py::object(text(t)) : py::object(py::none());
    };
    const auto list = [](const char* const* items, uint32_t count) {
        py::list l;
        for (uint32_t k = 0; k < count; ++k) l.append(text(items[k]));
        return l;
    };
    py::dict d;
    d["format"] = i.format == 2 ? "ray" : i.format == 1 ? "smf1" : "smf0";
    d["tracks"] = i.tracks;
    d["counted_frames"] = i.frames;
    d["rate"] = i.rate;
    d["synth"] = i.synth == MELKORA_SYNTH_FM ? "fm" : "nes";
    d["module_mode"] = i.module_mode;
    d["title"] = text_or_none(i.title);
    d["copyright"] = text_or_none(i.copyright);
    d["texts"] = list(i.texts, i.text_count);
    d["markers"] = list(i.markers, i.marker_count);
    d["lyrics"] = i.lyric_count;
    d["lyrics_text"] = text_or_none(i.lyrics);
    d["tempo"] = i.tempo != 0 ? py::object(py::int_(i.tempo)) : py::object(py::none());
    d["time_signature"] = i.time_numerator != 0 ? py::object(py::make_tuple(i.time_numerator, i.time_denominator))
                                                : py::object(py::none());
    d["key_signature"] = i.key_minor >= 0 ? py::object(py::make_tuple(i.key_sharps, i.key_minor == 1))
                                          : py::object(py::none());
    if (i.format == 2) {
        py::dict ray;
        ray["signature"] = text(i.ray_signature);
        ray["fm_tracks"] = i.ray_fm_tracks;
        ray["ssg_tracks"] = i.ray_ssg_tracks;
        ray["voices"] = i.ray_voices;
        ray["envelope_bytes"] = i.ray_envelope_bytes;
        d["ray"] = ray;
    } else {
        d["ray"] = py::none();
    }
    return d;
}

py::dict Stream::info() {
    melkora_song_info i{};
    int status = MELKORA_OK;
    std::string why;
    call([&] {
        status = melkora_stream_info(stream_, &i);
        if (status != MELKORA_OK) why = melkora_stream_error(stream_);
    });
    if (status != MELKORA_OK) raise_error(why.c_str(), status);
    // The strings live as long as the stream, which this call holds.
    return info_dict(i);
}

Stream& made_stream(py::handle self) {
    Stream* s = made_or_null<Stream>(self);
    if (s == nullptr) throw py::type_error("this melkora.Stream holds no stream: streams are made by melkora.stream()");
    return *s;
}

// The frames Stream.read gives without numpy, behind a memoryview of them.
struct Frames {
    std::vector<int16_t> samples;   // interleaved left, right
};

// numpy.empty, when numpy can be imported (looked up once; kept for the life of the process).
PyObject* numpy_empty() {
    static PyObject* empty = [] {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr) {
            PyErr_Clear();
            return static_cast<PyObject*>(nullptr);
        }
        PyObject* function = PyObject_GetAttrString(numpy, "empty");
        Py_DECREF(numpy);
        if (function == nullptr) PyErr_Clear();
        return function;
    }();
    return empty;
}

// Stream.read: an int16 numpy array of shape (n, 2), or without numpy a
// memoryview of format 'h' and that shape over a bytearray of its own.
py::object read_block(py::handle self, int64_t frames) {
    Stream& s = made_stream(self);
    if (frames < 0) throw py::value_error("read() takes a number of frames, 0 or more");
    const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(frames), s.left());
    if (PyObject* empty = numpy_empty(); empty != nullptr) {
        py::object array = py::reinterpret_borrow<py::object>(empty)(
            py::make_tuple(wanted, 2), py::arg("dtype") = "int16");
        Py_buffer view;
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        uint64_t n = 0;
        try {
            n = s.read(static_cast<int16_t*>(view.buf), wanted);
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        PyBuffer_Release(&view);
        if (n == wanted) return array;
        return array[py::slice(0, static_cast<py::ssize_t>(n), 1)];
    }
    py::object block = py::cast(Frames{});
    std::vector<int16_t>& samples = block.cast<Frames&>().samples;
    samples.resize(static_cast<size_t>(wanted) * 2);
    const uint64_t n = s.read(samples.data(), wanted);
    samples.resize(static_cast<size_t>(n) * 2);
    PyObject* view = PyMemoryView_FromObject(block.ptr());
    if (view == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

// A song that was pickled: the samples, rate and console text it had.
std::unique_ptr<Song> restore(const py::tuple& state) {
    // The size is tested first, so that state[1] is read only from a tuple of three. A frame is
    // two 16-bit samples, 4 bytes, and a length such as 10 would end in the middle of one.
    if (state.size() != 3 || !PyBytes_Check(state[1].ptr()) || PyBytes_GET_SIZE(state[1].ptr()) % 4 != 0)
        throw py::value_error("not a pickled melkora.Song");
    const uint32_t rate = state[0].cast<uint32_t>();
    // The samples are copied once, straight from the pickled bytes.
    const char* samples = PyBytes_AS_STRING(state[1].ptr());
    const uint64_t frames = static_cast<uint64_t>(PyBytes_GET_SIZE(state[1].ptr())) / 4;
    // The console text was pickled as bytes, which this cast copies without decoding, so text that
    // is not valid UTF-8 survives the trip.
    const std::string console = state[2].cast<std::string>();
    melkora_song* song = melkora_song_new(rate, frames, reinterpret_cast<const int16_t*>(samples), console.c_str());
    if (song == nullptr) throw std::bad_alloc();
    return std::make_unique<Song>(song);
}

// What the module defines in Python.
constexpr const char* kPython = R"(
class Error(Exception):
    """A song that could not be rendered or written.

    ``status`` is the library's status, one of the module's ERROR_*
    constants (ERROR_SONG_REFUSED: the song cannot be opened, read or
    recognised; ERROR_OUTPUT: the output cannot be created), ``str(error)``
    the English reason."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status

    def __reduce__(self):
        return (type(self), (str(self), self.status))


_SETTINGS = """
    The settings are the command line's named settings, with '_' for '-':

        synth             'nes', 'fm' or 'auto'
        force_nes         the polyphony above which FM plays, 0-255
        rate              the sample rate in Hz, 1 or more
        pulse_voices      0-255
        noise_voices      0-16
        triangle_channel  a MIDI channel 1-16, or 'none'
        drum_channel      a MIDI channel 1-16, or 'none'
        tail              seconds rendered after the last event, 0-3600, or 'auto'
                          (until every voice has finished, at most 30 s)
        threads           worker threads 1-1024 (default: one per core, at most 8)
        fm_cache          True or False
        quiet             True: the console text holds only warnings and errors
        messages          'ja' (the default) or 'en': the console text's language
        normalize         True (the default): scaled to full level; False: as rendered
        gain              dB, -100 to 100, applied after the scaling to full level
        mute              MIDI channels 1-16 left out of the mix: 10, or '1,10'
        solo              MIDI channels 1-16, the only ones in the mix; for RAY
                          songs channel N is the track the console prints as
                          Track(N-1)
        quality           for Song.write to .ogg, .opus or .mp3: 0-10, higher is better
        bitrate           for Song.write to .ogg, .opus or .mp3: kbit/s

    Values are Python values (rate=22050, fm_cache=False) or the command line's
    text (synth='fm'). An unknown setting raises TypeError, a bad value
    ValueError; a song that cannot be rendered raises melkora.Error.

    progress, when given, is called as progress(frames_done, frames_total)
    while the song renders; an exception it raises stops the render and is
    raised here. Ctrl-C (SIGINT) stops the render within a few hundredths of
    a second and raises KeyboardInterrupt, leaving nothing behind.
"""


def render(song, *, progress=None, **settings):
    """Renders `song`: a path (str or os.PathLike) or the song's bytes (bytes,
    bytearray or memoryview), into a melkora.Song. The GIL is released while
    the song renders.
"""
    return _render(song, progress, settings)


def stream(song, *, progress=None, **settings):
    """Opens `song` (a path or its bytes, as render takes them) as a
    melkora.Stream: its frames are rendered as they are read, exactly the
    samples render() gives with the same settings, and the stream can seek.
    Opening counts the song; with normalize on, the first read or seek first
    finds the level (a silent pass over the song, which progress sees).
"""
    return Stream._open(song, progress, settings)


def _blocks(self, frames=4096):
    """Yields the frames from the position to the end in blocks of `frames`
    (the last one shorter), as Stream.read returns them."""
    while True:
        block = self.read(frames)
        if len(block) == 0:
            return
        yield block


render.__doc__ += _SETTINGS
stream.__doc__ += _SETTINGS
Stream.blocks = _blocks
Stream.__iter__ = lambda self: self.blocks()
Stream.__iter__.__doc__ = "The frames to the end in blocks of 4096: iter(stream) is stream.blocks()."
)";

}  // namespace

PYBIND11_MODULE(melkora, m) {
    m.doc() = R"(Renders songs (Standard MIDI Files and RAY files) to 16-bit stereo samples.

melkora.render(song, **settings) renders one song exactly as the melkora
command line does and returns a melkora.Song; melkora.stream(song,
**settings) returns a melkora.Stream that renders the same samples as they
are read, in blocks of any size, and seeks. A song that fails raises
melkora.Error, whose status is one of the ERROR_* constants; Ctrl-C raises
KeyboardInterrupt. Renders release the GIL, so threads render side by side.)";
    m.attr("__version__") = melkora_version();
    // The library's statuses, as melkora.Error.status gives them.
    const std::pair<const char*, int> statuses[] = {
        {"OK", MELKORA_OK},
        {"ERROR_ARGUMENT", MELKORA_ERROR_ARGUMENT},
        {"ERROR_BAD_SETTING", MELKORA_ERROR_BAD_SETTING},
        {"ERROR_NO_MEMORY", MELKORA_ERROR_NO_MEMORY},
        {"ERROR_SONG_REFUSED", MELKORA_ERROR_SONG_REFUSED},
        {"ERROR_TOO_LONG", MELKORA_ERROR_TOO_LONG},
        {"ERROR_OUTPUT", MELKORA_ERROR_OUTPUT},
        {"ERROR_OUTPUT_MAP", MELKORA_ERROR_OUTPUT_MAP},
        {"ERROR_OUTPUT_LOST", MELKORA_ERROR_OUTPUT_LOST},
        {"ERROR_CANCELLED", MELKORA_ERROR_CANCELLED},
    };
    for (const auto& [name, status] : statuses) m.attr(name) = status;

    py::class_<Samples>(m, "Samples", py::buffer_protocol(), R"(The samples of a Song, without a copy.

A read-only buffer of format 'h' (int16) and shape (frames, 2): left, right.
numpy.asarray(song.samples) and memoryview(song.samples) view the song's
memory; the song lives as long as any view of it.)")
        .def_buffer([](Samples& s) {
            const Song& song = s.owner.cast<const Song&>();
            static const int16_t none[2] = {0, 0};
            const int16_t* data = song.samples() != nullptr ? song.samples() : none;
            return py::buffer_info(const_cast<int16_t*>(data), sizeof(int16_t), py::format_descriptor<int16_t>::format(),
                                   2, {static_cast<py::ssize_t>(song.frames()), py::ssize_t{2}},
                                   {py::ssize_t{4}, py::ssize_t{2}}, true);
        })
        .def("__len__", [](const Samples& s) { return s.owner.cast<const Song&>().frames(); });
    // Samples come from Song.samples only: one made by Samples.__new__ would
    // have no song behind its buffer.
    m.attr("Samples").attr("__new__") = py::cpp_function(
        [](py::args, py::kwargs) -> py::object {
            throw py::type_error("melkora.Samples cannot be made directly: use Song.samples");
        },
        py::name("__new__"));

    py::class_<Song>(m, "Song", R"(A rendered song: its samples, rate and console text.

Made by melkora.render(). A Song pickles with its samples (so a worker
process can return it) and the copy writes the same file.)")
        .def_property_readonly(
            "samples",
            [](py::object self) {
                made(self);
                return Samples{std::move(self)};
            },
            "The samples: a read-only buffer of format 'h', shape (frames, 2), viewed without a copy.")
        .def_property_readonly(
            "rate", [](py::handle s) { return made(s).rate(); }, "The sample rate in Hz.")
        .def_property_readonly(
            "frames", [](py::handle s) { return made(s).frames(); },
            "The number of frames (a left and a right sample each).")
        .def_property_readonly(
            "console", [](py::handle s) { return text(made(s).console()); },
            "The console text the render printed (the command line's, in UTF-8).")
        .def(
            "write",
            [](py::handle self, py::object path) {
                Song& s = made(self);
                PyObject* encoded = nullptr;
                if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) throw py::error_already_set();
                s.write(py::reinterpret_steal<py::bytes>(encoded));
            },
            py::arg("path"),
            R"(Writes the song to `path` as the command line writes its output.

The name's extension chooses the format: .wav (or none), .flac, .ogg (Vorbis),
.opus or .mp3 (the last three at the render's quality or bitrate setting);
written beside `path` and renamed over it when done ("-" is standard output). Raises melkora.Error with
the library's status when the file cannot be written.)")
        .def("__repr__",
             [](py::handle self) {
                 if (!py::isinstance<Song>(self) ||
                     !reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed())
                     return std::string("<melkora.Song without a song>");
                 const Song& s = self.cast<const Song&>();
                 return "<melkora.Song " + std::to_string(s.frames()) + " frames at " + std::to_string(s.rate()) +
                        " Hz>";
             })
        .def(py::pickle(
            [](py::handle self) {
                const Song& s = made(self);
                const char* data = reinterpret_cast<const char*>(s.samples());
                return py::make_tuple(s.rate(), py::bytes(data != nullptr ? data : "", data != nullptr ? s.frames() * 4 : 0),
                                      py::bytes(s.console()));
            },
            &restore));

    m.def("_render", &render, py::arg("song"), py::arg("progress"), py::arg("settings"), "What melkora.render calls.");

    py::class_<Frames>(m, "_Frames", py::buffer_protocol(), "Frames read without numpy: a buffer of format 'h', shape (n, 2).")
        .def_buffer([](Frames& f) {
            return py::buffer_info(f.samples.data(), sizeof(int16_t), py::format_descriptor<int16_t>::format(), 2,
                                   {static_cast<py::ssize_t>(f.samples.size() / 2), py::ssize_t{2}},
                                   {py::ssize_t{4}, py::ssize_t{2}});
        });

    py::class_<Stream>(m, "Stream", R"(A song's frames, rendered as they are read; made by melkora.stream().

read(frames) returns the next frames (at most `frames`; fewer only at the
end, none after it): an int16 numpy array of shape (n, 2), left and right,
or, where numpy cannot be imported, a memoryview of format 'h' and that
shape. Iterating gives blocks of 4096 frames (blocks(frames) other sizes).
seek(frame) moves to any frame (past the end: to the end); position, frames
(the song's length; with tail='auto' an upper bound until the end is known)
and rate tell where it is, info what the song holds. A stream is used by
one thread at a time (others wait); the GIL is released while it renders.
Failures raise melkora.Error, Ctrl-C KeyboardInterrupt. As a context manager
it is closed at the end of the block.)")
        .def_static("_open", &Stream::open, py::arg("song"), py::arg("progress"), py::arg("settings"))
        .def("read", &read_block, py::arg("frames"),
             "Reads up to `frames` frames: an int16 array of shape (n, 2) (a memoryview without numpy); n is 0 at the end.")
        .def(
            "seek", [](py::handle self, int64_t frame) {
                if (frame < 0) throw py::value_error("seek() takes a frame, 0 or more");
                made_stream(self).seek(static_cast<uint64_t>(frame));
            },
            py::arg("frame"), "Moves to `frame` (past the end: to the end); the next read starts there.")
        .def_property_readonly(
            "position", [](py::handle s) { return made_stream(s).position(); }, "The frame the next read starts at.")
        .def_property_readonly(
            "frames", [](py::handle s) { return made_stream(s).frames(); }, "The song's length in frames.")
        .def_property_readonly(
            "rate", [](py::handle s) { return made_stream(s).rate(); }, "The sample rate in Hz.")
        .def_property_readonly(
            "info", [](py::handle s) { return made_stream(s).info(); },
            R"(What the song holds, as a dict: format ('smf0', 'smf1' or 'ray'), tracks,
counted_frames, rate, synth, module_mode, title, copyright, texts, markers,
lyrics (their number), lyrics_text, tempo (microseconds per quarter note),
time_signature (numerator, denominator), key_signature (sharps, minor), and
ray (signature, fm_tracks, ssg_tracks, voices, envelope_bytes), None where
the song has none.)")
        .def("__enter__", [](py::object self) {
            made_stream(self);
            return self;
        })
        .def("__exit__",
             [](py::handle self, py::args) {
                 made_stream(self).close();
                 return false;
             })
        .def(
            "close", [](py::handle self) { made_stream(self).close(); },
            "Frees the stream's memory now; later calls raise ValueError.")
        .def("__repr__", [](py::handle self) {
            Stream* s = made_or_null<Stream>(self);
            if (s == nullptr) return std::string("<melkora.Stream without a stream>");
            if (s->closed()) return std::string("<melkora.Stream, closed>");
            return "<melkora.Stream at frame " + std::to_string(s->position()) + " of " + std::to_string(s->frames()) +
                   " at " + std::to_string(s->rate()) + " Hz>";
        });
    m.attr("Stream").attr("__new__") = py::cpp_function(
        [](py::args, py::kwargs) -> py::object {
            throw py::type_error("melkora.Stream cannot be made directly: use melkora.stream()");
        },
        py::name("__new__"));

    // The library's setting names, as Python spells them.
    py::list names;
    for (unsigned i = 0; const char* name = melkora_settings_name(i); ++i) {
        std::string python_name = name;
        for (char& c : python_name)
            if (c == '-') c = '_';
        names.append(python_name);
    }
    m.attr("SETTINGS") = py::tuple(names);

    // Error and render are Python, in the module's namespace: Error takes its
    // status in its constructor and render is a plain function, so that both
    // pickle by name and reach a worker process or come back from one.
    py::exec(kPython, m.attr("__dict__"));
    error_type = m.attr("Error").ptr();
    Py_INCREF(error_type);
}
