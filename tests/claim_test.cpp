// The claim an instance writes for a camera of its own shard that another
// instance holds: what counts as a live claim, and the file never reached
// through a link.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "camera/camera.h"
#include "camera/directory.h"
#include "shard/shard.h"

namespace {

// The first name "camN" that falls to the given shard of 3.
std::string name_of_shard(int32_t shard) {
  for (int n = 0;; n++) {
    std::string name = "cam" + std::to_string(n);
    if (shard_preferred(name, 3) == shard)
      return name;
  }
}

TEST(ClaimTest, OnlyAChangingClaimOfTheCamerasOwnShardIsLive) {
  camera_t camera;
  camera.conf.name = name_of_shard(1);
  const std::string claim = camera_claim_text({1, 3});
  EXPECT_EQ(claim.rfind("shard 1/3 host ", 0), 0u) << claim;

  // Seen for the first time: live.
  EXPECT_TRUE(camera_claim_live(&camera, claim));
  EXPECT_TRUE(camera_claim_live(&camera, claim));
  // The same text for 15 s: left by an instance that has stopped.
  camera.claim_changed -= gint64{15} * G_USEC_PER_SEC;
  EXPECT_FALSE(camera_claim_live(&camera, claim));
  // Written again (a new beat): live again.
  g_usleep(2);
  const std::string again = camera_claim_text({1, 3});
  ASSERT_NE(again, claim);
  EXPECT_TRUE(camera_claim_live(&camera, again));

  // Anything but the camera's own shard claims nothing.
  const std::string others[] = {
      "",
      camera_claim_text({0, 3}),
      camera_claim_text({2, 3}),
      "shard 1/2 host h pid 1 beat 1\n", // another count: its shard 1 may not be the camera's
      "shard x/3 host h pid 1 beat 2\n",
      "garbage\n",
  };
  for (const std::string &text : others) {
    if (text.rfind("shard 1/2 ", 0) == 0 && shard_preferred(camera.conf.name, 2) == 1)
      continue;
    EXPECT_FALSE(camera_claim_live(&camera, text)) << text;
  }
}

struct ClaimFileTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-claim-XXXXXX", nullptr);
    dir = d;
  }
  void TearDown() override {
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }
};

TEST_F(ClaimFileTest, WrittenReadAndNeverThroughALink) {
  std::string cam = dir + "/cam";
  ASSERT_EQ(g_mkdir(cam.c_str(), 0755), 0);
  camera_dir_t none;
  EXPECT_EQ(dir_read_claim(&none, cam), "");
  std::string why;
  ASSERT_TRUE(dir_write_claim(cam, "shard 0/2 x\n", &why)) << why;
  EXPECT_EQ(dir_read_claim(&none, cam), "shard 0/2 x\n");

  // A claim planted as a link is not read, and writing replaces the link,
  // leaving its target alone.
  std::string target = dir + "/target";
  ASSERT_TRUE(g_file_set_contents(target.c_str(), "shard 0/2 planted\n", -1, nullptr));
  ASSERT_EQ(g_unlink((cam + "/.claim").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (cam + "/.claim").c_str()), 0);
  EXPECT_EQ(dir_read_claim(&none, cam), "");
  ASSERT_TRUE(dir_write_claim(cam, "shard 0/2 y\n", &why)) << why;
  g_autofree gchar *kept = nullptr;
  ASSERT_TRUE(g_file_get_contents(target.c_str(), &kept, nullptr, nullptr));
  EXPECT_STREQ(kept, "shard 0/2 planted\n");
  EXPECT_EQ(dir_read_claim(&none, cam), "shard 0/2 y\n");

  // A camera directory that is a link anyone may have planted (in a
  // directory every user may write) is not written into.
  std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/linked").c_str()), 0);
  EXPECT_FALSE(dir_write_claim(dir + "/linked", "shard 0/2 z\n", &why));
  EXPECT_NE(why.find("cannot open " + dir + "/linked"), std::string::npos) << why;
  EXPECT_FALSE(g_file_test((elsewhere + "/.claim").c_str(), G_FILE_TEST_EXISTS));
}

// A look at a directory never takes its lock for longer than the look, and
// sees a lock another holds.
TEST_F(ClaimFileTest, APeekLetsGoOfTheLockAndSeesAHolder) {
  std::string cam = dir + "/cam";
  EXPECT_EQ(dir_peek(cam), dir_status_t::unlocked); // not made yet
  ASSERT_EQ(g_mkdir(cam.c_str(), 0755), 0);
  EXPECT_EQ(dir_peek(cam), dir_status_t::unlocked); // no lock file yet
  camera_dir_t held;
  held.name = "cam";
  ASSERT_EQ(dir_take(&held, cam), dir_status_t::ready);
  EXPECT_EQ(dir_peek(cam), dir_status_t::held);
  dir_close(&held);
  EXPECT_EQ(dir_peek(cam), dir_status_t::unlocked);
  // The peek wrote nothing into the lock file, and left it free.
  g_autofree gchar *pid = nullptr;
  ASSERT_TRUE(g_file_get_contents((cam + "/.lock").c_str(), &pid, nullptr, nullptr));
  EXPECT_EQ(std::string(pid), std::to_string(getpid()) + "\n");
  camera_dir_t again;
  again.name = "cam";
  EXPECT_EQ(dir_take(&again, cam), dir_status_t::ready);
  dir_close(&again);
}

// A camera whose directory could not be taken writes its state there only
// while no other process holds the directory's lock: the state file is the
// holder's to write.
TEST_F(ClaimFileTest, AStateIsWrittenOnlyIntoADirectoryNoOneElseHolds) {
  std::string cam = dir + "/cam";
  camera_dir_t holder;
  holder.name = "cam";
  ASSERT_EQ(dir_take(&holder, cam), dir_status_t::ready);
  dir_write_state(&holder, cam, "CONNECTED");
  camera_dir_t outside;
  outside.name = "cam";
  dir_write_state(&outside, cam, "DICONNECTED");
  g_autofree gchar *word = nullptr;
  ASSERT_TRUE(g_file_get_contents((cam + "/state").c_str(), &word, nullptr, nullptr));
  EXPECT_STREQ(word, "CONNECTED\n");
  dir_close(&holder);
  dir_write_state(&outside, cam, "DICONNECTED");
  g_free(word);
  word = nullptr;
  ASSERT_TRUE(g_file_get_contents((cam + "/state").c_str(), &word, nullptr, nullptr));
  EXPECT_STREQ(word, "DICONNECTED\n");
  // The look let go of the lock at once.
  EXPECT_EQ(dir_take(&holder, cam), dir_status_t::ready);
  dir_close(&holder);
}

// A camera directory that passes to another instance and back (taken over,
// given back, taken over again): the playlist goes on from what the other
// wrote meanwhile, never from what this instance knew before; one removed
// and made again goes on from what it knew.
TEST_F(ClaimFileTest, ADirectoryTakenAgainGoesOnFromItsLastWriter) {
  const std::string cam = dir + "/cam";
  // Segments first..last written into the directory held and listed.
  auto write_segments = [&](camera_dir_t *held, uint64_t first, uint64_t last) {
    for (uint64_t n = first; n <= last; n++) {
      ASSERT_TRUE(g_file_set_contents((cam + "/" + segment_name(n)).c_str(), "x", 1, nullptr));
      store_add(&held->store, n, 1.0, -1, n == first);
      held->store.next_file = n + 1;
      ASSERT_TRUE(store_write(&held->store, nullptr, 0));
    }
  };
  camera_dir_t one;
  one.name = "cam";
  ASSERT_EQ(dir_take(&one, cam), dir_status_t::ready);
  dir_open_store(&one, 1, 5);
  write_segments(&one, 0, 2);
  dir_close(&one);

  camera_dir_t other;
  other.name = "cam";
  ASSERT_EQ(dir_take(&other, cam), dir_status_t::ready);
  dir_open_store(&other, 1, 5);
  EXPECT_EQ(other.store.playlist.next_sequence, 3u);
  write_segments(&other, 3, 7);
  dir_close(&other);

  ASSERT_EQ(dir_take(&one, cam), dir_status_t::ready);
  dir_open_store(&one, 1, 5);
  EXPECT_EQ(one.store.playlist.next_sequence, 8u);
  EXPECT_EQ(one.store.next_file, 8u);
  ASSERT_FALSE(one.store.playlist.entries.empty());
  EXPECT_EQ(one.store.playlist.entries.back().uri, segment_name(7));
  write_segments(&one, 8, 8);
  dir_close(&one);

  // Removed whole and made again: numbers and sequence go on.
  ASSERT_EQ(system(("rm -rf '" + cam + "'").c_str()), 0);
  ASSERT_EQ(dir_take(&one, cam), dir_status_t::ready);
  dir_open_store(&one, 1, 5);
  EXPECT_EQ(one.store.playlist.next_sequence, 9u);
  EXPECT_EQ(one.store.next_file, 9u);
  dir_close(&one);
}

} // namespace
