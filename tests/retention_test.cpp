// The segments kept: deletion by count, age, size and free space across
// cameras, the hourly playlists that follow it, and the index rebuilt from
// the directory. Real files in a scratch directory; the free space is the
// one figure handed in (a filesystem of a chosen size cannot be made
// without privileges): the bytes of the files kept, subtracted from a
// capacity.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "retention/recording.h"
#include "web/recordings.h"

namespace {

constexpr gint64 SECOND = G_USEC_PER_SEC;
// 2026-12-16T05:00:00Z
constexpr gint64 HOUR5 = gint64{1797397200} * SECOND;

struct RetentionTest : ::testing::Test {
  std::string dir;
  std::vector<std::string> cams;
  std::vector<int> fds;
  std::vector<recording_t> recs;

  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-retention-XXXXXX", nullptr);
    dir = d;
  }
  void TearDown() override {
    for (int fd : fds)
      close(fd);
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }
  // n cameras, each with an empty recording.
  void make_cameras(size_t n) {
    recs.resize(n);
    for (size_t i = 0; i < n; i++) {
      std::string path = dir + "/cam" + std::to_string(i);
      g_mkdir(path.c_str(), 0755);
      cams.push_back(path);
      fds.push_back(open_directory_at(AT_FDCWD, path));
      recording_open(&recs[i], fds[i], path, playlist_t{}, 1, HOUR5, true);
    }
  }
  // Writes segment file number of camera i (bytes long) and records it.
  void record(size_t i, uint64_t number, gint64 start, uint64_t bytes, bool discontinuity = false) {
    write_file_at(fds[i], segment_name(number), std::string(bytes, 'x'), nullptr);
    EXPECT_TRUE(recording_add(&recs[i], {number, start, 1.0, bytes, discontinuity}).empty());
  }
  bool exists(size_t i, uint64_t number) const {
    return g_file_test((cams[i] + "/" + segment_name(number)).c_str(), G_FILE_TEST_EXISTS);
  }
  std::string hour_text(size_t i, gint64 hour) const {
    g_autofree gchar *text = nullptr;
    g_file_get_contents((cams[i] + "/" + hour_playlist_name(hour)).c_str(), &text, nullptr, nullptr);
    return text != nullptr ? text : "";
  }
  std::vector<uint64_t> kept(size_t i) const {
    std::vector<uint64_t> numbers;
    for (const recorded_t &s : recs[i].index)
      numbers.push_back(s.number);
    return numbers;
  }
  std::vector<retention_camera_t> all(const retention_limits_t &limits) {
    std::vector<retention_camera_t> list;
    for (size_t i = 0; i < recs.size(); i++)
      list.push_back({"cam" + std::to_string(i), &recs[i], limits});
    return list;
  }
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> numbers;
  for (uint64_t n = from; n < to; n++)
    numbers.push_back(n);
  return numbers;
}

// keep-for, keep-size and max-files each keep the newest segments that fit,
// never fewer than the window and its grace; the files go, and the hourly
// playlist lists what is left.
TEST_F(RetentionTest, EachLimitKeepsTheNewestSegmentsThatFit) {
  const struct {
    const char *what;
    retention_limits_t limits;
    uint64_t first_kept; // of segments 0..29, one a second from HOUR5
  } cases[] = {
      {"keep-for=10s", {0, 10 * SECOND, 0, 9}, 19},
      {"keep-size=12000", {0, 0, 12000, 9}, 18},
      {"max-files=15", {15, 0, 0, 9}, 15},
      {"keep-for=1s, the grace", {0, 1 * SECOND, 0, 9}, 21},
      {"none", {0, 0, 0, 9}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    cams.clear();
    fds.clear();
    recs.clear();
    make_cameras(1);
    for (uint64_t n = 0; n < 30; n++)
      record(0, n, HOUR5 + static_cast<gint64>(n) * SECOND, 1000);
    retention_pass_t pass;
    retention_begin(&pass, filesystem_space, fds[0], 0, 0);
    EXPECT_FALSE(retention_step(&pass, all(c.limits), HOUR5 + 30 * SECOND, g_get_monotonic_time(), 1000));
    EXPECT_EQ(kept(0), range(c.first_kept, 30));
    for (uint64_t n = 0; n < 30; n++)
      EXPECT_EQ(exists(0, n), n >= c.first_kept) << n;
    EXPECT_EQ(recs[0].bytes, (30 - c.first_kept) * 1000);
    std::string text = hour_text(0, hour_of(HOUR5));
    EXPECT_EQ(text.find("../../" + segment_name(c.first_kept - (c.first_kept > 0 ? 1 : 0)) + "\n"),
              c.first_kept > 0 ? std::string::npos : text.find("../../segment00000.ts\n"))
        << text;
    EXPECT_NE(text.find("../../" + segment_name(c.first_kept) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos) << text;
    EXPECT_TRUE(retention_summary(pass).empty()); // nothing deleted for space
  }
}

// Below min-free the oldest segments of all cameras go first, whichever
// camera holds them, in steps of a bounded number of files, until the
// free space is back with room for the newest segment of each camera (what
// they write before the next pass); each camera's window and grace stay;
// one line tells.
TEST_F(RetentionTest, MinFreeDeletesTheOldestAcrossCameras) {
  make_cameras(3);
  // cam0 recorded 05:00-05:20 then stopped, cam1 05:10-05:30, cam2
  // 05:20-05:40: one segment a minute, 1 MiB each.
  const uint64_t MIB = uint64_t{1} << 20;
  for (size_t i = 0; i < 3; i++)
    for (uint64_t n = 0; n < 20; n++)
      record(i, n, HOUR5 + static_cast<gint64>(i * 10 + n) * 60 * SECOND, MIB);
  const uint64_t capacity = 100 * MIB; // 60 MiB used: 40 MiB free
  free_space_fn fake = [&](int, uint64_t *free_bytes, uint64_t *total) {
    uint64_t used = 0;
    for (const recording_t &r : recs)
      used += r.bytes;
    *free_bytes = capacity - used;
    *total = capacity;
    return true;
  };
  // 55 MiB wanted free and 3 MiB of room: 18 files go, the oldest of all:
  // cam0's 0-9 (05:00 to 05:09), then from 05:10 cam0 and cam1 in turn,
  // until cam0 is down to its window and grace: cam0 10 and cam1 0-6.
  retention_pass_t pass;
  retention_begin(&pass, fake, fds[0], 55 * MIB, 0);
  int steps = 0;
  while (retention_step(&pass, all({0, 0, 0, 9}), HOUR5 + 3600 * SECOND, g_get_monotonic_time(), 4))
    steps++;
  EXPECT_GE(steps, 3);
  EXPECT_EQ(kept(0), range(11, 20));
  EXPECT_EQ(kept(1), range(7, 20));
  EXPECT_EQ(kept(2), range(0, 20));
  uint64_t free_now = 0, total = 0;
  fake(0, &free_now, &total);
  EXPECT_GE(free_now, 58 * MIB);
  EXPECT_EQ(retention_summary(pass), "free space 40 MiB below min-free 55 MiB: deleted the 18 oldest "
                                     "segments (18 MiB) of cameras cam0, cam1");
  // The hours were rewritten: cam0's lists 11-19 only.
  std::string text = hour_text(0, hour_of(HOUR5));
  EXPECT_EQ(text.find("segment00010.ts"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:11:00.000Z\n"
                      "#SIZE:1048576\n#EXTINF:1.000,\n../../segment00011.ts\n"),
            std::string::npos)
      << text;

  // A percentage, far beyond what can go: every camera keeps its window and
  // grace (9 segments), nothing more.
  retention_begin(&pass, fake, fds[0], 0, 99);
  while (retention_step(&pass, all({0, 0, 0, 9}), HOUR5 + 3600 * SECOND, g_get_monotonic_time(), 4)) {
  }
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(kept(i), range(11, 20)) << i;
}

// The index is rebuilt from the directory: durations, dates, sizes and
// session breaks come back; a file removed from outside is no longer listed;
// an hour that ended while the service was stopped becomes VOD; a playlist
// left with no segment is removed.
TEST_F(RetentionTest, TheIndexIsRebuiltFromTheDirectory) {
  make_cameras(1);
  for (uint64_t n = 0; n < 6; n++)
    record(0, n, HOUR5 + 3590 * SECOND + static_cast<gint64>(n) * 4 * SECOND, 100 + n, n == 3);
  // Segments 0-2 in 05:00, 3-5 in 06:00.
  gint64 h5 = hour_of(HOUR5);
  std::string five = hour_text(0, h5);
  EXPECT_NE(five.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << five;
  EXPECT_NE(five.find("#EXT-X-ENDLIST\n"), std::string::npos) << five;
  std::string six = hour_text(0, h5 + 1);
  EXPECT_NE(six.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos) << six;
  EXPECT_NE(six.find("#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-DISCONTINUITY\n"), std::string::npos) << six;
  record(0, 6, HOUR5 + 3620 * SECOND, 106, true);
  six = hour_text(0, h5 + 1);
  EXPECT_NE(six.find("#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2026-12-16T06:00:20.000Z\n#SIZE:106\n#"
                     "EXTINF:1.000,\n"
                     "../../segment00006.ts\n"),
            std::string::npos)
      << six;
  ASSERT_EQ(g_unlink((cams[0] + "/" + segment_name(4)).c_str()), 0);

  recording_t again;
  EXPECT_TRUE(
      recording_open(&again, fds[0], cams[0], playlist_t{}, 1, HOUR5 + gint64{3} * 3600 * SECOND, true)
          .empty());
  ASSERT_EQ(again.index.size(), 6u);
  for (size_t k = 0; k < again.index.size(); k++) {
    const recorded_t &s = again.index[k];
    uint64_t n = k < 4 ? k : k + 1;
    EXPECT_EQ(s.number, n);
    EXPECT_EQ(s.bytes, 100 + n);
    EXPECT_DOUBLE_EQ(s.duration, 1.0);
    EXPECT_EQ(s.discontinuity, n == 3 || n == 6) << n;
  }
  EXPECT_EQ(again.index[1].start_us, HOUR5 + 3594 * SECOND);
  six = hour_text(0, h5 + 1);
  EXPECT_EQ(six.find("segment00004.ts"), std::string::npos) << six;
  EXPECT_NE(six.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << six;
  EXPECT_NE(six.find("#EXT-X-ENDLIST\n"), std::string::npos) << six;
  // 5 follows 3 with 4 missing: a break.
  EXPECT_NE(six.find("#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2026-12-16T06:00:10.000Z\n"),
            std::string::npos)
      << six;

  // Everything of 05:00 goes: its playlist and its day's directory stay
  // only while they list something.
  recs[0] = std::move(again);
  retention_pass_t pass;
  retention_begin(&pass, filesystem_space, fds[0], 0, 0);
  EXPECT_FALSE(retention_step(&pass, all({3, 0, 0, 3}), HOUR5 + gint64{3} * 3600 * SECOND,
                              g_get_monotonic_time(), 100));
  EXPECT_EQ(kept(0), (std::vector<uint64_t>{3, 5, 6}));
  EXPECT_FALSE(g_file_test((cams[0] + "/" + hour_playlist_name(h5)).c_str(), G_FILE_TEST_EXISTS));
  EXPECT_TRUE(g_file_test((cams[0] + "/" + hour_playlist_name(h5 + 1)).c_str(), G_FILE_TEST_EXISTS));
}

// A span is read from the hourly playlists it crosses; a request whose
// client went away (its cancellable cancelled) stops being read.
TEST_F(RetentionTest, ASpanIsReadFromItsHoursUntilItsClientGoes) {
  make_cameras(1);
  for (uint64_t n = 0; n < 6; n++)
    record(0, n, HOUR5 + 3596 * SECOND + static_cast<gint64>(n) * SECOND, 100);
  std::string text = recordings_range(fds[0], HOUR5 + 3597 * SECOND, HOUR5 + 3601 * SECOND);
  EXPECT_EQ(text.find(segment_name(0)), std::string::npos) << text;
  for (uint64_t n = 1; n < 5; n++)
    EXPECT_NE(text.find("\n" + segment_name(n) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(segment_name(5)), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-ENDLIST\n"), std::string::npos) << text;

  g_autoptr(GCancellable) gone = g_cancellable_new();
  g_cancellable_cancel(gone);
  EXPECT_EQ(recordings_range(fds[0], HOUR5 + 3597 * SECOND, HOUR5 + 3601 * SECOND, gone), "");
}

// At every step of a pass, whatever an hour's playlist lists is there: the
// playlist is rewritten before the files it no longer lists go.
TEST_F(RetentionTest, NoHourListsAFileThatIsGoneBetweenSteps) {
  make_cameras(2);
  for (size_t i = 0; i < 2; i++)
    for (uint64_t n = 0; n < 30; n++)
      record(i, n, HOUR5 + static_cast<gint64>(n * 2 + i) * SECOND, 1000);
  free_space_fn nearly_full = [](int, uint64_t *free_bytes, uint64_t *total) {
    *free_bytes = 0;
    *total = 1 << 20;
    return true;
  };
  retention_pass_t pass;
  retention_begin(&pass, nearly_full, fds[0], 40000, 0);
  int steps = 0;
  bool more = true;
  while (more) {
    more = retention_step(&pass, all({20, 0, 0, 9}), HOUR5 + 3600 * SECOND, g_get_monotonic_time(), 3);
    steps++;
    for (size_t i = 0; i < 2; i++) {
      std::string text = hour_text(i, hour_of(HOUR5));
      for (uint64_t n = 0; n < 30; n++)
        if (text.find("../../" + segment_name(n) + "\n") != std::string::npos) {
          EXPECT_TRUE(exists(i, n)) << "step " << steps << ": cam" << i << " lists " << segment_name(n);
        }
    }
  }
  // 10 by count each, then 22 segments for 40000 bytes and room for 2000.
  EXPECT_GE(steps, 10);
  EXPECT_EQ(kept(0).size() + kept(1).size(), 18u);
}

// Deletion never goes through a link: a link planted in place of a kept
// segment is removed itself, and what it points to stays.
TEST_F(RetentionTest, DeletionRemovesALinkNotItsTarget) {
  make_cameras(1);
  for (uint64_t n = 0; n < 12; n++)
    record(0, n, HOUR5 + static_cast<gint64>(n) * SECOND, 10);
  std::string victim = dir + "/victim";
  ASSERT_TRUE(g_file_set_contents(victim.c_str(), "keep me", -1, nullptr));
  std::string link = cams[0] + "/" + segment_name(0);
  ASSERT_EQ(g_unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  retention_pass_t pass;
  retention_begin(&pass, filesystem_space, fds[0], 0, 0);
  EXPECT_FALSE(retention_step(&pass, all({10, 0, 0, 9}), HOUR5 + 20 * SECOND, g_get_monotonic_time(), 100));
  EXPECT_FALSE(exists(0, 0));
  EXPECT_TRUE(g_file_test(victim.c_str(), G_FILE_TEST_IS_REGULAR));
  EXPECT_EQ(kept(0), range(2, 12));
}

// The system clock set after start: keep-for takes a segment by its date
// only where the monotonic clock agrees that it was recorded longer ago (a
// segment read back at start has only its date); and a segment dated before
// its predecessor (the clock set back) follows its end in the hour's
// playlist, so that the hour runs by time.
TEST_F(RetentionTest, AClockSetAfterStartAgesNothingRecordedSince) {
  const gint64 DAY = gint64{24} * 3600 * SECOND;
  const gint64 mono = g_get_monotonic_time();
  const struct {
    const char *what;
    gint64 recorded_ago; // by the monotonic clock; -1: before the start
    bool deleted;
  } cases[] = {
      {"dated a day back, recorded 10 s ago", 10 * SECOND, false},
      {"dated a day back, recorded 2 h ago", 2 * 3600 * SECOND, true},
      {"dated a day back, recorded before the start", -1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    cams.clear();
    fds.clear();
    recs.clear();
    make_cameras(1);
    // Segment 0, dated a day before the clock's now, then 12 more.
    for (uint64_t n = 0; n < 13; n++) {
      recorded_t s{n, HOUR5 - (n == 0 ? DAY : 0) + static_cast<gint64>(n) * SECOND, 1.0, 100, false};
      s.recorded_mono = c.recorded_ago < 0 ? -1 : mono - c.recorded_ago + static_cast<gint64>(n) * SECOND;
      write_file_at(fds[0], segment_name(n), std::string(100, 'x'), nullptr);
      EXPECT_TRUE(recording_add(&recs[0], s).empty());
    }
    retention_pass_t pass;
    retention_begin(&pass, filesystem_space, fds[0], 0, 0);
    EXPECT_FALSE(retention_step(&pass, all({0, 3600 * SECOND, 0, 9}), HOUR5 + 20 * SECOND, mono, 100));
    EXPECT_EQ(exists(0, 0), !c.deleted);
    EXPECT_EQ(kept(0), range(c.deleted ? 1 : 0, 13));
  }

  // Set back by an hour: 05:00:12 follows 05:00:11 and its second.
  recorded_t back{13, HOUR5 - 3600 * SECOND, 1.0, 100, true};
  write_file_at(fds[0], segment_name(13), std::string(100, 'x'), nullptr);
  EXPECT_TRUE(recording_add(&recs[0], back).empty());
  EXPECT_EQ(recs[0].index.back().start_us, HOUR5 + 13 * SECOND);
  std::string text = hour_text(0, hour_of(HOUR5));
  EXPECT_NE(text.find("#EXT-X-DISCONTINUITY\n#EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:00:13.000Z\n#SIZE:100\n"
                      "#EXTINF:1.000,\n../../segment00013.ts\n"),
            std::string::npos)
      << text;
}

// A filesystem of its own (a tmpfs: root only) where the hourly playlists
// cannot be written as usual: full, a rewrite goes in place and the files
// go; with a directory that takes no new file (immutable), the segments
// stay, listed and indexed, and go at a later pass once it can be written.
// Nothing listed is ever missing.
TEST_F(RetentionTest, NoSegmentGoesWhileAPlaylistThatListsItCannotBeRewritten) {
  std::string mnt = dir + "/small";
  ASSERT_EQ(g_mkdir(mnt.c_str(), 0755), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << g_strerror(errno) << "); needs root or CAP_SYS_ADMIN";
  struct unmount_t {
    std::string path;
    ~unmount_t() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const struct {
    const char *what;
    bool immutable; // else full
    bool deleted;
  } cases[] = {{"the filesystem is full", false, true},
               {"the day's directory takes no new file", true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (int fd : fds)
      close(fd);
    fds.clear();
    cams.clear();
    recs.assign(1, recording_t{});
    std::string cam = mnt + "/" + (c.immutable ? "b" : "a");
    ASSERT_EQ(g_mkdir(cam.c_str(), 0755), 0);
    cams.push_back(cam);
    fds.push_back(open_directory_at(AT_FDCWD, cam));
    recording_open(&recs[0], fds[0], cam, playlist_t{}, 1, HOUR5, true);
    for (uint64_t n = 0; n < 16; n++)
      record(0, n, HOUR5 + static_cast<gint64>(n) * SECOND, 100);
    std::string day = cam + "/rec/2026-12-16";
    std::string filler = mnt + "/filler";
    int day_fd = open(day.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(day_fd, 0);
    int flags = FS_IMMUTABLE_FL;
    if (c.immutable) {
      ASSERT_EQ(ioctl(day_fd, FS_IOC_SETFLAGS, &flags), 0) << g_strerror(errno);
    } else {
      int fill = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      std::string block(4096, 'f');
      while (write(fill, block.data(), block.size()) > 0) {
      }
      close(fill);
    }
    std::string before = hour_text(0, hour_of(HOUR5));
    retention_pass_t pass;
    retention_begin(&pass, filesystem_space, fds[0], 0, 0);
    EXPECT_FALSE(retention_step(&pass, all({12, 0, 0, 9}), HOUR5 + 20 * SECOND, g_get_monotonic_time(), 100));
    std::string text = hour_text(0, hour_of(HOUR5));
    for (uint64_t n = 0; n < 16; n++) {
      bool listed = text.find("../../" + segment_name(n) + "\n") != std::string::npos;
      EXPECT_EQ(exists(0, n), !c.deleted || n >= 4) << n;
      EXPECT_EQ(listed, exists(0, n)) << n << "\n" << text;
    }
    EXPECT_EQ(kept(0), range(c.deleted ? 4 : 0, 16));
    EXPECT_EQ(pass.failures.size(), c.deleted ? 0u : 1u);
    if (!c.deleted) {
      EXPECT_EQ(text, before);
    }
    // Writable again: the next pass deletes them.
    flags = 0;
    ioctl(day_fd, FS_IOC_SETFLAGS, &flags);
    close(day_fd);
    g_unlink(filler.c_str());
    retention_begin(&pass, filesystem_space, fds[0], 0, 0);
    EXPECT_FALSE(retention_step(&pass, all({12, 0, 0, 9}), HOUR5 + 20 * SECOND, g_get_monotonic_time(), 100));
    EXPECT_EQ(kept(0), range(4, 16));
    for (uint64_t n = 0; n < 4; n++)
      EXPECT_FALSE(exists(0, n)) << n;
    EXPECT_EQ(hour_text(0, hour_of(HOUR5)).find(segment_name(3)), std::string::npos);
  }
  for (int fd : fds)
    close(fd);
  fds.clear();
}

} // namespace
