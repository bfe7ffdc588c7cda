// The bounds-checked reader of song bytes and the track reader built on it.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/byte_cursor.h"
#include "song/track_table.h"

namespace {

const uint8_t kBytes[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// A window is cut at its parent's end, however far it asks to reach, and
// nothing at or past the end is read: bytes read as 0 and nothing moves.
TEST(ByteCursor, WindowsAndReadsStopAtTheEnd) {
    const ByteCursor file = ByteCursor::over(kBytes, sizeof kBytes);
    struct Case {
        uint64_t offset, length;
        uint32_t position, left;
    };
    const Case cases[] = {
        {1, 3, 1, 3},                  // inside
        {4, 100, 4, 2},                // past the file's end: cut there
        {2, 0xFFFFFFFFFFull, 2, 4},    // a length beyond 32 bits
        {6, 1, 6, 0},                  // starting at the end: empty
        {0xFFFFFFFFull, 5, 6, 0},      // starting far beyond: empty, at the end
    };
    for (const Case& c : cases) {
        const ByteCursor w = file.window(c.offset, c.length);
        EXPECT_EQ(w.position(), c.position) << c.offset;
        EXPECT_EQ(w.left(), c.left) << c.offset;
    }

    ByteCursor track = file.window(1, 3);   // 20 30 40
    ByteCursor event = track.window(1, 10);  // 30 40: cut at the track's end, not the file's
    EXPECT_EQ(event.left(), 2u);
    EXPECT_EQ(event.peek(1), 0x40);
    EXPECT_EQ(event.peek(2), 0);             // 50 lies in the file, but past the event
    EXPECT_FALSE(event.equals(1, "\x40\x50", 2));
    EXPECT_TRUE(event.equals(0, "\x30\x40", 2));
    EXPECT_EQ(event.contiguous(3), nullptr);
    EXPECT_EQ(track.peek_u16le(1), 0x4030);
    EXPECT_EQ(track.peek_u32be(0), 0x20304000u);   // the missing byte reads as 0

    EXPECT_EQ(track.take(), 0x20);
    EXPECT_EQ(track.skip(5), 2u);
    EXPECT_TRUE(track.at_end());
    EXPECT_EQ(track.take(), 0);
    EXPECT_EQ(track.position(), 4u);
    EXPECT_TRUE(ByteCursor{}.at_end());
}

// Every byte a track reader takes or skips leaves the track's and the song's
// counts at once; ending the track drops its unread bytes from the song.
TEST(TrackReader, KeepsTheTableCounts) {
    const ByteCursor file = ByteCursor::over(kBytes, sizeof kBytes);
    TrackTable tracks{};
    tracks.track_count = 2;
    tracks.cursor[0] = 0;
    tracks.remaining[0] = 2;
    tracks.cursor[1] = 2;
    tracks.remaining[1] = 4;
    tracks.total_remaining = 6;

    TrackReader one(tracks, file, 1);
    EXPECT_EQ(one.take(), 0x30);
    EXPECT_EQ(tracks.cursor[1], 3u);
    EXPECT_EQ(tracks.remaining[1], 3u);
    EXPECT_EQ(tracks.total_remaining, 5u);
    one.skip(2);
    EXPECT_EQ(tracks.remaining[1], 1u);
    EXPECT_EQ(tracks.total_remaining, 3u);

    // A later reader starts where the last one stopped; skipping past the
    // end stops there.
    TrackReader again(tracks, file, 1);
    EXPECT_EQ(again.peek(), 0x60);
    again.skip(1000);
    EXPECT_TRUE(again.at_end());
    EXPECT_EQ(again.take(), 0);
    EXPECT_EQ(tracks.remaining[1], 0u);
    EXPECT_EQ(tracks.total_remaining, 2u);

    TrackReader(tracks, file, 0).end_track();
    EXPECT_EQ(tracks.cursor[0], kNoCursor);
    EXPECT_EQ(tracks.remaining[0], 0u);
    EXPECT_EQ(tracks.total_remaining, 0u);
    EXPECT_TRUE(TrackReader(tracks, file, 0).at_end());

    // A track said to run past the file's end gives up the bytes beyond it.
    tracks.cursor[1] = 4;
    tracks.remaining[1] = 10;
    tracks.total_remaining = 10;
    EXPECT_EQ(TrackReader(tracks, file, 1).bytes().left(), 2u);
    EXPECT_EQ(tracks.remaining[1], 2u);
    EXPECT_EQ(tracks.total_remaining, 2u);
}

}  // namespace
