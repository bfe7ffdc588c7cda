// The song's markings read from SMF meta events: what is found, how its text
// is decoded, and that no input makes the reader look past the bytes it has.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "song/song_metadata.h"
#include "core/utf8.h"
#include "support/ray_builder.h"
#include "support/scratch_dir.h"
#include "support/smf_builder.h"

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Read from a block of exactly the file's size, so that AddressSanitizer
// reports a read past its end.
SongMetadata read_exact(const std::vector<uint8_t>& file) {
    uint8_t* block = static_cast<uint8_t*>(std::malloc(file.empty() ? 1 : file.size()));
    if (!file.empty()) std::memcpy(block, file.data(), file.size());
    SongMetadata m = read_song_metadata(block, file.size());
    std::free(block);
    return m;
}

}  // namespace

TEST(SongMetadata, TextsAreDecodedToUtf8) {
    const struct {
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"plain", "plain"},
        {"\xe2\x99\xaa UTF-8", "\xe2\x99\xaa UTF-8"},
        {"\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},               // Shift_JIS kanji
        {"\xb6\xd7\xb5\xb9", "\xef\xbd\xb6\xef\xbe\x97\xef\xbd\xb5\xef\xbd\xb9"},   // half-width katakana
        {"(c) \xa9 Caf\xe9", "(c) \xc2\xa9 Caf\xc3\xa9"},                 // Latin-1
        {"\x81", "\xc2\x81"},                                             // a lead byte alone: Latin-1
        {"\x93\xfa\x96\x7b\xff", "\xe6\x97\xa5\xe6\x9c\xac\xef\xbf\xbd"},   // Shift_JIS, a stray byte replaced
        {"\xe2\x99\xaa \xe2\x99\xaa \xff", "\xe2\x99\xaa \xe2\x99\xaa \xef\xbf\xbd"},   // UTF-8, likewise
        {"Caf\xe9 \xe2\x99\xaa", "Caf\xc3\xa9 \xc3\xa2\xc2\x99\xc2\xaa"},   // as many stray bytes as UTF-8: Latin-1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(song_text_utf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.utf8);
    }
}

// A mark at a text's start names its encoding and is left out; a lyric's
// mark holds for the lyrics after it, whose texts are joined.
TEST(SongMetadata, MarkedEncodingsAndLyrics) {
    SmfTrack t;
    t.meta(0, 0x01, bytes("{@LATIN}\x93\xfa")).meta(0, 0x01, bytes("{@JP}\x93\xfa\x96\x7b"))
        .meta(0, 0x05, bytes("{@JP}\x93\xfa")).meta(0, 0x05, bytes("\x96\x7b")).meta(0, 0x05, bytes(" la/"))
        .meta(0, 0x02, bytes("{@LATIN}\xa9 2027")).end_of_track();
    const SongMetadata m = read_exact(smf_file(0, 480, {t}));
    EXPECT_EQ(m.texts, (std::vector<std::string>{"\xc2\x93\xc3\xba", "\xe6\x97\xa5\xe6\x9c\xac"}));
    EXPECT_EQ(m.lyric_count, 3u);
    EXPECT_EQ(m.lyrics, "\xe6\x97\xa5\xe6\x9c\xac la/");
    EXPECT_EQ(m.copyright, "\xc2\xa9 2027");
    // The lyrics are kept up to their limit, cut at a character's start.
    SmfTrack many;
    for (int i = 0; i < 70; ++i) many.meta(0, 0x05, bytes(std::string(1000, 'a') + "\xe2\x99\xaa"));
    const SongMetadata long_lyrics = read_exact(smf_file(0, 480, {many.end_of_track()}));
    EXPECT_EQ(long_lyrics.lyric_count, 70u);
    EXPECT_LE(long_lyrics.lyrics.size(), kMaxLyricsBytes);
    EXPECT_GT(long_lyrics.lyrics.size(), kMaxLyricsBytes - 4);
    EXPECT_TRUE(is_utf8(reinterpret_cast<const uint8_t*>(long_lyrics.lyrics.data()), long_lyrics.lyrics.size()));
}

// A RAY file's header: its signature, FM and SSG tracks, voice records and envelope area.
TEST(SongMetadata, RayHeaderFacts) {
    RayTrack fm(100, 3), ssg(15, 1, true);
    fm.note(60, 50).end();
    ssg.note(45, 10).end();
    RayFile file;
    file.signature = "RiN";
    file.voices = {RayVoice{3}.bytes(), RayVoice{4}.bytes()};
    file.envelopes.push_back(ray_envelope(1, 0, 0, 0, 0, {{-1, 5}}));
    file.tracks = {fm, ssg, fm};
    const SongMetadata m = read_exact(file.bytes());
    ASSERT_TRUE(m.ray);
    EXPECT_STREQ(m.ray_header.signature, "RiN");
    EXPECT_EQ(m.ray_header.tracks, 3u);
    EXPECT_EQ(m.ray_header.fm_tracks, 2u);
    EXPECT_EQ(m.ray_header.ssg_tracks, 1u);
    EXPECT_EQ(m.ray_header.voice_records, 2u);
    EXPECT_EQ(m.ray_header.envelope_bytes, file.envelope_area().size());
    EXPECT_FALSE(read_exact(smf_file(0, 480, {SmfTrack().end_of_track()})).ray);
}

TEST(SongMetadata, FirstOfEachMarkingAndEveryTextAndMarker) {
    SmfTrack first;
    first.meta(0, 0x01, bytes("one")).tempo(0, 500000).meta(0, 0x58, {6, 3, 24, 8}).meta(0, 0x59, {2, 0})
        .meta(0, 0x06, bytes("A")).tempo(480, 250000).meta(0, 0x58, {4, 2, 24, 8}).end_of_track();
    SmfTrack second;
    second.meta(0, 0x03, bytes("Bass")).meta(0, 0x02, bytes("(c) me")).meta(0, 0x02, bytes("(c) other"))
        .meta(0, 0x01, bytes("two")).note_on(0, 0, 60, 100).running(10, {60, 0}).meta(0, 0x05, bytes("la"))
        .sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7}).meta(0, 0x06, bytes("B")).end_of_track();
    const SongMetadata m = read_exact(smf_file(1, 480, {first, second}));
    EXPECT_EQ(m.title, "Bass");   // no sequence name: the first track name
    EXPECT_EQ(m.copyright, "(c) me");
    EXPECT_EQ(m.texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(m.markers, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(m.lyric_count, 1u);
    EXPECT_EQ(m.tempo, 500000u);
    EXPECT_EQ(m.time_numerator, 6);
    EXPECT_EQ(m.time_denominator, 8);
    EXPECT_TRUE(m.has_key);
    EXPECT_EQ(m.key_sharps, 2);
    EXPECT_FALSE(m.key_minor);
    // Track 0's name is the sequence's, wherever the other names stand.
    SmfTrack named;
    named.meta(0, 0x03, bytes("Song")).end_of_track();
    const SongMetadata sequence = read_exact(smf_file(1, 480, {named, second}));
    EXPECT_EQ(sequence.title, "Song");
}

// Cut anywhere, or with lengths that run past the end, a file gives what
// could be read and nothing beyond it; a RAY file or garbage gives nothing.
TEST(SongMetadata, NoInputIsReadPastItsEnd) {
    SmfTrack t;
    t.meta(0, 0x03, bytes("Title")).meta(0, 0x01, bytes(std::string(3000, 'x'))).tempo(0, 400000).end_of_track();
    std::vector<std::vector<uint8_t>> files = {smf_file(0, 480, {t})};
    const std::string seeds = std::string(MELKORA_SOURCE_DIR) + "/tools/fuzz/seeds";
    if (DIR* dir = opendir(seeds.c_str())) {
        while (const dirent* e = readdir(dir))
            if (e->d_name[0] != '.') files.push_back(read_file_bytes(seeds + "/" + e->d_name));
        closedir(dir);
    }
    ASSERT_GT(files.size(), 1u);
    for (const std::vector<uint8_t>& file : files)
        for (size_t size = 0; size <= file.size(); size += 1 + size / 16)
            read_exact(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(size)));
    const SongMetadata whole = read_exact(files[0]);
    EXPECT_EQ(whole.title, "Title");
    EXPECT_EQ(whole.texts.at(0).size(), kMaxMetadataTextBytes);
    EXPECT_EQ(whole.tempo, 400000u);
    // A meta event whose length runs past its track: its text is cut there.
    SmfTrack past;
    past.raw({0x00, 0xFF, 0x03, 0x7F, 'a', 'b'});
    EXPECT_EQ(read_exact(smf_file(0, 480, {past})).title, "ab");
    EXPECT_EQ(read_exact(bytes("RAy\x04")).title, "");
}
