// Configuration loading: a table of key files and what each yields.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

struct ConfigTest : ::testing::Test {
  std::string dir;
  config_t config;
  void SetUp() override {
    g_autofree gchar *d = g_dir_make_tmp("vidstow-config-XXXXXX", nullptr);
    dir = d;
  }
  void TearDown() override {
    g_autofree gchar *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
    ASSERT_EQ(system(cmd), 0);
  }
  int load(const std::string &text) {
    std::string path = dir + "/hls.conf";
    g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
    return read_config(path.c_str(), &config);
  }
  std::vector<const camera_conf_t *> cameras() const {
    std::vector<const camera_conf_t *> out;
    for (const camera_conf_t &camera : config.cameras)
      out.push_back(&camera);
    return out;
  }
};

TEST_F(ConfigTest, GoodFileKeepsFileOrderAndReadsEveryKey) {
  ASSERT_EQ(load("[front]\nurl=rtsp://a/1\nauth=1\nuser=u\npass=p\n"
                 "[generic]\nbasedir=/srv/hls\ntarget-duration=4\nmax-files=7\n"
                 "[back]\nurl=rtsp://b/2\n"),
            0);
  EXPECT_EQ(config.settings.basedir, "/srv/hls");
  EXPECT_EQ(config.settings.target_duration, 4);
  EXPECT_EQ(config.settings.max_files, 7);
  auto cams = cameras();
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0]->name, "front");
  EXPECT_EQ(cams[0]->url, "rtsp://a/1");
  EXPECT_EQ(cams[0]->auth, 1);
  EXPECT_EQ(cams[0]->user, "u");
  EXPECT_EQ(cams[0]->pass, "p");
  EXPECT_EQ(cams[1]->name, "back");
  EXPECT_EQ(cams[1]->auth, 0);
}

TEST_F(ConfigTest, GenericOnlyGivesNoCamerasAndMissingKeysKeepDefaults) {
  ASSERT_EQ(load("# nothing but the general group\n[generic]\n"), 0);
  EXPECT_TRUE(cameras().empty());
  EXPECT_EQ(config.settings.basedir, "/tmp/hls");
  EXPECT_EQ(config.settings.target_duration, 1);
  EXPECT_EQ(config.settings.max_files, -1);
}

TEST_F(ConfigTest, OnlyExactGenericIsTheGeneralGroup) {
  ASSERT_EQ(load("[Generic]\nurl=rtsp://a/\n[generic2]\nurl=rtsp://b/\n"), 0);
  auto cams = cameras();
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0]->name, "Generic");
  EXPECT_EQ(cams[1]->name, "generic2");
}

TEST_F(ConfigTest, CredentialsAreReadOnlyWithNonZeroAuth) {
  ASSERT_EQ(load("[a]\nurl=rtsp://a/\nauth=0\nuser=u\npass=p\n"
                 "[b]\nurl=rtsp://b/\nauth=yes\nuser=u\npass=p\n"
                 "[c]\nurl=rtsp://c/\nuser=u\npass=p\n"),
            0);
  for (const camera_conf_t *cam : cameras()) {
    EXPECT_EQ(cam->auth, 0) << cam->name;
    EXPECT_TRUE(cam->user.empty()) << cam->name;
    EXPECT_TRUE(cam->pass.empty()) << cam->name;
  }
}

TEST_F(ConfigTest, ValidNamesWithOddCharactersAreAccepted) {
  ASSERT_EQ(load("[cam 1 %d \"q\" ! é]\nurl=rtsp://a/\n"), 0);
  ASSERT_EQ(cameras().size(), 1u);
  EXPECT_EQ(cameras()[0]->name, "cam 1 %d \"q\" ! é");
}

struct Refusal {
  std::string text;
  std::string message_part;
};

int count_lines(const std::string &text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ConfigTest, ShardAndTakeoverKeys) {
  ASSERT_EQ(load("[generic]\n"), 0);
  EXPECT_EQ(config.settings.shard.index, 0);
  EXPECT_EQ(config.settings.shard.count, 1);
  EXPECT_EQ(config.settings.takeover_after, 30);
  EXPECT_EQ(config.settings.give_back_after, 300);
  ASSERT_EQ(load("[generic]\nshard=2/5\ntakeover-after=3\ngive-back-after=0\n"), 0);
  EXPECT_EQ(config.settings.shard.index, 2);
  EXPECT_EQ(config.settings.shard.count, 5);
  EXPECT_EQ(config.settings.takeover_after, 3);
  EXPECT_EQ(config.settings.give_back_after, 0);
}

// The transport: auto unless told; -t forces TCP whatever the key says.
TEST_F(ConfigTest, TransportKey) {
  const struct {
    const char *text;
    int32_t force_tcp;
    bool tcp_only;
    bool udp_only;
  } cases[] = {
      {"[generic]\n", 0, false, false},
      {"[generic]\ntransport=auto\n", 0, false, false},
      {"[generic]\ntransport=udp\n", 0, false, true},
      {"[generic]\ntransport=tcp\n", 0, true, false},
      {"[generic]\ntransport=udp\n", 1, true, false},
      {"[generic]\n", 1, true, false},
  };
  for (const auto &c : cases) {
    config = config_t{};
    ASSERT_EQ(load(c.text), 0) << c.text;
    config.settings.force_tcp = c.force_tcp;
    EXPECT_EQ(settings_tcp_only(config.settings), c.tcp_only) << c.text << " -t " << c.force_tcp;
    EXPECT_EQ(settings_udp_only(config.settings), c.udp_only) << c.text << " -t " << c.force_tcp;
  }
}

TEST_F(ConfigTest, RefusesWhatCannotWork) {
  const Refusal cases[] = {
      {"[generic]\ntarget-duration=0\n", "target-duration=0"},
      {"[generic]\ntarget-duration=two\n", "target-duration=two"},
      {"[generic]\nmax-files=-1\n", "max-files=-1"},
      {"[generic]\nmax-files=many\n", "max-files=many"},
      // A mark anywhere but at the very start is no mark.
      {"\n\xEF\xBB\xBF[generic]\n", "load_config"},
      {"not a key file\n", "load_config"},
      // A bad value in [generic] refuses the file, whatever its cameras.
      {"[generic]\nmax-files=x\n[cam]\nurl=rtsp://a/\n", "max-files=x"},
      {"[generic]\nplaylist-length=0\n", "playlist-length=0"},
      {"[generic]\nkeep-for=7\n", "keep-for=7"},
      {"[generic]\nkeep-for=7w\n", "keep-for=7w"},
      {"[generic]\nkeep-for=-1d\n", "keep-for=-1d"},
      {"[generic]\nkeep-size=50GB\n", "keep-size=50GB"},
      {"[generic]\nkeep-size=G\n", "keep-size=G"},
      {"[generic]\nmin-free=100%\n", "min-free=100%"},
      {"[generic]\nmin-free=5.5%\n", "min-free=5.5%"},
      {"[generic]\nmin-free=lots\n", "min-free=lots"},
      {"[generic]\nkeep-size=99999999999T\n", "keep-size=99999999999T"},
      {"[generic]\nshard=3/3\n", "shard=3/3"},
      {"[generic]\nshard=0/0\n", "shard=0/0"},
      {"[generic]\nshard=1\n", "shard=1"},
      {"[generic]\nshard=-1/2\n", "shard=-1/2"},
      {"[generic]\nshard=1/2x\n", "shard=1/2x"},
      {"[generic]\nshard=1/2/3\n", "shard=1/2/3"},
      {"[generic]\ntakeover-after=-5\n", "takeover-after=-5"},
      {"[generic]\ngive-back-after=soon\n", "give-back-after=soon"},
      {"[generic]\ntransport=UDP\n", "transport=UDP"},
      {"[generic]\ntransport=rtp\n", "transport=rtp"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(c.text), -1) << c.text;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message_part), std::string::npos) << c.text << " -> " << err;
    EXPECT_NE(err.find("load_config"), std::string::npos) << err;
  }
  // max-files=0 keeps every segment and is allowed.
  EXPECT_EQ(load("[generic]\nmax-files=0\n"), 0);
  EXPECT_EQ(config.settings.max_files, 0);
}

// Retention: durations and sizes with their units, defaults in [generic]
// and a camera's own; a camera's unreadable value leaves it on the default.
TEST_F(ConfigTest, ReadsRetention) {
  ASSERT_EQ(load("[generic]\nplaylist-length=3\nkeep-for=36h\nkeep-size=50G\nmin-free=5%\n"
                 "[a]\nurl=rtsp://a/\nkeep-for=90m\nkeep-size=500M\n"
                 "[b]\nurl=rtsp://b/\n"
                 "[c]\nurl=rtsp://c/\nkeep-for=soon\nkeep-size=7d\n"),
            0);
  const settings_t &s = config.settings;
  EXPECT_EQ(s.playlist_length, 3);
  EXPECT_EQ(s.keep_for, int64_t{36} * 3600 * G_USEC_PER_SEC);
  EXPECT_EQ(s.keep_size, uint64_t{50} << 30);
  EXPECT_EQ(s.min_free_percent, 5);
  EXPECT_EQ(s.min_free, 0u);
  ASSERT_EQ(config.cameras.size(), 3u);
  EXPECT_EQ(config.cameras[0].keep_for, int64_t{90} * 60 * G_USEC_PER_SEC);
  EXPECT_EQ(config.cameras[0].keep_size, int64_t{500} << 20);
  EXPECT_EQ(config.cameras[1].keep_for, -1);
  EXPECT_EQ(config.cameras[1].keep_size, -1);
  EXPECT_EQ(config.cameras[2].keep_for, -1);
  EXPECT_EQ(config.cameras[2].keep_size, -1);
  ASSERT_EQ(load("[generic]\nmin-free=10G\nkeep-for=7d\n"), 0);
  EXPECT_EQ(config.settings.min_free, uint64_t{10} << 30);
  EXPECT_EQ(config.settings.keep_for, int64_t{7} * 86400 * G_USEC_PER_SEC);
  EXPECT_EQ(config.settings.playlist_length, 5);
}

// max-files is the files kept, never fewer than the window and its grace,
// and raised (said) only when the operator set it lower. Without it, a
// camera keeps its window and grace, or, when it records, what its
// retention allows.
TEST_F(ConfigTest, FilesKeptAreNeverFewerThanTheWindowAndItsGrace) {
  const struct {
    int playlist_length, max_files;
    bool retained;
    int kept;
    bool raised;
  } cases[] = {
      {5, 5, false, 11, true},     {5, 5, true, 11, true},    {5, 0, false, 0, false},
      {5, 30, false, 30, false},   {1, 2, false, 9, true},    {8, 10, false, 17, true},
      {8, 100, false, 100, false}, {5, 11, false, 11, false}, {5, -1, false, 11, false},
      {8, -1, false, 17, false},   {5, -1, true, 0, false},
  };
  for (const auto &c : cases) {
    settings_t s;
    s.playlist_length = c.playlist_length;
    s.max_files = c.max_files;
    SCOPED_TRACE(std::to_string(c.playlist_length) + " " + std::to_string(c.max_files) +
                 (c.retained ? " retained" : ""));
    EXPECT_EQ(kept_files(s, c.retained), c.kept);
    EXPECT_EQ(max_files_raised(s), c.raised);
  }
  // The defaults need no raise.
  ASSERT_EQ(load("[generic]\n"), 0);
  EXPECT_FALSE(max_files_raised(config.settings));
}

// A camera group that cannot work is left out, named, and the others are
// read as usual.
TEST_F(ConfigTest, SkipsCamerasThatCannotWorkAndKeepsTheOthers) {
  const std::string long_name(250, 'x');
  const Refusal cases[] = {
      {"[nourl]\nauth=0\n", "camera [nourl] skipped: it has no url"},
      {"[empty]\nurl=\n", "camera [empty] skipped: it has no url"},
      {"[..]\nurl=rtsp://a/\n", "camera [..] skipped: "},
      {"[.]\nurl=rtsp://a/\n", "camera [.] skipped: "},
      {"[a/b]\nurl=rtsp://a/\n", "camera [a/b] skipped: the name contains '/'"},
      {"[caf\xE9]\nurl=rtsp://a/\n", "camera [caf\\xE9] skipped: the name is not valid UTF-8"},
      {"[" + long_name.substr(0, 249) + "]\nurl=rtsp://a/\n",
       "camera [" + long_name.substr(0, 249) + "] skipped: its state file path would exceed 255 characters"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(load("[generic]\nbasedir=/tmp/hls\n[first]\nurl=rtsp://f/\n" + std::string(c.text) +
                   "[last]\nurl=rtsp://l/\n"),
              0)
        << c.text;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("load_config: " + dir + "/hls.conf: " + c.message_part), std::string::npos)
        << c.text << " -> " << err;
    EXPECT_EQ(count_lines(err), 1) << err;
    auto cams = cameras();
    ASSERT_EQ(cams.size(), 2u) << c.text;
    EXPECT_EQ(cams[0]->name, "first");
    EXPECT_EQ(cams[1]->name, "last");
    EXPECT_EQ(cams[1]->url, "rtsp://l/");
  }
}

TEST_F(ConfigTest, AByteOrderMarkIsReadAsIfItWereNotThere) {
  ASSERT_EQ(load("\xEF\xBB\xBF[generic]\nbasedir=/srv/hls\n[cam]\nurl=rtsp://a/\n"), 0);
  EXPECT_EQ(config.settings.basedir, "/srv/hls");
  ASSERT_EQ(cameras().size(), 1u);
  EXPECT_EQ(cameras()[0]->name, "cam");
}

TEST_F(ConfigTest, MissingFileNamesPathAndReason) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_config((dir + "/absent.conf").c_str(), &config), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("load_config: " + dir + "/absent.conf, ", 0), 0u) << err;
}

TEST_F(ConfigTest, NonNumericAuthWarns) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(load("[cam]\nurl=rtsp://a/\nauth=yes\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cam]"), std::string::npos) << err;
  EXPECT_NE(err.find("credentials will not be sent"), std::string::npos) << err;
}

TEST(MaskCredentials, HidesPasswordsInAnyUrl) {
  const std::pair<const char *, const char *> cases[] = {
      {"rtsp://admin:s3cret@10.0.0.1:554/live", "rtsp://admin:***@10.0.0.1:554/live"},
      {"rtsp://host/path", "rtsp://host/path"},
      {"rtsp://user@host/p", "rtsp://user@host/p"},
      {"a rtsp://u:p@h/x and http://v:w@k/", "a rtsp://u:***@h/x and http://v:***@k/"},
      {"rtsp://u:p:q@h", "rtsp://u:***@h"},
      {"no url here", "no url here"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mask_credentials(c.first), c.second) << c.first;
}

} // namespace
