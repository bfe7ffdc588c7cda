// A song's facts as the JSON object the command line's --info --json prints
// for it (one element of its array); shared with the web module, which hands
// the same object to JavaScript.
#include "api/info_json.h"

#include <cstdio>
#include <cstring>

#include "core/utf8.h"

namespace {

// The bytes must be unsigned: as a signed char, 0xC3 would be negative and pass for a control
// character below 0x20.
const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// A JSON string of `text`: escaped, and each byte that is not part of
// well-formed UTF-8 replaced by U+FFFD, so any parser takes it.
std::string json_string(const char* text) {
    std::string out = "\"";
    const uint8_t* end = bytes_of(text) + std::strlen(text);
    for (const uint8_t* p = bytes_of(text); p != end;) {
        const size_t n = utf8_sequence_length(p, static_cast<size_t>(end - p));
        // Skips a single byte, so the one after it is tested afresh: a, 0xFF, b keeps both letters
        // around one replacement.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++p;
        } else if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p++);
        } else if (*p < 0x20 || *p == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", *p++);
            out += escaped;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out + "\"";
}

// The path's key or keys: "path", and "path_hex" with its exact bytes when
// they are not UTF-8.
std::string json_path(const char* path) {
    // Replacement loses the original bytes, so two different paths may give the same "path";
    // "path_hex" tells them apart. The keys come without braces, for the caller to place in its
    // object.
    std::string keys = "\"path\": " + json_string(path);
    if (is_utf8(bytes_of(path), std::strlen(path))) return keys;
    keys += ", \"path_hex\": \"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", *p);
        keys += hex;
    }
    return keys + "\"";
}

// A value other than 1 or 2 falls through to "smf0".
const char* format_key(int format) { return format == 2 ? "ray" : format == 1 ? "smf1" : "smf0"; }

std::string peaks_json(uint32_t pulse, uint32_t triangle, uint32_t noise, uint32_t fm, uint32_t ssg) {
    // The fixed text is 53 characters and five 32-bit numbers add at most 50, so 160 bytes cannot
    // be overrun.
    char text[160];
    std::snprintf(text, sizeof text, "{\"pulse\": %u, \"triangle\": %u, \"noise\": %u, \"fm\": %u, \"ssg\": %u}", pulse,
                  triangle, noise, fm, ssg);
    return text;
}

// The separator goes before each item but the first, so a count of 0 gives "[]".
std::string json_list(const char* const* items, uint32_t count) {
    std::string list = "[";
    for (uint32_t k = 0; k < count; ++k) list += (k == 0 ? "" : ", ") + json_string(items[k]);
    return list + "]";
}

}  // namespace

// "D major", "B minor": the key of a key signature of -7 to 7 sharps.
std::string key_name(const melkora_song_info& i) {
    // Both tables run from 7 flats to 7 sharps, so index 7 is no sharps or flats. For -3 the index
    // is 4: Eb major, or C minor.
    static const char* const kMajor[15] = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                           "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
    static const char* const kMinor[15] = {"Ab", "Eb", "Bb", "F", "C",  "G",  "D", "A",
                                           "E",  "B",  "F#", "C#", "G#", "D#", "A#"};
    // Keeps the index within the 15 entries; 9 would give "9 sharps".
    if (i.key_sharps < -7 || i.key_sharps > 7) return std::to_string(i.key_sharps) + " sharps";
    return std::string(i.key_minor == 1 ? kMinor[i.key_sharps + 7] : kMajor[i.key_sharps + 7]) +
           (i.key_minor == 1 ? " minor" : " major");
}

// The frames the render writes: the rendering pass's, else the counted ones.
uint64_t render_frames(const melkora_song_info& i) { return i.rendered ? i.rendered_frames : i.frames; }

// Builds the object from fragments in a fixed key order. Free text passes through json_string,
// which escapes quotes and line breaks, so the result is a single line.
std::string song_info_json(const char* path, const melkora_song_info& i) {
    const uint64_t frames = render_frames(i);
    // Without a rendering pass the value is null, which a reader can tell from peaks that were
    // measured as 0.
    const std::string rendered_peaks = i.rendered ? peaks_json(i.rendered_peak_pulse, i.rendered_peak_triangle,
                                                               i.rendered_peak_noise, i.rendered_peak_fm, i.rendered_peak_ssg)
                                                  : "null";
    // Reads the first character, so the text must not be a null pointer. An empty one becomes null
    // rather than "".
    const auto text_or_null = [](const char* text) { return text[0] != '\0' ? json_string(text) : std::string("null"); };
    // Holds the value of "tempo" and the whole "bpm" key after it, so one test settles both and a
    // tempo of 0 is never divided by. 500000 microseconds per beat gives 120.000.
    char tempo[64] = "null, \"bpm\": null";
    if (i.tempo != 0) std::snprintf(tempo, sizeof tempo, "%u, \"bpm\": %.3f", i.tempo, 60000000.0 / i.tempo);
    char time_signature[32] = "null";
    if (i.time_numerator != 0)
        std::snprintf(time_signature, sizeof time_signature, "\"%u/%u\"", i.time_numerator, i.time_denominator);
    // A negative key_minor means no key signature, and key_name is not asked.
    const std::string key = i.key_minor >= 0 ? json_string(key_name(i).c_str()) : "null";
    char numbers[160];
    // The casts match %llu whichever type uint64_t is. Seconds follow the same frame count as
    // "frames": 88200 at 44100 gives 2.000, and a rate of 0 gives 0.000.
    std::snprintf(numbers, sizeof numbers, "\"tracks\": %u, \"frames\": %llu, \"counted_frames\": %llu, \"seconds\": %.3f, \"rate\": %u",
                  i.tracks, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(i.frames),
                  i.rate != 0 ? static_cast<double>(frames) / i.rate : 0.0, i.rate);
    std::string out = "{";
    out += json_path(path);
    out += ", \"format\": \"";
    out += format_key(i.format);
    out += "\", ";
    out += numbers;
    out += i.synth == MELKORA_SYNTH_FM ? ", \"synth\": \"fm\"" : ", \"synth\": \"nes\"";
    out += ", \"peak_voices\": " + rendered_peaks;
    out += ", \"counting_pass_peak_voices\": " + peaks_json(i.peak_pulse, i.peak_triangle, i.peak_noise, i.peak_fm, i.peak_ssg);
    out += ", \"module_mode\": " + json_string(i.module_mode);
    out += ", \"title\": " + text_or_null(i.title);
    out += ", \"copyright\": " + text_or_null(i.copyright);
    out += ", \"texts\": " + json_list(i.texts, i.text_count);
    out += ", \"markers\": " + json_list(i.markers, i.marker_count);
    out += ", \"lyrics\": " + std::to_string(i.lyric_count);
    out += ", \"lyrics_text\": " + text_or_null(i.lyrics);
    out += ", \"tempo\": ";
    out += tempo;
    out += ", \"time_signature\": ";
    out += time_signature;
    out += ", \"key_signature\": " + key;
    out += ", \"ray\": ";
    // The facts carry the closing brace of this inner object. The signature is joined outside the
    // fixed buffer because it needs escaping.
    if (i.format == 2) {
        char facts[160];
        std::snprintf(facts, sizeof facts, ", \"fm_tracks\": %u, \"ssg_tracks\": %u, \"voices\": %u, \"envelope_bytes\": %u}",
                      i.ray_fm_tracks, i.ray_ssg_tracks, i.ray_voices, i.ray_envelope_bytes);
        out += "{\"signature\": " + json_string(i.ray_signature) + facts;
    } else {
        out += "null";
    }
    return out + "}";
}

// Uses the same path keys as song_info_json, so a refused song can be matched to its file; the
// "error" key marks it, as song_info_json writes none.
std::string song_error_json(const char* path, const char* why) {
    std::string out = "{";
    out += json_path(path);
    out += ", \"error\": ";
    out += json_string(why);
    return out + "}";
}
