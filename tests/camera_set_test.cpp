// The camera set across reloads: records of removed cameras are freed, the
// others are kept, and each camera runs with the settings it started with.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/camera_set.h"

namespace {

struct CameraSetTest : ::testing::Test {
  std::string dir;
  config_t config;
  camera_set_t *set = nullptr;
  int baseline = 0;

  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-set-XXXXXX", nullptr);
    dir = d;
    config.settings.basedir = dir;
    baseline = camera_records();
    set = new camera_set_t();
  }
  void TearDown() override {
    delete set;
    EXPECT_EQ(camera_records(), baseline);
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }
  // Cameras that are refused at once (nothing listens on port 1 of the
  // loopback): each probes, fails and waits.
  static camera_conf_t camera(const std::string &name) {
    camera_conf_t conf;
    conf.name = name;
    conf.url = "rtsp://127.0.0.1:1/" + name;
    return conf;
  }
  camera_t *find(const std::string &name) const {
    for (camera_t *c : set->cameras)
      if (c->conf.name == name)
        return c;
    return nullptr;
  }
  static void spin(int ms) {
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, FALSE);
  }
};

TEST_F(CameraSetTest, ReloadsThatAddAndRemoveCamerasLeaveNoRecordBehind) {
  config.cameras = {camera("steady")};
  camera_set_load(set, config);
  camera_set_start(set);
  camera_t *steady = find("steady");
  ASSERT_NE(steady, nullptr);
  for (int round = 0; round < 40; round++) {
    config.cameras = {camera("steady")};
    for (int i = 0; i < 4; i++)
      config.cameras.push_back(camera("r" + std::to_string(round) + "-" + std::to_string(i)));
    camera_set_reload(set, config);
    spin(5);
    EXPECT_EQ(camera_records() - baseline, 5) << "round " << round;
  }
  // The camera named in every file is the same record throughout.
  EXPECT_EQ(find("steady"), steady);
  EXPECT_EQ(set->cameras.size(), 5u);
  EXPECT_TRUE(set->retired.empty());
}

TEST_F(CameraSetTest, ACameraKeepsItsBasedirUntilAReloadRestartsIt) {
  config.cameras = {camera("a"), camera("b")};
  camera_set_load(set, config);
  camera_set_start(set);
  camera_t *a = find("a");
  ASSERT_NE(a, nullptr);
  std::shared_ptr<const settings_t> first = a->settings;
  EXPECT_EQ(a->dir.path, dir + "/a");

  // What is read at the next relay only: the cameras go on, with the new
  // snapshot; the earlier one is not changed.
  config.settings.pin_threads = 1;
  camera_set_reload(set, config);
  EXPECT_NE(a->settings, first);
  EXPECT_EQ(a->settings->pin_threads, 1);
  EXPECT_EQ(first->pin_threads, 0);
  EXPECT_EQ(a->dir.path, dir + "/a");

  // A new basedir restarts every camera there; the snapshot a camera held
  // still names the old one.
  ASSERT_EQ(g_mkdir((dir + "/moved").c_str(), 0755), 0);
  std::shared_ptr<const settings_t> before = a->settings;
  config.settings.basedir = dir + "/moved";
  camera_set_reload(set, config);
  EXPECT_EQ(before->basedir, dir);
  EXPECT_EQ(a->dir.path, dir + "/moved/a");
  EXPECT_EQ(find("b")->dir.path, dir + "/moved/b");
}

} // namespace
