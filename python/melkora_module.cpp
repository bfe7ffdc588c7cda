// The Python module melkora: melkora.render() over libmelkora's C API.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "api/melkora.h"

namespace py = pybind11;

namespace {

// melkora.Error, made by kPython below. Kept for the life of the process.
PyObject* error_type = nullptr;

// The library's UTF-8 texts as str; a song's path need not be UTF-8.
py::str text(const char* utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8, static_cast<Py_ssize_t>(std::char_traits<char>::length(utf8)), "replace");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

[[noreturn]] void raise_error(const char* message, int status) {
    py::object error = py::handle(error_type)(text(message), status);
    PyErr_SetObject(error_type, error.ptr());
    throw py::error_already_set();
}

// Owns its settings object; freed on every path out of render().
struct Settings {
    melkora_settings* settings = melkora_settings_new();
    Settings() {
        if (settings == nullptr) throw std::bad_alloc();
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ~Settings() { melkora_settings_free(settings); }
};

// A keyword setting's value as the text the command line would be given.
std::string setting_text(const std::string& name, py::handle value) {
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "on" : "off";
    if (PyIndex_Check(value.ptr())) return py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
    if (PyFloat_Check(value.ptr())) return py::repr(value);
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    throw py::type_error("setting '" + name + "' takes a str, int, float or bool, not " +
                         std::string(Py_TYPE(value.ptr())->tp_name));
}

void apply_settings(melkora_settings* settings, const py::kwargs& kwargs) {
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
        if (melkora_settings_set(settings, name.c_str(), given.c_str()) == 0) continue;
        const std::string why = melkora_settings_error(settings);
        if (why == "is not a setting") throw py::type_error("render() got an unexpected setting '" + python_name + "'");
        throw py::value_error("setting '" + python_name + "' " + why);
    }
}

// A rendered song. The library's song object is read by any number of
// threads; writing it sets its reason text, so writes take turns.
class Song {
public:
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
            py::gil_scoped_release released;
            std::lock_guard<std::mutex> lock(write_lock_);
            status = melkora_song_write(song_, path.c_str());
            if (status != MELKORA_OK) reason = melkora_song_error(song_);
        }
        if (status != MELKORA_OK) raise_error(reason.c_str(), status);
    }

private:
    melkora_song* song_;
    std::mutex write_lock_;
};

// The Song behind `self`. Song.__new__(Song) (which unpickling needs) and a
// failed unpickling leave an object whose Song was never made; pybind11
// would hand out uninitialised memory for it, so every use asks first.
Song& made(py::handle self) {
    if (!py::isinstance<Song>(self) ||
        !reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed())
        throw py::type_error("this melkora.Song holds no song: songs are made by melkora.render()");
    return self.cast<Song&>();
}

// What Song.samples hands out: a buffer over the song's own samples that
// keeps the song alive for as long as any view of it is.
struct Samples {
    py::object owner;
};

std::unique_ptr<Song> finish_render(int status, melkora_song* song) {
    if (song == nullptr) raise_error("out of memory", MELKORA_ERROR_NO_MEMORY);
    std::unique_ptr<Song> kept = std::make_unique<Song>(song);
    if (status != MELKORA_OK) raise_error(melkora_song_error(song), status);
    return kept;
}

// Bytes are the song itself; anything else is a path (str, bytes-like paths of os.PathLike).
std::unique_ptr<Song> render(py::object source, const py::kwargs& kwargs) {
    Settings settings;
    apply_settings(settings.settings, kwargs);
    melkora_song* song = nullptr;
    int status;
    if (PyBytes_Check(source.ptr())) {
        // Bytes cannot change, and `source` holds them while the GIL is released.
        const char* data = PyBytes_AS_STRING(source.ptr());
        const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(source.ptr()));
        py::gil_scoped_release released;
        status = melkora_render_memory(data, size, settings.settings, &song);
    } else if (PyByteArray_Check(source.ptr()) || PyMemoryView_Check(source.ptr())) {
        // A copy: another thread may change these while the song renders.
        const py::object copy = py::reinterpret_steal<py::object>(PyBytes_FromObject(source.ptr()));
        if (!copy) throw py::error_already_set();
        const char* data = PyBytes_AS_STRING(copy.ptr());
        const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(copy.ptr()));
        py::gil_scoped_release released;
        status = melkora_render_memory(data, size, settings.settings, &song);
    } else {
        if (!PyUnicode_Check(source.ptr()) && !PyObject_HasAttrString(source.ptr(), "__fspath__"))
            throw py::type_error("render() takes a path (str or os.PathLike) or the song's bytes, not " +
                                 std::string(Py_TYPE(source.ptr())->tp_name));
        PyObject* encoded = nullptr;
        if (PyUnicode_FSConverter(source.ptr(), &encoded) == 0) throw py::error_already_set();
        const std::string path = py::reinterpret_steal<py::bytes>(encoded);
        py::gil_scoped_release released;
        status = melkora_render_file(path.c_str(), settings.settings, &song);
    }
    return finish_render(status, song);
}

// A song that was pickled: the samples, rate and console text it had.
std::unique_ptr<Song> restore(const py::tuple& state) {
    if (state.size() != 3 || !PyBytes_Check(state[1].ptr()) || PyBytes_GET_SIZE(state[1].ptr()) % 4 != 0)
        throw py::value_error("not a pickled melkora.Song");
    const uint32_t rate = state[0].cast<uint32_t>();
    // The samples are copied once, straight from the pickled bytes.
    const char* samples = PyBytes_AS_STRING(state[1].ptr());
    const uint64_t frames = static_cast<uint64_t>(PyBytes_GET_SIZE(state[1].ptr())) / 4;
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


def render(song, **settings):
    """Renders `song`: a path (str or os.PathLike) or the song's bytes (bytes,
    bytearray or memoryview). The settings are the command line's named
    settings, with '_' for '-':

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
    ValueError; a song that cannot be rendered raises melkora.Error. The GIL is
    released while the song renders."""
    return _render(song, **settings)
)";

}  // namespace

PYBIND11_MODULE(melkora, m) {
    m.doc() = R"(Renders songs (Standard MIDI Files and RAY files) to 16-bit stereo samples.

melkora.render(song, **settings) renders one song exactly as the melkora
command line does and returns a melkora.Song; a song that fails raises
melkora.Error. Renders release the GIL, so threads render side by side.)";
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

    m.def("_render", &render, py::arg("song"), "What melkora.render calls.");

    // Error and render are Python, in the module's namespace: Error takes its
    // status in its constructor and render is a plain function, so that both
    // pickle by name and reach a worker process or come back from one.
    py::exec(kPython, m.attr("__dict__"));
    error_type = m.attr("Error").ptr();
    Py_INCREF(error_type);
}
