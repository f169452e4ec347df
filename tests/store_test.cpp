// The files behind a camera's playlist: taking over a directory, retiring
// segments, writing the playlist.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "playlist/store.h"

namespace {

constexpr gint64 SECOND = G_USEC_PER_SEC;

struct StoreTest : ::testing::Test {
  std::string dir;
  int dirfd = -1;
  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-store-XXXXXX", nullptr);
    dir = d;
    dirfd = open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
  }
  void TearDown() override {
    close(dirfd);
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }
  void touch(const std::string &name) const {
    g_file_set_contents((dir + "/" + name).c_str(), "x", 1, nullptr);
  }
  bool exists(const std::string &name) const {
    return g_file_test((dir + "/" + name).c_str(), G_FILE_TEST_EXISTS);
  }
  std::string playlist() const {
    g_autofree gchar *text = nullptr;
    g_file_get_contents((dir + "/playlist.m3u8").c_str(), &text, nullptr, nullptr);
    return text != nullptr ? text : "";
  }
  // A store on dir with segments first..last written and listed, the
  // playlist written after each.
  void fill(playlist_store_t *store, uint64_t first, uint64_t last, gint64 now) const {
    for (uint64_t n = first; n <= last; n++) {
      touch(segment_name(n));
      store_add(store, n, 2.0, now, n == first);
      ASSERT_TRUE(store_write(store, nullptr, now));
    }
  }
};

TEST_F(StoreTest, ANewDirectoryStartsAtZeroAndWritesOnTheFirstSegment) {
  playlist_store_t store;
  EXPECT_TRUE(store_open(&store, dirfd, dir, 2, 3, 0).empty());
  EXPECT_EQ(store.next_file, 0u);
  EXPECT_FALSE(store.dirty);
  ASSERT_TRUE(store_write(&store, nullptr, 0));
  EXPECT_FALSE(exists("playlist.m3u8"));
  fill(&store, 0, 0, 0);
  ASSERT_TRUE(store_write(&store, nullptr, 0));
  EXPECT_NE(playlist().find("#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:1970-01-01T00:00:00.000Z\n"
                            "#EXTINF:2.000,\nsegment00000.ts\n"),
            std::string::npos)
      << playlist();
}

// A restart continues the playlist on disk: its segments stay listed,
// numbering goes on after every segment file present, and files that no
// playlist lists go, unless max-files is 0.
TEST_F(StoreTest, ARestartContinuesThePlaylistAndRemovesWhatItDoesNotList) {
  {
    playlist_store_t first;
    store_open(&first, dirfd, dir, 2, 3, 0);
    fill(&first, 0, 4, 0);
    ASSERT_TRUE(store_write(&first, nullptr, 0));
  }
  touch(".playlist.m3u8.tmp");
  std::string before = playlist();
  for (int max_files : {0, 3}) {
    playlist_store_t store;
    EXPECT_TRUE(store_open(&store, dirfd, dir, 2, max_files, 100 * SECOND).empty());
    EXPECT_EQ(store.next_file, 5u) << max_files;
    EXPECT_EQ(store.playlist.next_sequence, 5u);
    EXPECT_FALSE(exists(".playlist.m3u8.tmp"));
    for (uint64_t n = 0; n <= 4; n++)
      EXPECT_TRUE(exists(segment_name(n))) << n;
    EXPECT_EQ(playlist(), before);
    // Segments that had just left the window go after the grace they would
    // have had: the window's 6 s and a target duration.
    EXPECT_TRUE(store_collect(&store, 107 * SECOND).empty());
    EXPECT_EQ(exists(segment_name(0)), true);
    EXPECT_TRUE(store_collect(&store, 109 * SECOND).empty());
    EXPECT_EQ(exists(segment_name(0)), max_files == 0);
    EXPECT_EQ(exists(segment_name(1)), max_files == 0);
  }
  playlist_store_t store;
  store_open(&store, dirfd, dir, 2, 3, 0);
  touch(segment_name(5));
  store_add(&store, 5, 2.0, 0, true);
  ASSERT_TRUE(store_write(&store, nullptr, 0));
  EXPECT_NE(playlist().find("#EXT-X-MEDIA-SEQUENCE:3\n"), std::string::npos) << playlist();
  EXPECT_NE(playlist().find("#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:1970-01-01T00:00:00.000Z\n"
                            "#EXTINF:2.000,\nsegment00005.ts\n"),
            std::string::npos)
      << playlist();
}

// The service killed while it wrote a segment: the low-latency playlist may
// have shown that segment's parts under the next sequence number, so each
// file cut short keeps its number and counts as a discontinuity; the window
// on disk leaves the playlist (a playlist cannot skip a number), its files
// keep their grace, and the partial file stays until a playlist past it is
// written, so that another crash before then still skips its number.
TEST_F(StoreTest, AKilledServiceGivesNoSequenceNumberItMayHaveShownToOtherMedia) {
  const struct {
    const char *name;
    bool keep_files;
    int max_files;
    std::vector<uint64_t> cut_short; // files after the last listed one (4)
    bool killed_again;               // before the next start wrote a playlist
    const char *first_new;           // what the next playlist begins with
    bool partial_stays;
  } cases[] = {
      {"one partial, keep",
       true,
       3,
       {5},
       false,
       "#EXT-X-MEDIA-SEQUENCE:6\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-DISCONTINUITY\n",
       false},
      {"one partial, retire",
       false,
       3,
       {5},
       false,
       "#EXT-X-MEDIA-SEQUENCE:6\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-DISCONTINUITY\n",
       false},
      {"two files, keep",
       true,
       3,
       {5, 6},
       false,
       "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXT-X-DISCONTINUITY\n",
       false},
      {"killed again first",
       true,
       3,
       {5},
       true,
       "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXT-X-DISCONTINUITY\n",
       false},
      {"every file kept",
       false,
       0,
       {5},
       false,
       "#EXT-X-MEDIA-SEQUENCE:6\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-DISCONTINUITY\n",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("rm -f '" + dir + "'/*").c_str()), 0);
    {
      playlist_store_t first;
      store_open(&first, dirfd, dir, 2, 3, 0, c.keep_files);
      fill(&first, 0, 4, 0); // 2..4 listed, sequence 2..4, one mark gone
    }
    for (uint64_t n : c.cut_short)
      touch(segment_name(n));
    std::string before = playlist();
    uint64_t next = c.cut_short.back() + 1;
    if (c.killed_again) {
      playlist_store_t store;
      store_open(&store, dirfd, dir, 2, c.max_files, 100 * SECOND, c.keep_files);
      EXPECT_EQ(playlist(), before);
      touch(segment_name(next++)); // cut short too
    }
    playlist_store_t store;
    store_open(&store, dirfd, dir, 2, c.max_files, 100 * SECOND, c.keep_files);
    EXPECT_EQ(store.next_file, next);
    EXPECT_EQ(store.playlist.entries.size(), 3u) << "listed until the next segment comes";
    EXPECT_EQ(playlist(), before) << "nothing is written before the first segment";
    for (uint64_t n : c.cut_short)
      EXPECT_TRUE(exists(segment_name(n))) << n;
    touch(segment_name(next));
    store_add(&store, next, 2.0, 0, true);
    ASSERT_TRUE(store_write(&store, nullptr, 200 * SECOND));
    std::string text = playlist();
    EXPECT_NE(text.find(c.first_new), std::string::npos) << text;
    EXPECT_EQ(text.find("segment00004.ts"), std::string::npos) << text;
    for (uint64_t n : c.cut_short)
      EXPECT_EQ(exists(segment_name(n)), c.partial_stays) << n;
    // The window that left: 6 s listed, 2 s each, from the write at 200 s.
    std::vector<in_use_t> in_use = store_in_use(&store);
    EXPECT_EQ(in_use_from(in_use, 207 * SECOND, UINT64_MAX), c.max_files > 0 ? 2u : next);
    EXPECT_EQ(in_use_from(in_use, 209 * SECOND, UINT64_MAX), next);
    EXPECT_TRUE(store_collect(&store, 209 * SECOND).empty());
    EXPECT_EQ(exists(segment_name(2)), c.keep_files || c.max_files == 0);
  }
}

TEST_F(StoreTest, ADamagedOrForeignPlaylistIsIgnoredAndNumberingStartsAfterEveryFile) {
  const std::pair<const char *, const char *> cases[] = {
      {"garbage \x01\x02", "no #EXTM3U header"},
      {"#EXTM3U\n#EXTINF:2.0,\n../elsewhere.ts\n", "is not a segment file of this directory"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:2.0,\nsegment00009.ts\n#EXTINF:2", "line"},
  };
  for (const auto &c : cases) {
    g_file_set_contents((dir + "/playlist.m3u8").c_str(), c.first, -1, nullptr);
    touch(segment_name(7));
    touch(segment_name(41));
    playlist_store_t store;
    std::vector<std::string> notes = store_open(&store, dirfd, dir, 1, 5, 0);
    ASSERT_EQ(notes.size(), 1u) << c.first;
    EXPECT_NE(notes[0].find("ignoring " + dir + "/playlist.m3u8"), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find(c.second), std::string::npos) << notes[0];
    EXPECT_EQ(store.next_file, 42u);
    EXPECT_GE(store.playlist.next_sequence, 42u);
    EXPECT_TRUE(store.playlist.entries.empty());
    EXPECT_FALSE(exists(segment_name(41)));
  }
}

// Segments leaving the window stay while a player may still fetch them; a
// file already removed from outside is forgotten, and a listed one removed
// from outside is no longer listed.
TEST_F(StoreTest, RetiredSegmentsStayForAWhileAndMissingOnesAreForgotten) {
  playlist_store_t store;
  store_open(&store, dirfd, dir, 2, 3, 0);
  fill(&store, 0, 4, 100 * SECOND);
  ASSERT_EQ(store.retired.size(), 2u);
  // Out of the window since 100 s: kept for 2 s + the 6 s of the last
  // playlist that listed them.
  EXPECT_TRUE(store_collect(&store, 107 * SECOND).empty());
  EXPECT_TRUE(exists(segment_name(0)));
  ASSERT_EQ(g_unlink((dir + "/" + segment_name(1)).c_str()), 0);
  EXPECT_TRUE(store_collect(&store, 109 * SECOND).empty());
  EXPECT_FALSE(exists(segment_name(0)));
  EXPECT_TRUE(store.retired.empty());

  ASSERT_EQ(g_unlink((dir + "/" + segment_name(2)).c_str()), 0);
  ASSERT_TRUE(store_write(&store, nullptr, 0));
  EXPECT_EQ(playlist().find("segment00002.ts"), std::string::npos) << playlist();
  EXPECT_NE(playlist().find("#EXT-X-MEDIA-SEQUENCE:3\n"), std::string::npos) << playlist();
}

// EXT-X-TARGETDURATION never goes down within the playlist's life: not when
// the long segment that raised it leaves the window, not across a restart
// with a smaller setting. A larger setting still raises it.
TEST_F(StoreTest, TheTargetDurationIsNeverLowered) {
  const struct {
    int setting_at_restart;
    const char *target;
  } cases[] = {{1, "5"}, {5, "5"}, {7, "7"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting_at_restart);
    g_unlink((dir + "/playlist.m3u8").c_str());
    {
      playlist_store_t store;
      store_open(&store, dirfd, dir, 1, 3, 0);
      const double durations[] = {1.0, 4.6, 1.0, 1.0, 1.0};
      for (uint64_t n = 0; n < 5; n++) {
        touch(segment_name(n));
        store_add(&store, n, durations[n], 0, n == 0);
      }
      ASSERT_TRUE(store_write(&store, nullptr, 0));
    }
    // Keep the long segment out of the window on disk: only its target stays.
    {
      playlist_store_t store;
      store_open(&store, dirfd, dir, 1, 3, 0);
      for (uint64_t n = 5; n < 40; n++) {
        touch(segment_name(n));
        store_add(&store, n, 1.0, 0, false);
      }
      ASSERT_TRUE(store_write(&store, nullptr, 0));
      EXPECT_EQ(playlist().find("#EXTINF:4.600,"), std::string::npos) << playlist();
      EXPECT_NE(playlist().find("#EXT-X-TARGETDURATION:5\n"), std::string::npos) << playlist();
    }
    playlist_store_t store;
    store_open(&store, dirfd, dir, c.setting_at_restart, 3, 0);
    EXPECT_EQ(std::to_string(store.playlist.target_duration), c.target);
    touch(segment_name(40));
    store_add(&store, 40, 1.0, 0, true);
    ASSERT_TRUE(store_write(&store, nullptr, 0));
    EXPECT_NE(playlist().find(std::string("#EXT-X-TARGETDURATION:") + c.target + "\n"), std::string::npos)
        << playlist();
  }
}

// A retired segment stays for the duration of the last playlist that listed
// it, plus its own, from the moment a playlist without it replaced that one:
// a playlist that cannot be written leaves the old one (listing it) in
// place, and its grace has not begun.
TEST_F(StoreTest, GraceRunsFromTheWriteOfTheFirstPlaylistWithoutTheSegment) {
  const struct {
    const char *name;
    bool first_write_fails;
    gint64 kept_until; // s: still there at this time, gone a second later
  } cases[] = {
      // The last playlist listing segment 0 lists 4.2 s; then its own 1.4 s.
      {"written", false, 205},
      {"write failed once", true, 305},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_unlink((dir + "/playlist.m3u8").c_str());
    playlist_store_t store;
    store_open(&store, dirfd, dir, 1, 3, 0);
    for (uint64_t n = 0; n < 3; n++) {
      touch(segment_name(n));
      store_add(&store, n, 1.4, -1, n == 0);
    }
    ASSERT_TRUE(store_write(&store, nullptr, 100 * SECOND));
    touch(segment_name(3));
    store_add(&store, 3, 0.5, -1, false); // 0 leaves: 3.3 s still cover 3 target durations
    ASSERT_EQ(store.retired.size(), 1u);
    // A directory in the way of the playlist, which cannot be replaced then
    // (as with a full disk).
    std::string path = dir + "/playlist.m3u8";
    std::string aside = dir + "/playlist.aside";
    if (c.first_write_fails) {
      ASSERT_EQ(g_rename(path.c_str(), aside.c_str()), 0);
      ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
      EXPECT_FALSE(store_write(&store, nullptr, 200 * SECOND));
      EXPECT_TRUE(store_collect(&store, 299 * SECOND).empty());
      EXPECT_TRUE(exists(segment_name(0)));
      ASSERT_EQ(g_rmdir(path.c_str()), 0);
      ASSERT_EQ(g_rename(aside.c_str(), path.c_str()), 0);
      ASSERT_TRUE(store_write(&store, nullptr, 300 * SECOND));
    } else {
      ASSERT_TRUE(store_write(&store, nullptr, 200 * SECOND));
    }
    EXPECT_TRUE(store_collect(&store, c.kept_until * SECOND).empty());
    EXPECT_TRUE(exists(segment_name(0)));
    EXPECT_TRUE(store_collect(&store, (c.kept_until + 1) * SECOND).empty());
    EXPECT_FALSE(exists(segment_name(0)));
    EXPECT_TRUE(store.retired.empty());
  }
}

// Segments that leave the window while the playlist cannot be replaced (a
// directory in its way): those a written playlist listed keep their grace,
// those none listed go at once instead of piling up.
TEST_F(StoreTest, SegmentsThatNoPlaylistListedGoAtOnce) {
  playlist_store_t store;
  store_open(&store, dirfd, dir, 1, 2, 0);
  fill(&store, 0, 1, 0);
  std::string path = dir + "/playlist.m3u8";
  ASSERT_EQ(g_unlink(path.c_str()), 0);
  ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
  for (uint64_t n = 2; n <= 7; n++) {
    touch(segment_name(n));
    store_add(&store, n, 2.0, 0, false);
    EXPECT_TRUE(store_collect(&store, 0).empty());
    EXPECT_FALSE(store_write(&store, nullptr, 0));
  }
  // The window holds three (three target durations of 2 s).
  for (uint64_t n = 0; n <= 7; n++)
    EXPECT_EQ(exists(segment_name(n)), n < 2 || n > 4) << n;
}

TEST_F(StoreTest, AFailedWriteKeepsThePreviousPlaylistAndIsTriedAgain) {
  playlist_store_t store;
  store_open(&store, dirfd, dir, 2, 3, 0);
  fill(&store, 0, 0, 0);
  ASSERT_TRUE(store_write(&store, nullptr, 0));
  std::string before = playlist();
  touch(segment_name(1));
  store_add(&store, 1, 2.0, 0, false);
  // A directory in the way of the playlist, which cannot be replaced (as
  // with a full disk).
  std::string path = dir + "/playlist.m3u8";
  std::string aside = dir + "/playlist.aside";
  ASSERT_EQ(g_rename(path.c_str(), aside.c_str()), 0);
  ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
  std::string why;
  EXPECT_FALSE(store_write(&store, &why, 0));
  EXPECT_EQ(why, "Is a directory");
  ASSERT_EQ(g_rmdir(path.c_str()), 0);
  ASSERT_EQ(g_rename(aside.c_str(), path.c_str()), 0);
  EXPECT_EQ(playlist(), before);
  // No temporary file is left behind.
  g_autoptr(GDir) listing = g_dir_open(dir.c_str(), 0, nullptr);
  while (const gchar *name = g_dir_read_name(listing))
    EXPECT_NE(name[0], '.') << name;
  EXPECT_TRUE(store_write(&store, nullptr, 0));
  EXPECT_NE(playlist().find("segment00001.ts"), std::string::npos);
}

} // namespace
