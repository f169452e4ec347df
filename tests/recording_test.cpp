// What a camera keeps on disk against what its live playlist lists, with
// the real service and test camera.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <utility>

#include "e2e.h"
#include "fileio/fileio.h"
#include "retention/recording.h"

namespace {

using RecordingTest = E2E;

// The numbers of the segment files of a directory, sorted.
std::vector<uint64_t> segment_files(const std::string &path) {
  std::vector<uint64_t> numbers;
  if (DIR *d = opendir(path.c_str())) {
    while (const struct dirent *entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name.rfind("segment", 0) == 0 && name.size() > 10 && name.substr(name.size() - 3) == ".ts")
        numbers.push_back(std::stoull(name.substr(7, name.size() - 10)));
    }
    closedir(d);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Every segment the hourly playlists of a camera directory list.
std::vector<std::string> hour_listed(const std::string &camdir) {
  std::vector<std::string> listed;
  std::string output;
  run_command({"/usr/bin/find", camdir + "/rec", "-name", "*.m3u8"}, &output);
  g_auto(GStrv) files = g_strsplit(output.c_str(), "\n", -1);
  for (gchar **f = files; *f != nullptr; f++) {
    if (**f == '\0')
      continue;
    for (const std::string &uri : playlist_segments(*f))
      listed.push_back(uri.substr(uri.rfind('/') + 1));
  }
  return listed;
}

// The window and the files kept, for several playlist-length and max-files:
// the playlist lists playlist-length segments (or the four that three
// target durations may take), and the directory keeps max-files segment
// files, raised to the window and its grace, besides the one being written
// (max-files=0: every file). Without max-files, the window and its grace
// are kept, or every file when the camera records (keep-for), and start-up
// says which. Nothing listed anywhere is missing.
TEST_F(RecordingTest, TheWindowAndTheFilesKeptAreApart) {
  struct row_t {
    int playlist_length;
    int max_files; // -1: not set
    const char *retention;
    size_t listed_min, listed_max; // segments the live playlist lists
    size_t kept;                   // segment files kept (0: all)
    const char *raised;            // said at start, or null
    const char *unset;             // said at start without max-files, or null
  };
  const std::vector<row_t> rows = {
      {1, 2, "", 3, 4, 9, "max-files=2 raised to 9", nullptr},
      {3, 10, "", 3, 4, 10, nullptr, nullptr},
      {6, 0, "", 6, 6, 0, nullptr, nullptr},
      {5, -1, "", 5, 5, 11, nullptr,
       "max-files not set: cameras cam keep their newest 11 segment files (the 5 the playlist lists and 6 "
       "more for players that loaded it)"},
      {3, -1, "keep-for=1h", 3, 4, 0, nullptr,
       "max-files not set: cameras cam keep every segment file that keep-for, keep-size and min-free allow"},
  };
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::vector<child_t> services(rows.size());
  std::vector<std::string> cams;
  for (size_t i = 0; i < rows.size(); i++) {
    std::string b = dir + "/b" + std::to_string(i);
    ASSERT_EQ(g_mkdir(b.c_str(), 0755), 0);
    std::string c = dir + "/c" + std::to_string(i) + ".conf";
    std::string text = "[generic]\nbasedir=" + b;
    text += "\ntarget-duration=1\nplaylist-length=" + std::to_string(rows[i].playlist_length);
    if (rows[i].max_files >= 0)
      text += "\nmax-files=" + std::to_string(rows[i].max_files);
    text += std::string("\n") + rows[i].retention;
    text += "\n[cam]\nurl=" + url + "\n";
    write_file(c, text);
    spawn(services[i], {VIDSTOW, "-d", "-f", c}, dir, "s" + std::to_string(i));
    cams.push_back(b + "/cam");
  }
  // Until each has closed a few more segments than it keeps.
  for (size_t i = 0; i < rows.size(); i++) {
    size_t enough = std::max<size_t>(rows[i].kept, 9) + 3;
    ASSERT_TRUE(wait_for(
        [&] {
          std::vector<uint64_t> files = segment_files(cams[i]);
          return !files.empty() && files.back() >= enough;
        },
        40))
        << services[i].err();
  }
  for (size_t i = 0; i < rows.size(); i++) {
    const row_t &row = rows[i];
    SCOPED_TRACE("playlist-length=" + std::to_string(row.playlist_length) +
                 " max-files=" + std::to_string(row.max_files));
    std::vector<uint64_t> files = segment_files(cams[i]);
    std::vector<std::string> listed = playlist_segments(cams[i] + "/playlist.m3u8");
    EXPECT_GE(listed.size(), row.listed_min);
    EXPECT_LE(listed.size(), row.listed_max);
    if (row.kept == 0) {
      EXPECT_EQ(files.front(), 0u); // nothing deleted
      EXPECT_EQ(files.size(), files.back() + 1);
    } else {
      // The one being written, and one closed in the last 200 ms, besides.
      EXPECT_GE(files.size(), row.kept);
      EXPECT_LE(files.size(), row.kept + 2);
    }
    for (const std::string &name : listed)
      EXPECT_TRUE(file_exists(cams[i] + "/" + name)) << name;
    std::vector<std::string> recorded = hour_listed(cams[i]);
    EXPECT_GE(recorded.size(), row.kept == 0 ? files.size() - 2 : row.kept - 1);
    for (const std::string &name : recorded)
      EXPECT_TRUE(file_exists(cams[i] + "/" + name)) << name;
    std::string err = services[i].err();
    if (row.raised != nullptr)
      EXPECT_EQ(count_substr(err, row.raised), 1) << err;
    else
      EXPECT_EQ(err.find("raised to"), std::string::npos) << err;
    if (row.unset != nullptr)
      EXPECT_EQ(count_substr(err, row.unset), 1) << err;
    else
      EXPECT_EQ(err.find("max-files not set"), std::string::npos) << err;
  }
  for (child_t &s : services) {
    s.signal(SIGINT);
    EXPECT_TRUE(s.wait_exit(10));
  }
}

// Seconds of media an hourly playlist lists (its EXTINF), its breaks, and
// its first and last dates.
struct hour_summary_t {
  double seconds = 0;
  int breaks = 0;
  std::vector<std::string> dates;
};

hour_summary_t summarize(const std::string &text) {
  hour_summary_t summary;
  g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    std::string line = *l;
    if (line.rfind("#EXTINF:", 0) == 0)
      summary.seconds += g_ascii_strtod(line.c_str() + 8, nullptr);
    else if (line == "#EXT-X-DISCONTINUITY")
      summary.breaks++;
    else if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0)
      summary.dates.push_back(line.substr(25));
  }
  return summary;
}

// Video frames ffprobe decodes from a file or playlist; -1 when it fails.
long decoded_frames(const std::string &path) {
  std::string output;
  int code = run_command({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                         &output, 60);
  if (code != 0)
    return -1;
  return std::atol(output.c_str());
}

// The decoding times (90 kHz) of the video packets of a file, in file
// order, and its duration as ffprobe reads it (s).
std::vector<long long> video_dts(const std::string &path, double *duration) {
  std::vector<long long> times;
  std::string output;
  if (run_command({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "packet=dts:format=duration", "-of", "csv=p=0", path},
                  &output, 60) != 0)
    return times;
  g_auto(GStrv) lines = g_strsplit(output.c_str(), "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    std::string line = g_strstrip(*l);
    if (line.empty() || line == "N/A")
      continue;
    if (line.find('.') != std::string::npos)
      *duration = g_ascii_strtod(line.c_str(), nullptr);
    else
      times.push_back(std::atoll(line.c_str()));
  }
  return times;
}

// A camera that breaks off and a service that restarts: the hour's playlist
// lists every segment kept, with a break at each new session, and once the
// hour is over (closed here as the service would at the next hour) ffprobe
// plays it end to end, as long as its segments say. A clip across the
// breaks is one transport stream that decodes, its timestamps increasing
// throughout (the breaks as gaps); a span not kept is refused with the
// reason.
TEST_F(RecordingTest, HourlyPlaylistsAndClipsAcrossBreaksAndARestart) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nmax-files=0\nplaylist-length=3\n", "[cam]\nurl=" + url + "\n");
  start();
  auto closed = [&] { return segment_files(camdir("cam")).size(); };
  ASSERT_TRUE(wait_for([&] { return closed() >= 4; }, 20)) << log();
  // The camera goes away and comes back on its port.
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 5));
  size_t before = closed();
  child_t back;
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(url)));
  ASSERT_TRUE(wait_for([&] { return closed() >= before + 3; }, 30)) << log();
  // The service restarts.
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  before = closed();
  start();
  ASSERT_TRUE(wait_for([&] { return closed() >= before + 3; }, 30)) << log();
  service.signal(SIGINT);
  ASSERT_TRUE(service.wait_exit(10));
  EXPECT_EQ(service.exit_code(), 0) << log();

  // The hours recorded (one, or two when the test ran across an hour).
  std::string path = camdir("cam");
  int fd = open_directory_at(AT_FDCWD, path);
  ASSERT_GE(fd, 0);
  recording_t rec;
  playlist_t live;
  std::string text;
  ASSERT_TRUE(read_file_at(fd, "playlist.m3u8", &text));
  ASSERT_TRUE(playlist_parse(text, &live, nullptr));
  gint64 later = g_get_real_time() + gint64{2} * 3600 * G_USEC_PER_SEC;
  EXPECT_TRUE(recording_open(&rec, fd, path, live, 1, later, true).empty());
  close(fd);
  ASSERT_FALSE(rec.index.empty());
  std::vector<uint64_t> files = segment_files(path);
  EXPECT_EQ(rec.index.size(), files.size()) << "every segment file kept is indexed";
  gint64 first_hour = hour_of(rec.index.front().start_us);
  gint64 last_hour = hour_of(rec.index.back().start_us);
  ASSERT_LE(last_hour - first_hour, 1);
  int breaks = 0;
  size_t listed = 0;
  std::string first_date;
  std::string last_date;
  for (gint64 hour = first_hour; hour <= last_hour; hour++) {
    std::string playlist = path + "/" + hour_playlist_name(hour);
    std::string hour_text = read_file(playlist);
    std::string trace = playlist + ":\n";
    trace += hour_text;
    SCOPED_TRACE(trace);
    EXPECT_NE(hour_text.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos);
    EXPECT_NE(hour_text.find("#EXT-X-ENDLIST\n"), std::string::npos);
    for (const std::string &uri : playlist_segments(playlist)) {
      EXPECT_EQ(uri.rfind("../../segment", 0), 0u) << uri;
      EXPECT_TRUE(file_exists(path + "/" + uri.substr(6))) << uri;
      listed++;
    }
    hour_summary_t summary = summarize(hour_text);
    breaks += summary.breaks;
    if (first_date.empty())
      first_date = summary.dates.front();
    last_date = summary.dates.back();
    // 25 frames a second: what ffprobe decodes is what the playlist says.
    long frames = decoded_frames(playlist);
    EXPECT_NEAR(static_cast<double>(frames), summary.seconds * 25, summary.seconds * 25 * 0.05 + 3);
  }
  EXPECT_EQ(listed, files.size());
  // The first session's start, the camera's return, the service's restart.
  EXPECT_GE(breaks, 3);

  // A clip from the middle of the first segment to the start of the last:
  // all but the last segment, across both breaks.
  gint64 from =
      rec.index.front().start_us + static_cast<gint64>(rec.index.front().duration * G_USEC_PER_SEC / 2);
  gint64 to = rec.index.back().start_us;
  double seconds = 0;
  for (size_t i = 0; i + 1 < rec.index.size(); i++)
    seconds += rec.index[i].duration;
  auto iso = [](gint64 us) {
    g_autoptr(GDateTime) t = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
    g_autofree gchar *s = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
    g_autofree gchar *fraction = g_strdup_printf(".%06" G_GINT64_FORMAT "Z", us % G_USEC_PER_SEC);
    return std::string(s) + fraction;
  };
  std::string out = dir + "/clip.ts";
  std::string output;
  ASSERT_EQ(run_command({VIDSTOW, "clip", "-f", conf, "cam", iso(from), iso(to), out}, &output), 0) << output;
  long frames = decoded_frames(out);
  EXPECT_NEAR(static_cast<double>(frames), seconds * 25, seconds * 25 * 0.05 + 3);
  double clip_seconds = 0;
  std::vector<long long> dts = video_dts(out, &clip_seconds);
  ASSERT_FALSE(dts.empty());
  for (size_t i = 1; i < dts.size(); i++)
    ASSERT_GT(dts[i], dts[i - 1]) << "video packet " << i << " of " << dts.size();
  // The media and the breaks between: no less than the media, no more than
  // the span.
  EXPECT_GE(clip_seconds, seconds - 1) << clip_seconds;
  EXPECT_LE(clip_seconds, static_cast<double>(to - from) / G_USEC_PER_SEC + 3) << clip_seconds;

  // Spans not kept.
  std::string early = iso(rec.index.front().start_us - gint64{3600} * G_USEC_PER_SEC);
  EXPECT_EQ(run_command({VIDSTOW, "clip", "-f", conf, "cam", early, iso(to), dir + "/no.ts"}, &output), 1);
  EXPECT_NE(output.find("the span begins before the oldest segment kept"), std::string::npos) << output;
  EXPECT_FALSE(file_exists(dir + "/no.ts"));
  std::string late = iso(rec.index.back().start_us + gint64{3600} * G_USEC_PER_SEC);
  EXPECT_EQ(run_command({VIDSTOW, "clip", "-f", conf, "cam", iso(from), late, dir + "/no.ts"}, &output), 1);
  EXPECT_NE(output.find("the span ends after the newest segment kept"), std::string::npos) << output;

  // The camera directory moved to another disk, with the operator's link in
  // its place: the same clip.
  std::string disk = dir + "/disk2";
  ASSERT_EQ(rename(camdir("cam").c_str(), disk.c_str()), 0);
  ASSERT_EQ(symlink(disk.c_str(), camdir("cam").c_str()), 0);
  std::string linked = dir + "/linked.ts";
  ASSERT_EQ(run_command({VIDSTOW, "clip", "-f", conf, "cam", iso(from), iso(to), linked}, &output), 0)
      << output;
  EXPECT_TRUE(read_file(linked) == read_file(out));
}

// A link planted at rec/ is never followed: nothing is written where it
// points, the failure is said once, and the live playlist goes on.
TEST_F(RecordingTest, APlantedLinkForTheHourlyPlaylistsIsNotFollowed) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(g_mkdir(camdir("cam").c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (camdir("cam") + "/rec").c_str()), 0);
  configure("target-duration=1\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_for([&] { return segment_files(camdir("cam")).size() >= 5; }, 20)) << log();
  std::string output;
  run_command({"/usr/bin/find", elsewhere, "-mindepth", "1"}, &output);
  EXPECT_EQ(output, "") << "written through the link";
  EXPECT_EQ(count_substr(log(), "/rec/"), 1) << log();
  EXPECT_GE(playlist_segments(camdir("cam") + "/playlist.m3u8").size(), 3u);
  service.signal(SIGINT);
  EXPECT_TRUE(service.wait_exit(10));
}

// Free bytes of the filesystem of path, as an unprivileged writer has them.
uint64_t free_bytes(const std::string &path) {
  struct statvfs st {};
  return statvfs(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

// A small filesystem of its own at path (8 MiB of tmpfs: root only), let
// go of at the end of the scope.
struct small_filesystem_t {
  std::string path;
  bool mounted = false;
  int err = 0; // why it could not be mounted
  explicit small_filesystem_t(std::string at) : path(std::move(at)) {
    mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") == 0;
    err = mounted ? 0 : errno;
  }
  small_filesystem_t(const small_filesystem_t &) = delete;
  small_filesystem_t &operator=(const small_filesystem_t &) = delete;
  ~small_filesystem_t() {
    if (mounted)
      umount2(path.c_str(), MNT_DETACH);
  }
};

// Below min-free on a small filesystem of its own (a tmpfs: root only), the
// oldest segments of all three cameras go, across cameras, the free space
// comes back within a pass, every camera keeps its window, and nothing any
// playlist lists is missing.
TEST_F(RecordingTest, MinFreeDeletesAcrossCamerasOnASmallFilesystem) {
  small_filesystem_t small(base);
  if (!small.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << g_strerror(small.err)
                 << "); needs root or CAP_SYS_ADMIN";
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--bitrate", "400"});
  ASSERT_FALSE(url.empty()) << cam.err();
  const uint64_t min_free = uint64_t{4} << 20;
  std::string cameras;
  for (const char *name : {"cam0", "cam1", "cam2"})
    cameras += std::string("[") + name + "]\nurl=" + url + "\n";
  configure("target-duration=1\nplaylist-length=1\nmin-free=4M\n", cameras);
  start();
  // Each camera past its window and grace (9 segments with playlist-length=1).
  for (const char *name : {"cam0", "cam1", "cam2"})
    ASSERT_TRUE(wait_for([&] { return segment_files(camdir(name)).size() >= 12; }, 30)) << log();
  ASSERT_GT(free_bytes(base), min_free) << "nothing to delete for space yet";
  EXPECT_EQ(log().find("below min-free"), std::string::npos) << log();
  // A filler takes all but 300 KiB below min-free.
  uint64_t fill = free_bytes(base) - min_free + (300 << 10);
  write_file(base + "/filler", std::string(fill, 'x'));
  ASSERT_TRUE(
      wait_for([&] { return log().find("below min-free 4 MiB: deleted the") != std::string::npos; }, 5))
      << log();
  EXPECT_TRUE(wait_for([&] { return free_bytes(base) >= min_free; }, 1)) << free_bytes(base);
  std::string line = log().substr(log().find("below min-free 4 MiB"));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find("of cameras cam0, cam1"), std::string::npos) << line;
  for (const char *name : {"cam0", "cam1", "cam2"}) {
    SCOPED_TRACE(name);
    std::vector<uint64_t> files = segment_files(camdir(name));
    EXPECT_GE(files.size(), 9u);
    for (const std::string &listed : playlist_segments(camdir(name) + "/playlist.m3u8"))
      EXPECT_TRUE(file_exists(camdir(name) + "/" + listed)) << listed;
    for (const std::string &listed : hour_listed(camdir(name)))
      EXPECT_TRUE(file_exists(camdir(name) + "/" + listed)) << listed;
  }
  service.signal(SIGINT);
  EXPECT_TRUE(service.wait_exit(10));
}

// A segment that leaves the live playlist stays on disk for its own
// duration plus that of the last playlist that listed it, in seconds,
// whatever the number of files that means: here a 3 s segment raised the
// target duration for the playlist's life, so that the window of 1 s
// segments lists nine or more of them, more than the files a plain relay
// keeps by count.
TEST_F(RecordingTest, ASegmentLeavingThePlaylistStaysForItsGraceInSeconds) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--gop", "3"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=1\n", "[cam]\nurl=" + url + "\n");
  start();
  std::string playlist = camdir("cam") + "/playlist.m3u8";
  ASSERT_TRUE(wait_for(
      [&] { return read_file(playlist).find("#EXT-X-TARGETDURATION:3\n") != std::string::npos; }, 30))
      << log();
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  child_t back;
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(url), {"--gop", "0.5"}));

  struct seen_t {
    double own = 0;      // its EXTINF
    double playlist = 0; // of the last text listing it
    gint64 out = -1;     // monotonic µs: first seen left out
    gint64 gone = -1;    // its file first seen gone
  };
  std::map<std::string, seen_t> seen;
  std::vector<std::string> listed;
  double listed_seconds = 0;
  std::vector<std::string> missing;
  size_t gone = 0;
  wait_for(
      [&] {
        gint64 now = g_get_monotonic_time();
        std::string text = read_file(playlist);
        std::vector<std::string> uris;
        double seconds = 0;
        double extinf = 0;
        g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
        for (gchar **l = lines; *l != nullptr; l++) {
          std::string line = *l;
          if (line.rfind("#EXTINF:", 0) == 0) {
            extinf = g_ascii_strtod(line.c_str() + 8, nullptr);
          } else if (!line.empty() && line[0] != '#') {
            uris.push_back(line);
            seen[line].own = extinf;
            seconds += extinf;
            if (!file_exists(camdir("cam") + "/" + line))
              missing.push_back(line);
          }
        }
        if (!uris.empty() && uris != listed) {
          for (const std::string &uri : listed) {
            if (std::find(uris.begin(), uris.end(), uri) == uris.end() && seen[uri].out < 0) {
              seen[uri].out = now;
              seen[uri].playlist = listed_seconds;
            }
          }
          listed = uris;
          listed_seconds = seconds;
        }
        for (auto &[uri, s] : seen) {
          if (s.out >= 0 && s.gone < 0 && !file_exists(camdir("cam") + "/" + uri)) {
            s.gone = now;
            gone++;
          }
        }
        return gone >= 6;
      },
      90);
  EXPECT_GE(gone, 6u) << log();
  EXPECT_TRUE(missing.empty()) << missing.front() << " listed but missing";
  for (const auto &[uri, s] : seen) {
    if (s.gone < 0)
      continue;
    double kept = static_cast<double>(s.gone - s.out) / G_USEC_PER_SEC;
    // The observer sees a new playlist up to a look (50 ms) late.
    EXPECT_GE(kept, s.own + s.playlist - 0.2)
        << uri << ": " << s.own << " s, its last playlist " << s.playlist << " s";
  }
}

// Another program that goes on filling the filesystem (a tmpfs: root only):
// pass after pass deletes for space, the line that tells is said once while
// it goes on, and nothing any playlist lists is missing.
TEST_F(RecordingTest, MinFreeAgainstAFillingProgramIsSaidOnce) {
  small_filesystem_t small(base);
  if (!small.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << g_strerror(small.err)
                 << "); needs root or CAP_SYS_ADMIN";
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--bitrate", "800"});
  ASSERT_FALSE(url.empty()) << cam.err();
  const uint64_t min_free = uint64_t{4} << 20;
  configure("target-duration=1\nplaylist-length=1\nmin-free=4M\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_for([&] { return segment_files(camdir("cam")).size() >= 30; }, 60)) << log();
  uint64_t first = segment_files(camdir("cam")).front();
  // Down to min-free, then 64 KiB more every 100 ms for 2 s.
  uint64_t fill = free_bytes(base) - min_free;
  int filler = open((base + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(filler, 0);
  std::string block(fill, 'x');
  ASSERT_EQ(write(filler, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  block.assign(64 << 10, 'x');
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(write(filler, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    g_usleep(100000); // the other program's pace
  }
  close(filler);
  EXPECT_TRUE(wait_for([&] { return free_bytes(base) >= min_free; }, 2)) << free_bytes(base);
  // Many passes deleted: more segments than one pass would.
  EXPECT_GT(segment_files(camdir("cam")).front(), first + 8);
  EXPECT_EQ(count_substr(log(), "below min-free 4 MiB: deleted the"), 1) << log();
  for (const std::string &listed : playlist_segments(camdir("cam") + "/playlist.m3u8"))
    EXPECT_TRUE(file_exists(camdir("cam") + "/" + listed)) << listed;
  for (const std::string &listed : hour_listed(camdir("cam")))
    EXPECT_TRUE(file_exists(camdir("cam") + "/" + listed)) << listed;
  service.signal(SIGINT);
  EXPECT_TRUE(service.wait_exit(10));
}

// Creates segment files 0 to count-1 in a directory, empty, last written
// one a second from a real time (s since the epoch).
void stale_segments(const std::string &path, uint64_t count, time_t from) {
  int dirfd = open_directory_at(AT_FDCWD, path);
  ASSERT_GE(dirfd, 0);
  for (uint64_t n = 0; n < count; n++) {
    time_t when = from + static_cast<time_t>(n);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    int fd = openat(dirfd, segment_name(n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    futimens(fd, times);
    close(fd);
  }
  close(dirfd);
}

// A reload while a long deletion pass runs (100,000 segments past keep-for)
// is done at once: the pass goes on afterwards in its bounded steps, and
// ends with the window and its grace.
TEST_F(RecordingTest, AReloadDuringALongDeletionPassLeavesItToItsSteps) {
  refused_port_t port;
  ASSERT_GT(port.port, 0);
  const uint64_t count = 100000;
  ASSERT_EQ(g_mkdir(camdir("cam").c_str(), 0755), 0);
  stale_segments(camdir("cam"), count, time(nullptr) - 3 * 24 * 3600);
  configure("keep-for=1h\n", "[cam]\nurl=rtsp://127.0.0.1:" + std::to_string(port.port) + "/x\n");
  start();
  ASSERT_TRUE(wait_for([&] { return segment_files(camdir("cam")).size() < count; }, 60)) << log();
  service.signal(SIGHUP);
  ASSERT_TRUE(wait_for([&] { return log().find("reload: ") != std::string::npos; }, 30)) << log();
  size_t left = segment_files(camdir("cam")).size();
  EXPECT_GT(left, 1000u) << "the pass was finished before the reload";
  EXPECT_TRUE(wait_for([&] { return segment_files(camdir("cam")).size() == 11; }, 120))
      << segment_files(camdir("cam")).size();
  service.signal(SIGINT);
  EXPECT_TRUE(service.wait_exit(10));
}

// The program dates of a playlist's segments, by segment name, with whether
// a discontinuity comes before each.
struct dated_t {
  std::string name;
  gint64 date = -1;
  bool marked = false;
};

std::vector<dated_t> dated_segments(const std::string &path) {
  std::vector<dated_t> out;
  dated_t next;
  g_auto(GStrv) lines = g_strsplit(read_file(path).c_str(), "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    std::string line = *l;
    if (line == "#EXT-X-DISCONTINUITY") {
      next.marked = true;
    } else if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) {
      g_autoptr(GDateTime) t = g_date_time_new_from_iso8601(line.c_str() + 25, nullptr);
      if (t != nullptr)
        next.date = g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t);
    } else if (!line.empty() && line[0] != '#') {
      next.name = line.substr(line.rfind('/') + 1);
      out.push_back(next);
      next = dated_t{};
    }
  }
  return out;
}

// The system clock a day behind at start, then set right (as NTP does on a
// box without a clock of its own), and then back by an hour: the segments'
// dates follow it from the next segment on, marked with a discontinuity;
// the jump is said once each; keep-for=1h takes none of the segments
// recorded meanwhile, whatever their dates. The service runs under
// libfaketime, whose offset a file gives (read again every second); the
// monotonic clock is left alone.
TEST_F(RecordingTest, AClockSetWhileRunningDatesTheNextSegmentsByIt) {
  const char *faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!file_exists(faketime))
    GTEST_SKIP() << "libfaketime is not installed (apt-get install libfaketime)";
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {});
  ASSERT_FALSE(url.empty()) << cam.err();
  std::string offset = dir + "/offset";
  write_file(offset, "-1d\n");
  configure("target-duration=1\nplaylist-length=3\nkeep-for=1h\n", "[cam]\nurl=" + url + "\n");
  // Under AddressSanitizer the preloaded library comes before its runtime,
  // which it otherwise refuses.
  std::string asan = g_getenv("ASAN_OPTIONS") != nullptr ? g_getenv("ASAN_OPTIONS") : "";
  spawn(service, {VIDSTOW, "-d", "-f", conf}, dir, "vidstow",
        {{"LD_PRELOAD", faketime},
         {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"},
         {"FAKETIME_TIMESTAMP_FILE", offset},
         {"FAKETIME_CACHE_DURATION", "1"},
         {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  const std::string live = camdir("cam") + "/playlist.m3u8";
  const gint64 DAY = gint64{24} * 3600 * G_USEC_PER_SEC;
  const gint64 HOUR = gint64{3600} * G_USEC_PER_SEC;
  // Whether the newest segment is dated off the real time by about shift.
  auto newest_off_by = [&](gint64 shift) {
    std::vector<dated_t> listed = dated_segments(live);
    return !listed.empty() &&
           std::llabs(listed.back().date - (g_get_real_time() + shift)) < 30 * G_USEC_PER_SEC;
  };
  ASSERT_TRUE(wait_for([&] { return dated_segments(live).size() >= 3 && newest_off_by(-DAY); }, 30)) << log();
  std::vector<dated_t> before = dated_segments(live);

  const struct {
    const char *offset;
    gint64 shift;
    const char *said;
  } steps[] = {{"+0\n", 0, "the system clock jumped by +86"},
               {"-1h\n", -HOUR, "the system clock jumped by -3"}};
  for (const auto &step : steps) {
    SCOPED_TRACE(step.offset);
    size_t listed_before = dated_segments(live).size();
    write_file(offset, step.offset);
    ASSERT_TRUE(wait_for([&] { return newest_off_by(step.shift); }, 30)) << read_file(live) << log();
    std::vector<dated_t> listed = dated_segments(live);
    // The first dated anew is marked; it follows the last dated before.
    size_t first = 0;
    while (first < listed.size() &&
           std::llabs(listed[first].date - (g_get_real_time() + step.shift)) > 120 * G_USEC_PER_SEC)
      first++;
    ASSERT_LT(first, listed.size());
    ASSERT_GT(first, 0u) << read_file(live);
    EXPECT_TRUE(listed[first].marked) << read_file(live);
    EXPECT_GE(listed.size(), listed_before);
    EXPECT_EQ(count_substr(log(), step.said), 1) << log();
  }
  // Set right, the segments were filed under today's hours, not yesterday's.
  gint64 now = g_get_real_time();
  EXPECT_TRUE(wait_for(
      [&] {
        return file_exists(camdir("cam") + "/" + hour_playlist_name(hour_of(now))) ||
               file_exists(camdir("cam") + "/" + hour_playlist_name(hour_of(now) - 1));
      },
      5))
      << log();
  // keep-for=1h took nothing, once they left the window and its grace
  // too: every segment recorded is still there.
  uint64_t last = 0;
  ASSERT_TRUE(parse_segment_name(before.back().name, &last));
  ASSERT_TRUE(wait_for([&] { return segment_files(camdir("cam")).back() > last + 12; }, 30)) << log();
  for (const dated_t &s : before)
    EXPECT_TRUE(file_exists(camdir("cam") + "/" + s.name)) << s.name << "\n" << log();
  service.signal(SIGINT);
  EXPECT_TRUE(service.wait_exit(10));
}

} // namespace
