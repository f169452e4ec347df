// Replacing a file through a directory descriptor: links planted in the
// directory are never followed, and the umask decides the mode.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileio/fileio.h"

namespace {

struct FileioTest : ::testing::Test {
  std::string dir;     // the directory written into
  std::string outside; // a file a planted link points to
  int dirfd = -1;
  const std::string precious = "precious, never to be written\n";

  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-fileio-XXXXXX", nullptr);
    ASSERT_NE(d, nullptr);
    dir = std::string(d) + "/dir";
    ASSERT_EQ(g_mkdir(dir.c_str(), 0755), 0);
    outside = std::string(d) + "/outside";
    ASSERT_TRUE(g_file_set_contents(outside.c_str(), precious.c_str(), -1, nullptr));
    dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
  }
  void TearDown() override {
    close(dirfd);
    g_autofree gchar *parent = g_path_get_dirname(dir.c_str());
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", parent);
    ASSERT_EQ(system(cmd), 0);
  }
  std::string read(const std::string &path) const {
    g_autofree gchar *text = nullptr;
    g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
    return text != nullptr ? text : "";
  }
  void plant(const std::string &name) const {
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/" + name).c_str()), 0) << name;
  }
  // Every entry of the directory but name is one of the planted links.
  void expect_only(const std::string &name) const {
    g_autoptr(GDir) listing = g_dir_open(dir.c_str(), 0, nullptr);
    while (const gchar *entry = g_dir_read_name(listing)) {
      if (entry == name)
        continue;
      EXPECT_TRUE(g_file_test((dir + "/" + entry).c_str(), G_FILE_TEST_IS_SYMLINK))
          << "left behind: " << entry;
    }
  }
};

// The temporary name the writer draws first is taken by a link (the random
// generator replayed from the same seed): the link is passed over, its
// target stays as it was, and the file is written under another name.
TEST_F(FileioTest, ALinkAtTheTemporaryNameIsNotFollowed) {
  for (const char *name : {"state", "playlist.m3u8"}) {
    g_random_set_seed(1234);
    std::string first = temporary_name_for(name);
    std::string second = temporary_name_for(name);
    EXPECT_NE(first, second);
    EXPECT_TRUE(is_temporary_name(first)) << first;
    plant(first);
    plant(std::string(".") + name + ".tmp"); // the fixed name of older versions
    g_random_set_seed(1234);
    std::string why;
    ASSERT_TRUE(write_file_at(dirfd, name, "CONNECTED\n", &why)) << why;
    EXPECT_EQ(read(dir + "/" + name), "CONNECTED\n");
    EXPECT_EQ(read(outside), precious);
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/" + first).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// A link at the name itself is replaced, its target left alone.
TEST_F(FileioTest, ALinkAtTheNameIsReplacedNotFollowed) {
  plant("state");
  ASSERT_TRUE(write_file_at(dirfd, "state", "DICONNECTED\n", nullptr));
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read(dir + "/state"), "DICONNECTED\n");
  EXPECT_EQ(read(outside), precious);
  expect_only("state");
}

// The file gets 0666 less the umask, whatever the umask.
TEST_F(FileioTest, TheUmaskDecidesTheMode) {
  const mode_t cases[][2] = {{002, 0664}, {022, 0644}, {027, 0640}, {077, 0600}};
  for (const auto &c : cases) {
    mode_t before = umask(c[0]);
    bool ok = write_file_at(dirfd, "playlist.m3u8", "#EXTM3U\n", nullptr);
    umask(before);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/playlist.m3u8").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c[1]) << std::oct << "umask " << c[0];
  }
}

// A path whose directory is reached through a link (the operator's choice):
// written there, with a random temporary name beside it.
TEST_F(FileioTest, APathIsWrittenInItsDirectory) {
  g_autofree gchar *parent = g_path_get_dirname(dir.c_str());
  std::string via = std::string(parent) + "/via";
  ASSERT_EQ(symlink(dir.c_str(), via.c_str()), 0);
  plant(".metrics.prom.tmp");
  std::string why;
  ASSERT_TRUE(write_file_atomically(via + "/metrics.prom", "up 1\n", &why)) << why;
  EXPECT_EQ(read(dir + "/metrics.prom"), "up 1\n");
  EXPECT_EQ(read(outside), precious);
  expect_only("metrics.prom");
  EXPECT_FALSE(write_file_atomically(dir + "/missing/metrics.prom", "up 1\n", &why));
  EXPECT_EQ(why, "No such file or directory");
}

TEST_F(FileioTest, ReadingAndOpeningRefuseLinks) {
  plant("playlist.m3u8");
  std::string text = "unchanged";
  EXPECT_FALSE(read_file_at(dirfd, "playlist.m3u8", &text));
  ASSERT_TRUE(write_file_at(dirfd, "playlist.m3u8", "#EXTM3U\n", nullptr));
  EXPECT_TRUE(read_file_at(dirfd, "playlist.m3u8", &text));
  EXPECT_EQ(text, "#EXTM3U\n");

  g_autofree gchar *parent = g_path_get_dirname(dir.c_str());
  ASSERT_EQ(symlink(parent, (dir + "/up").c_str()), 0);
  errno = 0;
  EXPECT_EQ(open_directory_at(dirfd, "up"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(open_directory_at(dirfd, "playlist.m3u8"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  ASSERT_EQ(g_mkdir((dir + "/sub").c_str(), 0755), 0);
  int fd = open_directory_at(dirfd, "sub");
  EXPECT_GE(fd, 0);
  close(fd);
}

} // namespace
