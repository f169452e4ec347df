// What a camera keeps on disk against what its live playlist lists, with
// the real service and test camera.
#include <dirent.h>

#include <algorithm>

#include "e2e.h"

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
// (max-files=0: every file). Nothing listed anywhere is missing.
TEST_F(RecordingTest, TheWindowAndTheFilesKeptAreApart) {
  struct row_t {
    int playlist_length;
    int max_files;
    size_t listed_min, listed_max; // segments the live playlist lists
    size_t kept;                   // segment files kept (0: all)
    const char *raised;            // said at start, or null
  };
  const std::vector<row_t> rows = {
      {1, 2, 3, 4, 9, "max-files=2 raised to 9"},
      {3, 10, 3, 4, 10, nullptr},
      {6, 0, 6, 6, 0, nullptr},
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
    write_file(c, "[generic]\nbasedir=" + b +
                      "\ntarget-duration=1\nplaylist-length=" + std::to_string(rows[i].playlist_length) +
                      "\nmax-files=" + std::to_string(rows[i].max_files) + "\n[cam]\nurl=" + url + "\n");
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
  }
  for (child_t &s : services) {
    s.signal(SIGINT);
    EXPECT_TRUE(s.wait_exit(10));
  }
}

} // namespace
