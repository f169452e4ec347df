// The media playlist of a camera directory: segment file names, the sliding
// window and its sequence numbers, the exact text written, and reading back
// what this service or an older hlssink left in a directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "playlist/playlist.h"

namespace {

// 2026-12-16T05:12:33Z, µs since the epoch.
constexpr gint64 DEC_16_2026_05_12_33 = gint64{1797397953} * 1000000;

// getline drops the newline and yields no extra empty line after a final one. A "\r" before it
// would stay in the line, which is fine here because rendered text has plain "\n" ends.
std::vector<std::string> text_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The value of the first line that starts with tag, or "(none)".
std::string tag_value(const std::string &text, const std::string &tag) {
  // rfind with position 0 can only match at the start of the line, so this is a prefix test that
  // doesn't search the rest. Callers include the colon in tag: "#EXT-X-MEDIA-SEQUENCE:" then
  // yields just the "0" behind it. The "(none)" result lets a test expect that a tag is absent.
  for (const std::string &line : text_lines(text))
    if (line.rfind(tag, 0) == 0)
      return line.substr(tag.size());
  return "(none)";
}

// The URI lines of a playlist text.
std::vector<std::string> listed_uris(const std::string &text) {
  // Tags and comments both begin with '#', so whatever else isn't blank counts as a URI. The
  // emptiness test must come first, since line[0] is looked at next.
  std::vector<std::string> uris;
  for (const std::string &line : text_lines(text))
    if (!line.empty() && line[0] != '#')
      uris.push_back(line);
  return uris;
}

// Takes the vector that playlist_add and playlist_trim return, the entries that left the window,
// and keeps their order so that a test can compare them with a plain list of names.
std::vector<std::string> uris_of(const std::vector<playlist_entry_t> &entries) {
  std::vector<std::string> uris;
  uris.reserve(entries.size());
  for (const playlist_entry_t &entry : entries)
    uris.push_back(entry.uri);
  return uris;
}

// The size check uses ASSERT so that want[i] stays in range below. In a helper it returns from the
// helper alone: the calling test records the failure but runs on.
void expect_same_entries(const std::deque<playlist_entry_t> &got, const std::deque<playlist_entry_t> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(got[i].sequence, want[i].sequence);
    EXPECT_EQ(got[i].uri, want[i].uri);
    // Tolerates a few units in the last place and nothing near a millisecond. A duration given as
    // 4.0404 and written as 4.040 therefore compares equal after reading back only because
    // playlist_add already keeps the rounded value.
    EXPECT_DOUBLE_EQ(got[i].duration, want[i].duration);
    EXPECT_EQ(got[i].program_date_us, want[i].program_date_us);
    EXPECT_EQ(got[i].discontinuity, want[i].discontinuity);
  }
}

// Builds an expected entry in one expression for the tables below. A program_date_us of -1 stands
// for an entry without a date.
playlist_entry_t entry_of(uint64_t sequence, const std::string &uri, double duration, gint64 program_date_us,
                          bool discontinuity) {
  playlist_entry_t entry;
  entry.sequence = sequence;
  entry.uri = uri;
  entry.duration = duration;
  entry.program_date_us = program_date_us;
  entry.discontinuity = discontinuity;
  return entry;
}

// Numbers are padded to five digits and simply grow beyond that, so 99999 is followed by
// segment100000.ts. From there on, sorting names as text no longer sorts them by number.
TEST(PlaylistSegmentName, FormatsNumbersAndReadsThemBack) {
  const struct {
    uint64_t number;
    const char *name;
  } cases[] = {
      {0, "segment00000.ts"},       {7, "segment00007.ts"},
      {99999, "segment99999.ts"},   {100000, "segment100000.ts"},
      {123456, "segment123456.ts"}, {std::numeric_limits<uint64_t>::max(), "segment18446744073709551615.ts"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment_name(c.number), c.name);
    // Starts at a value that is in none of the cases, so a parser that returned true without
    // storing a number would be noticed.
    uint64_t number = 1;
    ASSERT_TRUE(parse_segment_name(c.name, &number));
    EXPECT_EQ(number, c.number);
  }
  uint64_t number = 0;
  // Extra leading zeros are accepted, and overflow is judged by value instead of by digit count.
  // Two names can thus give one number: this one reads as 42, while segment_name(42) writes
  // segment00042.ts.
  ASSERT_TRUE(parse_segment_name("segment0000000000000000000000042.ts", &number));
  EXPECT_EQ(number, 42u);
}

// The parser must match the whole name. Signs, blanks and "0x" are listed because the C number
// functions can accept them, and names with a directory or URL part because a segment has to lie
// in the playlist's own directory. 18446744073709551616 is one more than uint64_t can hold and
// must fail instead of wrapping to 0.
TEST(PlaylistSegmentName, RefusesEveryOtherName) {
  const char *const names[] = {
      "",
      "segment.ts",
      "segment1.ts",
      "segment0001.ts",
      "segment18446744073709551616.ts",
      "segment+00001.ts",
      "segment-00001.ts",
      "segment 00001.ts",
      " segment00001.ts",
      "segment00001.ts ",
      "segment0x001.ts",
      "segment00001",
      "segment00001.ts.tmp",
      "segment00001.TS",
      "Segment00001.ts",
      "./segment00001.ts",
      "../segment00001.ts",
      "cam/segment00001.ts",
      "/srv/hls/cam/segment00001.ts",
      "http://h/segment00001.ts",
      "segment\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5.ts", // Arabic-Indic digits
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    // A refused name must leave the caller's number untouched, hence a recognisable value that is
    // checked again after the call.
    uint64_t number = 77;
    EXPECT_FALSE(parse_segment_name(name, &number));
    EXPECT_EQ(number, 77u);
  }
  // Names with a NUL byte inside, which C string functions would cut short.
  EXPECT_FALSE(parse_segment_name(std::string("segment00001.ts") + '\0' + "x", nullptr));
  // Cut at the NUL, the name before this one would look like the valid segment00001.ts. Both calls
  // also pass a null number pointer, which the parser has to accept when just the verdict is
  // wanted.
  EXPECT_FALSE(parse_segment_name(std::string("segment00") + '\0' + "001.ts", nullptr));
}

// Sessions start at segments 0, 3 and 4; the window holds three entries.
TEST(PlaylistWindow, SlidesAndCountsTheMarksThatLeft) {
  // Each row gives the state after one more segment. The discontinuity sequence counts marks that
  // have left, not marks that are listed: adding 3 pushes out marked segment 0, so it becomes 1.
  // Adding 4 pushes out unmarked segment 1 and it stays 1. It reaches 2 when segment 3 leaves and
  // 3 when segment 4 does.
  const struct {
    bool discontinuity;
    std::vector<std::string> left;
    const char *media_sequence;
    const char *discontinuity_sequence;
    std::vector<std::string> listed;
  } steps[] = {
      {true, {}, "0", "0", {"segment00000.ts"}},
      {false, {}, "0", "0", {"segment00000.ts", "segment00001.ts"}},
      {false, {}, "0", "0", {"segment00000.ts", "segment00001.ts", "segment00002.ts"}},
      {true, {"segment00000.ts"}, "1", "1", {"segment00001.ts", "segment00002.ts", "segment00003.ts"}},
      {true, {"segment00001.ts"}, "2", "1", {"segment00002.ts", "segment00003.ts", "segment00004.ts"}},
      {false, {"segment00002.ts"}, "3", "1", {"segment00003.ts", "segment00004.ts", "segment00005.ts"}},
      {false, {"segment00003.ts"}, "4", "2", {"segment00004.ts", "segment00005.ts", "segment00006.ts"}},
      {false, {"segment00004.ts"}, "5", "3", {"segment00005.ts", "segment00006.ts", "segment00007.ts"}},
  };
  playlist_t playlist;
  playlist.max_entries = 3;
  uint64_t n = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE("adding segment " + std::to_string(n));
    // With 2 s segments, three entries cover exactly three target durations (3 x 2 = 6 s), so
    // max_entries alone decides here when the oldest entry leaves. The date -1 means none.
    std::vector<playlist_entry_t> left =
        playlist_add(&playlist, segment_name(n), 2.0, -1, step.discontinuity);
    EXPECT_EQ(uris_of(left), step.left);
    // What leaves keeps its number: the caller deletes that file.
    for (const playlist_entry_t &entry : left)
      EXPECT_EQ(entry.uri, segment_name(entry.sequence));
    std::string text = playlist_render(playlist);
    EXPECT_EQ(tag_value(text, "#EXT-X-MEDIA-SEQUENCE:"), step.media_sequence) << text;
    EXPECT_EQ(tag_value(text, "#EXT-X-DISCONTINUITY-SEQUENCE:"), step.discontinuity_sequence) << text;
    EXPECT_EQ(listed_uris(text), step.listed) << text;
    // next_sequence counts the entries ever added and isn't affected by trimming. It is the number
    // the next entry will get.
    EXPECT_EQ(playlist.next_sequence, n + 1);
    n++;
  }
  // Nothing left to trim once the window is within bounds.
  EXPECT_TRUE(playlist_trim(&playlist).empty());
}

// A live playlist lists at least three target durations: when a long
// segment raised the target (or segments are shorter than it), the window
// holds more than max_entries; it shrinks back once enough media is listed.
TEST(PlaylistWindow, CoversAtLeastThreeTargetDurations) {
  // The oldest entry leaves only if more than max_entries are listed and the rest still covers
  // three targets. In "just under the target", 3 x 0.96 = 2.88 s is short of 3 s, so a fourth
  // entry stays. After the last segment, 1.0 + 1.0 + 1.0 reaches 3 s and the list shrinks to
  // three. In "long segments" the limit of 2 gives way to 3, because 18 s are needed.
  const struct {
    const char *name;
    int max_entries;
    std::vector<double> durations;
    int target;
    std::vector<size_t> listed; // after each segment
  } cases[] = {
      {"steady", 3, {2, 2, 2, 2, 2}, 2, {1, 2, 3, 3, 3}},
      // The 5 s segment leaves once fifteen 1 s segments follow it.
      {"one long segment",
       3,
       {1, 1, 1, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       5,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 11, 12, 13, 14, 15, 15, 15, 15, 15}},
      {"just under the target", 3, {0.96, 0.96, 0.96, 0.96, 1.0, 1.0, 1.0}, 1, {1, 2, 3, 4, 4, 4, 3}},
      {"long segments", 2, {6, 6, 6, 6}, 6, {1, 2, 3, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    playlist_t playlist;
    playlist.max_entries = c.max_entries;
    for (size_t i = 0; i < c.durations.size(); i++) {
      playlist_add(&playlist, segment_name(i), c.durations[i], -1, false);
      EXPECT_EQ(playlist.entries.size(), c.listed[i]) << "after segment " << i;
      // listed sums what the window holds and all sums everything added so far. The two differ
      // once something has been trimmed.
      double listed = 0;
      double all = 0;
      for (const playlist_entry_t &entry : playlist.entries)
        listed += entry.duration;
      for (size_t j = 0; j <= i; j++)
        all += c.durations[j];
      // Until three targets' worth of media has been added, nothing may have left, hence the
      // minimum with all. The 1e-9 absorbs rounding error from adding doubles such as 0.96.
      EXPECT_GE(listed + 1e-9, std::min(all, 3.0 * playlist.target_duration)) << "after segment " << i;
    }
    EXPECT_EQ(playlist.target_duration, c.target);
  }
}

// The target on disk is kept on reading, even when no listed segment needs
// it any longer.
TEST(PlaylistTarget, ReadBackAsWritten) {
  playlist_t playlist;
  playlist.max_entries = 2;
  playlist_add(&playlist, segment_name(0), 4.0, -1, true);
  // The target of 4 asks for 12 s of media, so the 4 s segment stays until twelve 1 s segments
  // follow it and leaves at n = 12. The loop goes on to 19 to be past that point.
  for (uint64_t n = 1; n < 20; n++)
    playlist_add(&playlist, segment_name(n), 1.0, -1, false);
  ASSERT_EQ(playlist.target_duration, 4);
  std::string text = playlist_render(playlist);
  // Guards the point of the test: with no 4 s duration left in the text, a reader can get the 4
  // from the EXT-X-TARGETDURATION line alone. Recomputing it from the listed durations would give
  // 1.
  ASSERT_EQ(text.find("#EXTINF:4.000,"), std::string::npos) << text;
  playlist_t read;
  ASSERT_TRUE(playlist_parse(text, &read, nullptr));
  EXPECT_EQ(read.target_duration, 4);
  EXPECT_EQ(playlist_render(read), text);
}

// A max_entries of 0 means no limit, not an empty window: neither playlist_add nor playlist_trim
// then removes anything. Changing the limit has no effect by itself until one of them is called.
TEST(PlaylistWindow, ZeroMaxEntriesKeepsEveryEntryUntilTrimmed) {
  playlist_t playlist;
  playlist.max_entries = 0;
  for (uint64_t n = 0; n < 1000; n++)
    ASSERT_TRUE(playlist_add(&playlist, segment_name(n), 1.0, -1, n % 100 == 0).empty());
  std::string text = playlist_render(playlist);
  EXPECT_EQ(tag_value(text, "#EXT-X-MEDIA-SEQUENCE:"), "0");
  EXPECT_EQ(tag_value(text, "#EXT-X-DISCONTINUITY-SEQUENCE:"), "0");
  EXPECT_EQ(listed_uris(text).size(), 1000u);
  EXPECT_TRUE(playlist_trim(&playlist).empty());

  // A smaller window later (a restart with fewer files) trims the oldest.
  playlist.max_entries = 10;
  // One call removes as many entries as needed. The target is 1, so ten 1 s entries cover far more
  // than the 3 s required and the count decides: 1000 - 10 = 990 leave.
  std::vector<playlist_entry_t> left = playlist_trim(&playlist);
  ASSERT_EQ(left.size(), 990u);
  // The entries come back oldest first with their sequence numbers unchanged, so index and number
  // agree here.
  for (size_t i = 0; i < left.size(); i++)
    ASSERT_EQ(left[i].sequence, i);
  text = playlist_render(playlist);
  EXPECT_EQ(tag_value(text, "#EXT-X-MEDIA-SEQUENCE:"), "990");
  EXPECT_EQ(tag_value(text, "#EXT-X-DISCONTINUITY-SEQUENCE:"), "10"); // marks at 0, 100, ..., 900
  EXPECT_EQ(listed_uris(text).front(), "segment00990.ts");
}

// Compares whole texts, so the order of lines counts too: for an entry it is the discontinuity
// mark, the date, EXTINF and then the URI. A change in any byte of the output needs a change here.
TEST(PlaylistRender, WritesTheExactForm) {
  const struct {
    const char *name;
    std::function<void(playlist_t *)> build;
    const char *text;
  } cases[] = {
      {"empty, numbering goes on",
       [](playlist_t *p) {
         // With no entry to take a number from, EXT-X-MEDIA-SEQUENCE shows next_sequence, the
         // number the next segment will carry. The numbering thus doesn't fall back to 0 while the
         // list is empty.
         p->next_sequence = 17;
         p->discontinuity_sequence = 4;
       },
       "#EXTM3U\n"
       "#EXT-X-VERSION:3\n"
       "#EXT-X-TARGETDURATION:1\n"
       "#EXT-X-MEDIA-SEQUENCE:17\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:4\n"},
      {"window slid past a session start",
       [](playlist_t *p) {
         // The files are numbered from 40 but next_sequence starts at 0, so the entries get 0 to 3
         // and the text shows 1 once the first has left. File numbers never feed into the media
         // sequence.
         p->max_entries = 3;
         playlist_add(p, "segment00040.ts", 2.0, -1, true);
         playlist_add(p, "segment00041.ts", 2.0, DEC_16_2026_05_12_33, false);
         // Rounding to milliseconds comes before the window check: 2.0 + 1.9996 + 2.0 would be
         // 5.9996 s, below the 6 s needed, and segment00040.ts would stay. Counted as 2.000 it
         // leaves. The date is cut instead of rounded: 2.123999 s after :33 gives 35.123.
         playlist_add(p, "segment00042.ts", 1.9996, DEC_16_2026_05_12_33 + 2123999, false);
         playlist_add(p, "segment00043.ts", 2.0, -1, true);
       },
       "#EXTM3U\n"
       "#EXT-X-VERSION:3\n"
       "#EXT-X-TARGETDURATION:2\n"
       "#EXT-X-MEDIA-SEQUENCE:1\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:1\n"
       "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:33.000Z\n"
       "#EXTINF:2.000,\n"
       "segment00041.ts\n"
       "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:35.123Z\n"
       "#EXTINF:2.000,\n"
       "segment00042.ts\n"
       "#EXT-X-DISCONTINUITY\n"
       "#EXTINF:2.000,\n"
       "segment00043.ts\n"},
      {"mark and date on one entry",
       [](playlist_t *p) { playlist_add(p, "segment00000.ts", 3.25, DEC_16_2026_05_12_33, true); },
       "#EXTM3U\n"
       "#EXT-X-VERSION:3\n"
       "#EXT-X-TARGETDURATION:3\n"
       "#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:0\n"
       "#EXT-X-DISCONTINUITY\n"
       "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:33.000Z\n"
       "#EXTINF:3.250,\n"
       "segment00000.ts\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new playlist for each case, relying on its defaults: the first case sets no target and
    // still gets a target duration of 1, the lowest that is written.
    playlist_t playlist;
    c.build(&playlist);
    EXPECT_EQ(playlist_render(playlist), c.text);
  }
}

// Zero is a real date, the epoch, so negative values stand for "no date" and leave the line out.
// Cutting the microseconds keeps the fraction within three digits: rounding 33.999999 s would give
// 1000 ms and need a carry into the seconds.
TEST(PlaylistRender, ProgramDateTimeIsUtcWithTruncatedMilliseconds) {
  const struct {
    gint64 us;
    const char *line; // nullptr: no EXT-X-PROGRAM-DATE-TIME
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {DEC_16_2026_05_12_33 + 123000, "2026-12-16T05:12:33.123Z"},
      {DEC_16_2026_05_12_33 + 123999, "2026-12-16T05:12:33.123Z"},
      {DEC_16_2026_05_12_33 + 999999, "2026-12-16T05:12:33.999Z"},
      {DEC_16_2026_05_12_33 + 1, "2026-12-16T05:12:33.000Z"},
      {gint64{1709251199} * 1000000 + 999000, "2024-02-29T23:59:59.999Z"},
      {gint64{946684800} * 1000000 + 7000, "2000-01-01T00:00:00.007Z"},
      {-1, nullptr},
      {-5000000, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.us);
    playlist_t playlist;
    playlist_add(&playlist, "segment00000.ts", 1.0, c.us, false);
    std::string text = playlist_render(playlist);
    EXPECT_EQ(tag_value(text, "#EXT-X-PROGRAM-DATE-TIME:"), c.line != nullptr ? c.line : "(none)") << text;
  }
}

// The duration is first rounded to the milliseconds that are written, and the target comes from
// that result. 2.49951 becomes 2.500 and so 3, while 2.49949 becomes 2.499 and so 2. Rounding the
// raw value would give 2 for both, below the nearest second of the written 2.500. Negative and NaN
// durations count as 0, and huge ones are capped at 1000000000 s, which still fits an int.
TEST(PlaylistTarget, RaisedToTheWrittenDurationRoundedHalfUp) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int target_before;
    double duration;
    const char *extinf;
    const char *target;
  } cases[] = {
      {1, 2.5, "2.500,", "3"},
      {1, 2.499, "2.499,", "2"},
      {1, 2.49951, "2.500,", "3"}, // written as 2.500: rounds up
      {1, 2.49949, "2.499,", "2"},
      {1, 6.0, "6.000,", "6"},
      {1, 0.4, "0.400,", "1"},
      {5, 1.0, "1.000,", "5"}, // never lowered
      {1, 0.0005, "0.001,", "1"},
      {1, 0.0004, "0.000,", "1"},
      {1, -3.0, "0.000,", "1"},
      {1, std::nan(""), "0.000,", "1"},
      {1, 1e12, "1000000000.000,", "1000000000"},
      {1, inf, "1000000000.000,", "1000000000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.duration);
    playlist_t playlist;
    // Preset so that the row starting at 5 can show that a 1 s segment leaves a higher target
    // alone. The other rows start from 1.
    playlist.target_duration = c.target_before;
    playlist_add(&playlist, "segment00000.ts", c.duration, -1, false);
    std::string text = playlist_render(playlist);
    EXPECT_EQ(tag_value(text, "#EXTINF:"), c.extinf) << text;
    EXPECT_EQ(tag_value(text, "#EXT-X-TARGETDURATION:"), c.target) << text;
  }
}

// Whatever the durations, no EXTINF written, rounded to the nearest second,
// is above the target written with it, and the target never goes down.
TEST(PlaylistTarget, NeverBelowAListedDurationNorLowered) {
  playlist_t playlist;
  playlist.max_entries = 3;
  int previous = 0;
  for (int i = 0; i < 2000; i++) {
    // Sweeps 0..10 s in steps that hit values around every half second.
    double duration = (i % 1000) * 0.0100049;
    // The sweep runs twice. At i = 1000 the durations drop from almost 10 s back to 0, which is
    // where a target computed from the listed entries alone would start to go down.
    playlist_add(&playlist, segment_name(static_cast<uint64_t>(i)), duration, -1, false);
    std::string text = playlist_render(playlist);
    int target = std::atoi(tag_value(text, "#EXT-X-TARGETDURATION:").c_str());
    ASSERT_GE(target, previous) << text;
    previous = target;
    for (const std::string &line : text_lines(text)) {
      if (line.rfind("#EXTINF:", 0) != 0)
        continue;
      // Skips the eight characters of "#EXTINF:". strtod stops at the comma, so this reads the
      // value as a player would see it and not the double passed in.
      double written = std::strtod(line.c_str() + 8, nullptr);
      ASSERT_LE(std::floor(written + 0.5), target) << text;
    }
  }
  // The longest duration is 999 x 0.0100049 = 9.9948951, written as 9.995 and rounded to 10. It
  // also shows that the loop really raised the target.
  EXPECT_EQ(previous, 10);
}

// A playlist with every feature: a window that slid past a session start
// (so the first listed entry is not marked but marks have left), dates,
// durations given finer than a millisecond, a raised target and file
// numbers that do not follow the media sequence.
playlist_t full_playlist() {
  // The tests rely on what remains after these calls: entries 122 to 125, next_sequence 126, one
  // mark gone and a target of 5, since 4.5 rounds up. Changing a duration here can change which
  // entries stay.
  playlist_t p;
  p.max_entries = 4;
  p.next_sequence = 120;
  playlist_add(&p, "segment00120.ts", 2.0, DEC_16_2026_05_12_33, true);
  playlist_add(&p, "segment00121.ts", 2.0016, DEC_16_2026_05_12_33 + 2000999, false);
  playlist_add(&p, "segment00122.ts", 4.5, -1, false);
  playlist_add(&p, "segment00130.ts", 4.25, DEC_16_2026_05_12_33 + 60000000, true);
  // Five entries remain after this call although max_entries is 4: without the first, 2.002 + 4.5
  // + 4.25 + 4.04 = 14.792 s is short of 3 x 5 = 15 s. The next call lets two go at once, as 4.5 +
  // 4.25 + 4.04 + 2.5 = 15.29 s is enough.
  playlist_add(&p, "segment00131.ts", 4.0404, -1, false);
  playlist_add(&p, "segment00132.ts", 2.5, DEC_16_2026_05_12_33 + 64000000, true);
  return p;
}

// Without entries, these three values can't be worked out from segments, so reading them back
// shows that each is taken from its own tag. None is a default.
playlist_t empty_playlist() {
  playlist_t p;
  p.next_sequence = 17;
  p.discontinuity_sequence = 3;
  p.target_duration = 4;
  return p;
}

// The search resumes behind the inserted text; otherwise replacing "\n" by "\r\n" would find the
// same "\n" again and never end. An empty from would match at each position and loop forever as
// well, so callers must pass some text.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Each variant must read to the same state as the text it was made from. An EXT-X-ENDLIST is
// accepted but not remembered, so a playlist that was ended can be continued.
TEST(PlaylistParse, ReadsBackWhatWasWrittenAndToleratedVariants) {
  const struct {
    const char *name;
    playlist_t (*build)();
  } playlists[] = {{"full", full_playlist}, {"empty", empty_playlist}};
  const struct {
    const char *name;
    std::function<std::string(const std::string &)> change;
  } variants[] = {
      {"as written", [](const std::string &t) { return t; }},
      {"CRLF", [](const std::string &t) { return replace_all(t, "\n", "\r\n"); }},
      {"BOM", [](const std::string &t) { return "\xEF\xBB\xBF" + t; }},
      {"BOM and CRLF", [](const std::string &t) { return "\xEF\xBB\xBF" + replace_all(t, "\n", "\r\n"); }},
      {"no final line end", [](const std::string &t) { return t.substr(0, t.size() - 1); }},
      {"ended", [](const std::string &t) { return t + "#EXT-X-ENDLIST\n"; }},
      {"blank lines, comments and other tags",
       [](const std::string &t) {
         // Puts blank lines before the header, and a blank line and a comment after each line, so
         // also between an EXTINF and its URI. The pair must still be taken together.
         std::string s = "\n\n" + replace_all(t, "\n", "\n\n# a comment\n");
         return replace_all(s, "#EXT-X-VERSION:3\n",
                            "#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-PLAYLIST-TYPE:EVENT\n"
                            "#EXT-X-INDEPENDENT-SEGMENTS\n");
       }},
  };
  for (const auto &p : playlists) {
    const playlist_t written = p.build();
    const std::string text = playlist_render(written);
    for (const auto &v : variants) {
      SCOPED_TRACE(std::string(p.name) + ", " + v.name);
      playlist_t read;
      // The text doesn't carry the window size, so it stays the caller's setting. 9 differs from
      // the 4 of the full playlist, which shows that parsing neither changes it nor trims to it.
      read.max_entries = 9;
      std::string why;
      ASSERT_TRUE(playlist_parse(v.change(text), &read, &why)) << why;
      // Compared with the original text, not the changed one: rendering drops the byte order mark,
      // CRLF, comments and unknown tags again.
      EXPECT_EQ(playlist_render(read), text);
      expect_same_entries(read.entries, written.entries);
      EXPECT_EQ(read.next_sequence, written.next_sequence);
      EXPECT_EQ(read.discontinuity_sequence, written.discontinuity_sequence);
      EXPECT_EQ(read.target_duration, written.target_duration);
      EXPECT_EQ(read.max_entries, 9);
    }
  }
}

TEST(PlaylistParse, ContinuesAfterARestart) {
  const std::string before = "#EXTM3U\n"
                             "#EXT-X-VERSION:3\n"
                             "#EXT-X-TARGETDURATION:2\n"
                             "#EXT-X-MEDIA-SEQUENCE:40\n"
                             "#EXT-X-DISCONTINUITY-SEQUENCE:2\n"
                             "#EXT-X-DISCONTINUITY\n"
                             "#EXTINF:2.000,\n"
                             "segment00040.ts\n"
                             "#EXTINF:2.000,\n"
                             "segment00041.ts\n"
                             "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:33.123Z\n"
                             "#EXTINF:1.960,\n"
                             "segment00042.ts\n";
  playlist_t playlist;
  playlist.max_entries = 3;
  std::string why;
  ASSERT_TRUE(playlist_parse(before, &playlist, &why)) << why;
  // Entries are numbered by position from the media sequence: 40, 41 and 42 are listed, so 43
  // comes next.
  EXPECT_EQ(playlist.next_sequence, 43u);

  // The order matters after a restart: parse first, then name the new file from next_sequence, so
  // that it follows the files already listed. The new session is marked as a discontinuity.
  // Segment 40 leaves with its own mark, raising the discontinuity sequence from 2 to 3, and the
  // remaining 2.0 + 1.96 + 2.4 = 6.36 s still cover three targets of 2 s.
  std::vector<playlist_entry_t> left = playlist_add(&playlist, segment_name(playlist.next_sequence), 2.4,
                                                    DEC_16_2026_05_12_33 + 3600000000, true);
  EXPECT_EQ(uris_of(left), std::vector<std::string>{"segment00040.ts"});
  EXPECT_EQ(playlist_render(playlist), "#EXTM3U\n"
                                       "#EXT-X-VERSION:3\n"
                                       "#EXT-X-TARGETDURATION:2\n"
                                       "#EXT-X-MEDIA-SEQUENCE:41\n"
                                       "#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
                                       "#EXTINF:2.000,\n"
                                       "segment00041.ts\n"
                                       "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:33.123Z\n"
                                       "#EXTINF:1.960,\n"
                                       "segment00042.ts\n"
                                       "#EXT-X-DISCONTINUITY\n"
                                       "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T06:12:33.000Z\n"
                                       "#EXTINF:2.400,\n"
                                       "segment00043.ts\n");
}

// Missing tags fall back to sequence 0 and a target of at least 1, and a target too low for its
// segments is raised: 2.5 rounds to 3. segment00009.ts gets number 0, since position counts and
// not the file name. An offset is converted to UTC, so 06:42:33.5+01:30 is 05:12:33.5. A date that
// can't be read, has no zone or lies before the epoch becomes -1 without refusing the playlist.
TEST(PlaylistParse, ReadsOtherWritersAndEdges) {
  // The highest number an entry may have is max - 1, because next_sequence must still fit behind
  // it. A media sequence of max is accepted only while no segment is listed.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const struct {
    const char *name;
    const char *text;
    uint64_t next_sequence;
    uint64_t discontinuity_sequence;
    int target_duration;
    std::deque<playlist_entry_t> entries;
  } cases[] = {
      {"hlssink",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-TARGETDURATION:2\n"
       "\n#EXTINF:2.0000000000000000,\nsegment00004.ts\n",
       5,
       0,
       2,
       {entry_of(4, "segment00004.ts", 2.0, -1, false)}},
      {"hlssink, ended",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-TARGETDURATION:2\n"
       "\n#EXTINF:2.0000000000000000,\nsegment00004.ts\n#EXTINF:1.9999999999999998,\nsegment00005.ts\n"
       "#EXT-X-ENDLIST\n",
       6,
       0,
       2,
       {entry_of(4, "segment00004.ts", 2.0, -1, false), entry_of(5, "segment00005.ts", 2.0, -1, false)}},
      {"durations raise a low target; titles and integers",
       "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:3,camera "
       "one\nsegment00000.ts\n#EXTINF:2.5\nsegment00001.ts\n",
       2,
       0,
       3,
       {entry_of(0, "segment00000.ts", 3.0, -1, false), entry_of(1, "segment00001.ts", 2.5, -1, false)}},
      {"no target duration, no sequences",
       "#EXTM3U\n#EXTINF:0.3,\nsegment00009.ts\n",
       1,
       0,
       1,
       {entry_of(0, "segment00009.ts", 0.3, -1, false)}},
      {"date with an offset, unreadable dates, date before the epoch",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:10\n#EXT-X-DISCONTINUITY-SEQUENCE:7\n"
       "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T06:42:33.5+01:30\n#EXTINF:1,\nsegment00010.ts\n"
       "#EXT-X-PROGRAM-DATE-TIME:yesterday\n#EXTINF:1,\nsegment00011.ts\n"
       "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:33\n#EXTINF:1,\nsegment00012.ts\n"
       "#EXT-X-PROGRAM-DATE-TIME:1969-12-31T23:59:59.000Z\n#EXTINF:1,\nsegment00013.ts\n"
       "#EXT-X-PROGRAM-DATE-TIME:\n#EXTINF:1,\nsegment00014.ts\n",
       15,
       7,
       1,
       {entry_of(10, "segment00010.ts", 1.0, DEC_16_2026_05_12_33 + 500000, false),
        entry_of(11, "segment00011.ts", 1.0, -1, false), entry_of(12, "segment00012.ts", 1.0, -1, false),
        entry_of(13, "segment00013.ts", 1.0, -1, false), entry_of(14, "segment00014.ts", 1.0, -1, false)}},
      {"last media sequence number, no entries",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n",
       max,
       0,
       1,
       {}},
      {"last media sequence number, one entry",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551614\n#EXTINF:1,\nsegment18446744073709551614.ts\n",
       max,
       0,
       1,
       {entry_of(max - 1, "segment18446744073709551614.ts", 1.0, -1, false)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    playlist_t playlist;
    // A successful parse replaces the old contents instead of adding to them. The 8 s segment sets
    // a target above those expected below, so a target or an entry left over would show.
    playlist_add(&playlist, "segment99999.ts", 8.0, -1, true); // whatever was there before
    std::string why;
    ASSERT_TRUE(playlist_parse(c.text, &playlist, &why)) << why;
    EXPECT_EQ(playlist.next_sequence, c.next_sequence);
    EXPECT_EQ(playlist.discontinuity_sequence, c.discontinuity_sequence);
    EXPECT_EQ(playlist.target_duration, c.target_duration);
    expect_same_entries(playlist.entries, c.entries);
  }
}

// Unlike playlist_add, which turns odd durations into 0 or the cap, the parser refuses a negative,
// non-finite or too large EXTINF. Line numbers in the messages start at 1 and count blank lines.
// An EXTINF without a segment is reported at its own line, not at the line where that is noticed.
TEST(PlaylistParse, RefusesDamagedAndForeignPlaylists) {
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"; // lines 1 and 2
  const struct {
    std::string text;
    const char *why;
  } cases[] = {
      {"", "empty"},
      {"\n\r\n \t\n", "empty"},
      {"#EXTINF:2.0,\nsegment00001.ts\n", "no #EXTM3U header"},
      {"segment00001.ts\n#EXTM3U\n", "no #EXTM3U header"},
      {"#EXTM3U8\n", "no #EXTM3U header"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000\nlow/index.m3u8\n", "a master playlist"},
      {head + "#EXTINF:2.0,\n../x.ts\n", "line 4: ../x.ts is not a segment file of this directory"},
      {head + "#EXTINF:2.0,\nhttp://h/segment00001.ts\n",
       "line 4: http://h/segment00001.ts is not a segment file of this directory"},
      {head + "#EXTINF:2.0,\nsegment1.ts\n", "line 4: segment1.ts is not a segment file of this directory"},
      {head + "#EXTINF:2.0,\ncam/segment00001.ts\n",
       "line 4: cam/segment00001.ts is not a segment file of this directory"},
      {head + "#EXTINF:2.0,\nvideo00001.ts\n",
       "line 4: video00001.ts is not a segment file of this directory"},
      {head + "#EXTINF:abc,\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "#EXTINF:-2.0,\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "#EXTINF:nan,\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "#EXTINF:inf,\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "#EXTINF:2.0.1,\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "#EXTINF:,\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "#EXTINF\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "#EXTINF:99999999999,\nsegment00001.ts\n", "line 3: bad EXTINF"},
      {head + "segment00001.ts\n", "line 3: segment00001.ts has no EXTINF"},
      {head + "#EXTINF:2.0,\nsegment00001.ts\nsegment00002.ts\n", "line 5: segment00002.ts has no EXTINF"},
      {head + "#EXTINF:2.0,\n#EXTINF:2.0,\nsegment00001.ts\n", "line 3: EXTINF not followed by a segment"},
      {head + "#EXTINF:2.0,\nsegment00001.ts\n#EXTINF:2.0,\n", "line 5: EXTINF not followed by a segment"},
      {head + "#EXTINF:2.0,\nsegment00001.ts\n#EXTINF:2.0,\nsegment00002.ts\n#EXTINF:2.0,\nsegment00001.ts\n",
       "line 8: segment00001.ts is listed twice"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551616\n", "line 2: bad EXT-X-MEDIA-SEQUENCE"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n#EXTINF:1,\nsegment00001.ts\n",
       "media sequence numbers beyond 18446744073709551615"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-1\n", "line 2: bad EXT-X-MEDIA-SEQUENCE"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0x10\n", "line 2: bad EXT-X-MEDIA-SEQUENCE"},
      {"#EXTM3U\n#EXT-X-DISCONTINUITY-SEQUENCE:two\n", "line 2: bad EXT-X-DISCONTINUITY-SEQUENCE"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:2.5\n", "line 2: bad EXT-X-TARGETDURATION"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:2147483648\n", "line 2: bad EXT-X-TARGETDURATION"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    playlist_t playlist = full_playlist();
    const std::string before = playlist_render(playlist);
    std::string why;
    EXPECT_FALSE(playlist_parse(c.text, &playlist, &why));
    EXPECT_EQ(why, c.why);
    // Left exactly as it was.
    EXPECT_EQ(playlist_render(playlist), before);
    // The text alone can't prove this: it shows durations to the millisecond and doesn't contain
    // max_entries, so the fields are compared as well.
    expect_same_entries(playlist.entries, full_playlist().entries);
    // 120 plus the six segments added. The rendered text shows 122 instead, the number of the
    // first listed entry.
    EXPECT_EQ(playlist.next_sequence, 126u);
    EXPECT_EQ(playlist.discontinuity_sequence, 1u);
    EXPECT_EQ(playlist.target_duration, 5);
    EXPECT_EQ(playlist.max_entries, 4);
  }
}

} // namespace
