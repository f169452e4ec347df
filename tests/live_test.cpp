// The low-latency playlist's state: which blocking reloads are answered at
// once, wait or are refused; parts kept per segment; names of parts.
#include <gtest/gtest.h>

#include "web/live.h"

namespace {

std::shared_ptr<GBytes> bytes_of(const char *text) {
  return std::shared_ptr<GBytes>(g_bytes_new(text, strlen(text)), g_bytes_unref);
}

// Segments 40..42 listed (files 100..102), segment 43 (file 103) in
// progress with two parts.
live_camera_t sample() {
  live_camera_t live;
  live.listed.target_duration = 2;
  for (uint64_t i = 0; i < 3; i++)
    playlist_add(&live.listed, segment_name(100 + i), 2.0, -1, false);
  live.listed.entries[0].sequence = 40;
  live.listed.entries[1].sequence = 41;
  live.listed.entries[2].sequence = 42;
  live.listed.next_sequence = 43;
  for (uint32_t i = 0; i < 10; i++)
    EXPECT_TRUE(live_add_part(&live, 102, i, 0.2, i == 0, i * 1000, bytes_of("x"), i == 9, true, false, -1));
  live.listed_stale = false;
  EXPECT_TRUE(live_add_part(&live, 103, 0, 0.2, true, 0, bytes_of("a"), false, true, false, -1));
  EXPECT_TRUE(live_add_part(&live, 103, 1, 0.2, false, 1, bytes_of("b"), false, true, false, -1));
  return live;
}

TEST(LiveTest, BlockingReloadIsAnsweredWaitsOrRefused) {
  live_camera_t live = sample();
  struct {
    uint64_t msn;
    int64_t part;
    live_wait_t expected;
  } const cases[] = {
      {40, -1, live_wait_t::READY},   // listed
      {42, -1, live_wait_t::READY},   // the latest complete
      {42, 25, live_wait_t::READY},   // its parts are all there
      {43, -1, live_wait_t::WAIT},    // in progress
      {43, 0, live_wait_t::READY},    // its parts so far
      {43, 1, live_wait_t::READY},    //
      {43, 2, live_wait_t::WAIT},     // the next part
      {43, 16, live_wait_t::WAIT},    // 15 parts ahead: 3 s of 0.2 s parts
      {43, 17, live_wait_t::TOO_FAR}, // more
      {44, -1, live_wait_t::WAIT},    // the next segment
      {44, 14, live_wait_t::WAIT},    //
      {44, 15, live_wait_t::TOO_FAR}, //
      {45, -1, live_wait_t::TOO_FAR}, // two segments ahead of the one in progress
      {45, 0, live_wait_t::TOO_FAR},  //
      {1000, -1, live_wait_t::TOO_FAR},
  };
  for (const auto &c : cases)
    EXPECT_EQ(live_check(live, c.msn, c.part, 0.2), c.expected) << c.msn << "." << c.part;
  // With parts of a second or more, three parts ahead.
  EXPECT_EQ(live_check(live, 43, 4, 1.0), live_wait_t::WAIT);
  EXPECT_EQ(live_check(live, 43, 5, 1.0), live_wait_t::TOO_FAR);
}

TEST(LiveTest, ThePlaylistListsPartsAndTheHint) {
  live_camera_t live = sample();
  std::string text = live_render(live, 0.2);
  EXPECT_NE(text.find("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=0.600\n"),
            std::string::npos);
  EXPECT_NE(text.find("#EXT-X-PART-INF:PART-TARGET=0.200\n"), std::string::npos);
  EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:40\n"), std::string::npos);
  // Parts of the complete segment before it, then the segment.
  size_t part =
      text.find("#EXT-X-PART:DURATION=0.20000,URI=\"part00102.9.ts\"\n#EXTINF:2.000,\nsegment00102.ts\n");
  EXPECT_NE(part, std::string::npos) << text;
  EXPECT_NE(text.find("URI=\"part00102.0.ts\",INDEPENDENT=YES\n"), std::string::npos);
  EXPECT_NE(text.find("#EXT-X-PART:DURATION=0.20000,URI=\"part00103.1.ts\"\n"
                      "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"part00103.2.ts\"\n"),
            std::string::npos)
      << text;
  // Nothing in progress: the hint names the next segment's first part.
  EXPECT_TRUE(live_add_part(&live, 103, 2, 0.1, false, 2, bytes_of("c"), true, true, false, -1));
  playlist_add(&live.listed, segment_name(103), 0.5, -1, false);
  text = live_render(live, 0.2);
  EXPECT_NE(text.find("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"part00104.0.ts\"\n"), std::string::npos) << text;
  EXPECT_TRUE(live_part_expected(live, 104, 0));
  EXPECT_FALSE(live_part_expected(live, 104, 1));
  EXPECT_FALSE(live_part_expected(live, 103, 3));
}

// A first load is answered when a key frame lies a hold-back (three parts)
// behind the newest part: where the player will start.
TEST(LiveTest, FirstLoadWaitsForAKeyFrameAHoldBackBehind) {
  live_camera_t live = sample(); // two parts of 103, the first independent
  EXPECT_FALSE(live_tune_in_ready(live, 0.2));
  EXPECT_TRUE(live_add_part(&live, 103, 2, 0.2, false, 2, bytes_of("c"), false, true, false, -1));
  EXPECT_TRUE(live_tune_in_ready(live, 0.2));
  EXPECT_TRUE(live_add_part(&live, 103, 3, 0.2, false, 3, bytes_of("d"), false, true, false, -1));
  EXPECT_FALSE(live_tune_in_ready(live, 0.2));
  // A key frame within the segment begins a part that counts as well.
  EXPECT_TRUE(live_add_part(&live, 103, 4, 0.2, true, 4, bytes_of("e"), false, true, false, -1));
  EXPECT_TRUE(live_add_part(&live, 103, 5, 0.2, false, 5, bytes_of("f"), false, true, false, -1));
  EXPECT_FALSE(live_tune_in_ready(live, 0.2));
  EXPECT_TRUE(live_add_part(&live, 103, 6, 0.2, false, 6, bytes_of("g"), false, true, false, -1));
  EXPECT_TRUE(live_tune_in_ready(live, 0.2));
  // Just complete: the next segment's first parts are to come.
  EXPECT_TRUE(live_add_part(&live, 103, 7, 0.2, false, 7, bytes_of("h"), true, true, false, -1));
  playlist_add(&live.listed, segment_name(103), 1.6, -1, false);
  EXPECT_FALSE(live_tune_in_ready(live, 0.2));
  EXPECT_TRUE(live_add_part(&live, 104, 0, 0.2, true, 0, bytes_of("i"), false, true, false, -1));
  EXPECT_FALSE(live_tune_in_ready(live, 0.2));
  EXPECT_TRUE(live_add_part(&live, 104, 1, 0.2, false, 1, bytes_of("j"), false, true, false, -1));
  EXPECT_TRUE(live_add_part(&live, 104, 2, 0.2, false, 2, bytes_of("k"), false, true, false, -1));
  EXPECT_TRUE(live_tune_in_ready(live, 0.2));
  // Nothing known yet: nothing to wait for.
  EXPECT_TRUE(live_tune_in_ready(live_camera_t{}, 0.2));
}

TEST(LiveTest, PartsFitTheirSegmentOnly) {
  live_camera_t live = sample();
  // Out of order, or for a segment that is not the one in progress.
  EXPECT_FALSE(live_add_part(&live, 103, 3, 0.2, false, 0, bytes_of("z"), false, true, false, -1));
  EXPECT_FALSE(live_add_part(&live, 102, 10, 0.2, false, 0, bytes_of("z"), false, true, false, -1));
  EXPECT_EQ(live_find_part(live, 103, 2), nullptr);
  ASSERT_NE(live_find_part(live, 103, 1), nullptr);
  // A segment begun anew drops one left open; a removed segment goes.
  EXPECT_TRUE(live_add_part(&live, 104, 0, 0.2, true, 0, bytes_of("n"), false, true, true, -1));
  EXPECT_EQ(live_find_part(live, 103, 0), nullptr);
  EXPECT_TRUE(live_add_part(&live, 104, 1, 0.2, false, 1, bytes_of("n"), true, false, true, -1));
  EXPECT_EQ(live_find_part(live, 104, 0), nullptr);
  // Only the latest few segments keep their parts.
  for (uint64_t file = 200; file < 200 + LIVE_PART_SEGMENTS + 2; file++)
    EXPECT_TRUE(live_add_part(&live, file, 0, 0.2, true, 0, bytes_of("p"), true, true, false, -1));
  EXPECT_EQ(live.segments.size(), LIVE_PART_SEGMENTS);
  EXPECT_EQ(live_find_part(live, 200, 0), nullptr);
  EXPECT_NE(live_find_part(live, 200 + LIVE_PART_SEGMENTS + 1, 0), nullptr);
}

TEST(LiveTest, PartNamesHaveOneSpelling) {
  uint64_t file = 0;
  uint32_t index = 0;
  EXPECT_EQ(live_part_name(42, 3), "part00042.3.ts");
  EXPECT_EQ(live_part_name(1234567, 12), "part1234567.12.ts");
  ASSERT_TRUE(live_parse_part_name("part00042.3.ts", &file, &index));
  EXPECT_EQ(file, 42u);
  EXPECT_EQ(index, 3u);
  for (const char *bad : {"part00042.03.ts", "part0042.3.ts", "part000042.3.ts", "part00042.3",
                          "part00042..ts", "part00042.3.ts.x", "part-0042.3.ts", "part00042.+3.ts",
                          "part00042.3.TS", "segment00042.ts", "part00042.99999999999.ts", "part00042.3.ts/"})
    EXPECT_FALSE(live_parse_part_name(bad, &file, &index)) << bad;
}

// The segment in progress shows under the listed playlist's next sequence
// number only where its file follows the last one listed (before any is
// listed: where files and sequence numbers start together). A file number
// skipped (a segment cut short by a kill took it, and its sequence number)
// keeps the segment out, and the hint with it, until it is listed.
TEST(LiveTest, TheSegmentInProgressShowsOnlyUnderItsOwnNumber) {
  const struct {
    const char *name;
    int listed;         // segments listed, files 100.., sequence 40..; 0: none
    uint64_t next;      // the listed playlist's next sequence number
    uint64_t open_file; // the segment in progress
    bool shown;
  } cases[] = {
      {"follows the last listed", 3, 43, 103, true},     {"one file skipped", 3, 43, 104, false},
      {"nothing listed, first ever", 0, 0, 0, true},     {"nothing listed, a file skipped", 0, 0, 1, false},
      {"nothing listed, numbers apart", 0, 7, 3, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    live_camera_t live;
    live.listed.target_duration = 2;
    live.listed.next_sequence = c.next - static_cast<uint64_t>(c.listed);
    for (int i = 0; i < c.listed; i++)
      playlist_add(&live.listed, segment_name(100 + static_cast<uint64_t>(i)), 2.0, -1, false);
    live.listed_stale = false;
    EXPECT_TRUE(live_add_part(&live, c.open_file, 0, 0.2, true, 0, bytes_of("a"), false, true, true, -1));
    EXPECT_EQ(live_open_segment(live) != nullptr, c.shown);
    std::string text = live_render(live, 0.2);
    EXPECT_EQ(text.find(live_part_name(c.open_file, 0)) != std::string::npos, c.shown) << text;
    EXPECT_EQ(live_check(live, c.next, 0, 0.2), c.shown ? live_wait_t::READY : live_wait_t::WAIT);
    if (!c.shown) {
      EXPECT_EQ(text.find("#EXT-X-PRELOAD-HINT"), std::string::npos) << text;
    }
  }
}

} // namespace
