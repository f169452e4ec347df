// Access units handed to the segmenter directly, as the camera's own
// receiver does: the same cuts, holes, dates and files as through the
// parsers' pads.
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "playlist/playlist.h"
#include "segmenter/segmenter.h"
#include "tsmux/tsmux.h"

namespace {

struct unit_t {
  std::vector<uint8_t> bytes;
  GstClockTime pts = 0;
  bool key = false;
  bool audio = false;
};

// Encodes units from a launch line ending in an appsink named out.
std::vector<unit_t> encode(const std::string &launch, bool audio) {
  std::vector<unit_t> units;
  g_autoptr(GError) err = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(launch.c_str(), &err);
  if (pipeline == nullptr)
    return units;
  g_autoptr(GstElement) sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    unit_t unit;
    unit.pts = GST_BUFFER_PTS(buffer);
    unit.key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    unit.audio = audio;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      unit.bytes.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    units.push_back(std::move(unit));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // Encoders may start their timestamps anywhere: both streams start at 0.
  GstClockTime first = units.empty() ? 0 : units.front().pts;
  for (unit_t &unit : units)
    unit.pts -= first;
  return units;
}

// Three seconds of 25 fps H.264 with a key frame every second, and AAC,
// in the order of their timestamps.
std::vector<unit_t> three_seconds() {
  std::vector<unit_t> units =
      encode("videotestsrc num-buffers=75 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! "
             "x264enc key-int-max=25 bframes=0 ! h264parse config-interval=-1 ! "
             "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
             false);
  std::vector<unit_t> audio = encode("audiotestsrc num-buffers=141 samplesperbuffer=1024 ! "
                                     "audio/x-raw,rate=48000,channels=1 ! voaacenc ! aacparse ! "
                                     "audio/mpeg,stream-format=adts ! appsink name=out sync=false",
                                     true);
  units.insert(units.end(), audio.begin(), audio.end());
  std::stable_sort(units.begin(), units.end(),
                   [](const unit_t &a, const unit_t &b) { return a.pts < b.pts; });
  return units;
}

void keep_report(const segment_report_t &report, gpointer user) {
  static_cast<std::vector<segment_report_t> *>(user)->push_back(report);
}

struct directory_t {
  std::string path;
  int fd = -1;
  directory_t() {
    g_autofree gchar *made = g_dir_make_tmp("vidstow-direct-XXXXXX", nullptr);
    path = made;
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~directory_t() {
    if (fd >= 0)
      close(fd);
    g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
    while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr)
      unlinkat(fd >= 0 ? fd : AT_FDCWD, (path + "/" + name).c_str(), 0);
    rmdir(path.c_str());
  }
};

// Video and audio packets ffprobe reads from a file, and whether it said
// nothing on its error output.
struct probed_t {
  int video = 0;
  int audio = 0;
  bool clean = false;
};

probed_t probe(const std::string &file) {
  probed_t probed;
  const gchar *argv[] = {
      "/usr/bin/ffprobe", "-v",         "error", "-show_entries", "packet=codec_type", "-of",
      "csv=p=0",          file.c_str(), nullptr};
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                    &err, &status, nullptr))
    return probed;
  std::string text = out != nullptr ? out : "";
  for (size_t at = 0; (at = text.find("video", at)) != std::string::npos; at++)
    probed.video++;
  for (size_t at = 0; (at = text.find("audio", at)) != std::string::npos; at++)
    probed.audio++;
  probed.clean = status == 0 && (err == nullptr || *err == '\0');
  return probed;
}

// The PID of the transport packet at p.
unsigned packet_pid(const uint8_t *p) {
  return ((p[1] & 0x1FU) << 8) | p[2];
}

constexpr gint64 BASE_WALL = gint64{1700000000} * G_USEC_PER_SEC;

// Pushes units, each said to arrive at BASE_WALL plus its timestamp; calls
// segmenter_break before the unit at break_at (ns), if any.
void push(const std::shared_ptr<segmenter_t> &seg, const std::vector<unit_t> &units,
          GstClockTime break_at = GST_CLOCK_TIME_NONE) {
  bool broken = false;
  for (const unit_t &unit : units) {
    if (!broken && GST_CLOCK_TIME_IS_VALID(break_at) && unit.pts >= break_at) {
      ASSERT_TRUE(segmenter_break(seg));
      broken = true;
    }
    if (unit.audio) {
      ASSERT_TRUE(segmenter_push_audio(seg, unit.bytes.data(), unit.bytes.size(), unit.pts));
      continue;
    }
    segmenter_video_t video;
    video.data = unit.bytes.data();
    video.size = unit.bytes.size();
    video.pts = unit.pts;
    video.key = unit.key;
    video.arrived = BASE_WALL + static_cast<gint64>(unit.pts / GST_USECOND);
    ASSERT_TRUE(segmenter_push_video(seg, video));
  }
}

TEST(SegmenterDirect, CutsAtKeyFramesIntoFilesThatDecode) {
  std::vector<unit_t> units = three_seconds();
  ASSERT_GT(units.size(), 100U);
  directory_t dir;
  ASSERT_GE(dir.fd, 0);
  std::vector<segment_report_t> reports;
  auto seg = segmenter_new(dir.fd, dir.path, GST_SECOND, 7, keep_report, &reports);
  segmenter_take_direct(seg, true);
  push(seg, units);
  EXPECT_EQ(segmenter_finish(seg), 10U);

  ASSERT_EQ(reports.size(), 3U);
  for (size_t i = 0; i < reports.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].number, 7 + i);
    EXPECT_NEAR(reports[i].duration, 1.0, 0.05);
    EXPECT_EQ(reports[i].first_of_session, i == 0);
    EXPECT_EQ(reports[i].program_date, BASE_WALL + static_cast<gint64>(i) * G_USEC_PER_SEC);
    probed_t probed = probe(dir.path + "/" + segment_name(reports[i].number));
    EXPECT_TRUE(probed.clean);
    EXPECT_EQ(probed.video, 25);
    EXPECT_GT(probed.audio, 15);
  }
}

// Write system calls of this process so far (-1: not known).
long write_calls() {
  g_autofree gchar *io = nullptr;
  if (!g_file_get_contents("/proc/self/io", &io, nullptr, nullptr))
    return -1;
  const char *line = strstr(io, "syscw:");
  return line != nullptr ? strtol(line + strlen("syscw:"), nullptr, 10) : -1;
}

TEST(SegmenterDirect, WritesSegmentFilesInLargeBlocks) {
  // Two seconds of noise at 4 Mbit/s: about a megabyte in two files.
  std::vector<unit_t> units = encode(
      "videotestsrc pattern=snow num-buffers=50 ! "
      "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
      "x264enc key-int-max=25 bframes=0 bitrate=4000 speed-preset=ultrafast ! h264parse config-interval=-1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
      false);
  ASSERT_EQ(units.size(), 50U);
  directory_t dir;
  ASSERT_GE(dir.fd, 0);
  std::vector<segment_report_t> reports;
  auto seg = segmenter_new(dir.fd, dir.path, GST_SECOND, 0, keep_report, &reports);
  segmenter_take_direct(seg, false);
  long before = write_calls();
  ASSERT_GE(before, 0);
  push(seg, units);
  segmenter_finish(seg);
  long calls = write_calls() - before;
  uint64_t bytes = 0;
  for (const auto &report : reports)
    bytes += report.bytes;
  ASSERT_GT(bytes, 400U * 1024);
  EXPECT_LE(calls, static_cast<long>(bytes / (64 * 1024)) + 2 * static_cast<long>(reports.size()))
      << bytes << " bytes";
}

TEST(SegmenterDirect, ABreakEndsTheSegmentAndTheNextKeyFrameStartsAnotherRun) {
  std::vector<unit_t> units = three_seconds();
  directory_t dir;
  std::vector<segment_report_t> reports;
  auto seg = segmenter_new(dir.fd, dir.path, GST_SECOND, 0, keep_report, &reports);
  segmenter_take_direct(seg, true);
  // Halfway through the second second (frames 25 to 37 stay): those after it wait for
  // the key frame at 2 s.
  push(seg, units, 1500 * GST_MSECOND);
  segmenter_finish(seg);

  ASSERT_EQ(reports.size(), 3U);
  EXPECT_TRUE(reports[0].first_of_session);
  EXPECT_FALSE(reports[1].first_of_session);
  EXPECT_NEAR(reports[1].duration, 0.5, 0.05);
  EXPECT_TRUE(reports[2].first_of_session);
  EXPECT_EQ(reports[2].program_date, BASE_WALL + gint64{2} * G_USEC_PER_SEC);
  EXPECT_EQ(probe(dir.path + "/" + segment_name(reports[1].number)).video, 13);
  EXPECT_EQ(probe(dir.path + "/" + segment_name(reports[2].number)).video, 25);
}

// The audio's decoding times (s) in a file, in file order.
std::vector<double> audio_times(const std::string &file) {
  const gchar *argv[] = {"/usr/bin/ffprobe", "-v",  "error",   "-select_streams", "a:0",  "-show_entries",
                         "packet=dts_time",  "-of", "csv=p=0", file.c_str(),      nullptr};
  g_autofree gchar *out = nullptr;
  std::vector<double> times;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                    nullptr, &out, nullptr, nullptr, nullptr))
    return times;
  g_auto(GStrv) lines = g_strsplit(out, "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++)
    if (**line != '\0')
      times.push_back(g_ascii_strtod(*line, nullptr));
  return times;
}

// The picture size changes at a key frame (1.5 s) that is not due for a cut
// (target 4 s): a new segment begins there all the same, marked as
// following none seamlessly, each file of one size.
TEST(SegmenterDirect, ANewPictureSizeBeginsASegmentMarkedDiscontinuous) {
  const std::string tail =
      ",framerate=25/1 ! x264enc key-int-max=25 bframes=0 ! h264parse config-interval=-1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
  std::vector<unit_t> units =
      encode("videotestsrc num-buffers=38 ! video/x-raw,format=I420,width=64,height=48" + tail, false);
  std::vector<unit_t> larger =
      encode("videotestsrc num-buffers=37 ! video/x-raw,format=I420,width=96,height=64" + tail, false);
  ASSERT_EQ(units.size(), 38U);
  ASSERT_EQ(larger.size(), 37U);
  ASSERT_TRUE(larger.front().key);
  for (unit_t &unit : larger) {
    unit.pts += 38 * 40 * GST_MSECOND;
    units.push_back(unit);
  }
  directory_t dir;
  std::vector<segment_report_t> reports;
  auto seg = segmenter_new(dir.fd, dir.path, 4 * GST_SECOND, 0, keep_report, &reports);
  segmenter_take_direct(seg, false);
  push(seg, units);
  segmenter_finish(seg);

  ASSERT_EQ(reports.size(), 2U);
  EXPECT_TRUE(reports[0].first_of_session);
  EXPECT_TRUE(reports[1].first_of_session);
  EXPECT_NEAR(reports[0].duration, 1.52, 0.005);
  EXPECT_EQ(probe(dir.path + "/" + segment_name(reports[0].number)).video, 38);
  EXPECT_EQ(probe(dir.path + "/" + segment_name(reports[1].number)).video, 37);
}

TEST(SegmenterDirect, AudioThatStepsBackIsLeftOutUntilItHasPassedTheLatest) {
  // From 1.5 s on the audio is placed 100 ms earlier (a better placement
  // came): the frames that would go back in time are left out.
  std::vector<unit_t> units = three_seconds();
  size_t moved = 0;
  for (unit_t &unit : units)
    if (unit.audio && unit.pts >= 1500 * GST_MSECOND) {
      unit.pts -= 100 * GST_MSECOND;
      moved++;
    }
  ASSERT_GT(moved, 20U);
  directory_t dir;
  std::vector<segment_report_t> reports;
  auto seg = segmenter_new(dir.fd, dir.path, GST_SECOND, 0, keep_report, &reports);
  segmenter_take_direct(seg, true);
  push(seg, units);
  segmenter_finish(seg);
  ASSERT_EQ(reports.size(), 3U);
  std::vector<double> times = audio_times(dir.path + "/" + segment_name(reports[1].number));
  ASSERT_GT(times.size(), 30U);
  for (size_t i = 1; i < times.size(); i++)
    EXPECT_GT(times[i], times[i - 1]) << i;
}

// The video's presentation and decoding times (s) in a file, in file order.
std::vector<std::pair<double, double>> video_times(const std::string &file) {
  const gchar *argv[] = {
      "/usr/bin/ffprobe",         "-v",  "error",   "-select_streams", "v:0",  "-show_entries",
      "packet=pts_time,dts_time", "-of", "csv=p=0", file.c_str(),      nullptr};
  g_autofree gchar *out = nullptr;
  std::vector<std::pair<double, double>> times;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                    nullptr, &out, nullptr, nullptr, nullptr))
    return times;
  g_auto(GStrv) lines = g_strsplit(out, "\n", -1);
  for (gchar **line = lines; *line != nullptr; line++) {
    gchar *comma = strchr(*line, ',');
    if (comma != nullptr)
      times.emplace_back(g_ascii_strtod(*line, nullptr), g_ascii_strtod(comma + 1, nullptr));
  }
  return times;
}

// The session's timeline starts again 0.92 s into the first segment (its
// times go back to the first frame's): the segment ends before the frame
// that goes back, and no frame is written with a decoding time after its
// presentation time or before an earlier frame's.
TEST(SegmenterDirect, VideoWhoseTimeGoesBackEndsTheSegment) {
  std::vector<unit_t> units = three_seconds();
  std::vector<unit_t> video;
  for (const unit_t &unit : units)
    if (!unit.audio)
      video.push_back(unit);
  ASSERT_EQ(video.size(), 75U);
  std::vector<unit_t> twice(video.begin(), video.begin() + 23);
  twice.insert(twice.end(), video.begin(), video.end());
  directory_t dir;
  std::vector<segment_report_t> reports;
  auto seg = segmenter_new(dir.fd, dir.path, GST_SECOND, 0, keep_report, &reports);
  segmenter_take_direct(seg, false);
  push(seg, twice);
  segmenter_finish(seg);

  ASSERT_EQ(reports.size(), 4U);
  EXPECT_NEAR(reports[0].duration, 0.92, 0.005);
  EXPECT_TRUE(reports[1].first_of_session);
  int frames = 0;
  for (const segment_report_t &report : reports) {
    std::vector<std::pair<double, double>> times = video_times(dir.path + "/" + segment_name(report.number));
    for (size_t i = 0; i < times.size(); i++) {
      EXPECT_LE(times[i].second, times[i].first) << report.number << " frame " << i;
      if (i > 0) {
        EXPECT_GT(times[i].second, times[i - 1].second) << report.number << " frame " << i;
      }
    }
    frames += static_cast<int>(times.size());
  }
  EXPECT_EQ(frames, 23 + 75);
}

TEST(SegmenterDirect, AFileThatCannotBeWrittenStopsThePushAndSaysWhy) {
  std::vector<unit_t> units = three_seconds();
  g_autofree gchar *made = g_dir_make_tmp("vidstow-direct-XXXXXX", nullptr);
  std::string path = made;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  std::vector<segment_report_t> reports;
  auto seg = segmenter_new(fd, path, GST_SECOND, 0, keep_report, &reports);
  close(fd);
  segmenter_take_direct(seg, true);
  int code = 0;
  std::string file;
  EXPECT_FALSE(segmenter_failure(seg, &code, &file));
  segmenter_video_t video;
  video.data = units.front().bytes.data();
  video.size = units.front().bytes.size();
  video.pts = units.front().pts;
  video.key = true;
  EXPECT_FALSE(segmenter_push_video(seg, video));
  ASSERT_TRUE(segmenter_failure(seg, &code, &file));
  EXPECT_EQ(code, ENOENT);
  EXPECT_EQ(file, path + "/segment00000.ts");
  EXPECT_TRUE(reports.empty());
}

} // namespace

// What a segmenter reports, segments and parts alike (both go to its one
// user data).
struct heard_t {
  std::vector<segment_report_t> reports;
  std::vector<segment_part_t> parts;
};

void hear_report(const segment_report_t &report, gpointer user) {
  static_cast<heard_t *>(user)->reports.push_back(report);
}

void hear_part(segment_part_t &&part, gpointer user) {
  static_cast<heard_t *>(user)->parts.push_back(std::move(part));
}

// The part hook set for one test, and unset after it.
struct part_hook_t {
  part_hook_t(segment_part_fn fn, guint64 target) {
    segmenter_part_ready = fn;
    segmenter_part_target = target;
  }
  ~part_hook_t() {
    segmenter_part_ready = nullptr;
    segmenter_part_target = 0;
  }
  part_hook_t(const part_hook_t &) = delete;
  part_hook_t &operator=(const part_hook_t &) = delete;
};

TEST(SegmenterDirect, PushedUnitsAreReportedInPartsThatMakeUpEachFile) {
  std::vector<unit_t> units = three_seconds();
  ASSERT_GT(units.size(), 100U);
  directory_t dir;
  ASSERT_GE(dir.fd, 0);
  part_hook_t hook(hear_part, GST_SECOND / 4);
  heard_t heard;
  auto seg = segmenter_new(dir.fd, dir.path, GST_SECOND, 1, hear_report, &heard);
  segmenter_take_direct(seg, true);
  push(seg, units);
  segmenter_finish(seg);

  ASSERT_EQ(heard.reports.size(), 3U);
  for (const segment_report_t &report : heard.reports) {
    SCOPED_TRACE(report.number);
    std::vector<const segment_part_t *> parts;
    for (const segment_part_t &part : heard.parts)
      if (part.segment == report.number)
        parts.push_back(&part);
    // A second of 25 fps in quarter-second parts: 4 or 5 of them, the first
    // with the video's format from the key frame's parameters.
    ASSERT_GE(parts.size(), 4U);
    ASSERT_LE(parts.size(), 5U);
    EXPECT_EQ(parts[0]->width, 64);
    EXPECT_EQ(parts[0]->height, 48);
    EXPECT_NEAR(parts[0]->frame_rate, 25.0, 0.01);
    std::vector<uint8_t> joined;
    double duration = 0;
    for (size_t i = 0; i < parts.size(); i++) {
      EXPECT_EQ(parts[i]->index, i);
      EXPECT_EQ(parts[i]->offset, joined.size());
      EXPECT_EQ(parts[i]->independent, i == 0);
      EXPECT_EQ(parts[i]->last, i + 1 == parts.size());
      EXPECT_TRUE(parts[i]->kept);
      EXPECT_LE(parts[i]->duration, 0.25 + 0.05);
      EXPECT_EQ(parts[i]->program_date, report.program_date);
      // Each part begins with the program's tables, PAT then PMT: a player
      // that starts at any part finds the streams.
      ASSERT_GE(parts[i]->bytes.size(), 2 * TS_PACKET_SIZE);
      EXPECT_EQ(packet_pid(parts[i]->bytes.data()), 0x0000) << "part " << i;
      EXPECT_EQ(packet_pid(parts[i]->bytes.data() + TS_PACKET_SIZE), 0x0020) << "part " << i;
      joined.insert(joined.end(), parts[i]->bytes.begin(), parts[i]->bytes.end());
      duration += parts[i]->duration;
    }
    EXPECT_NEAR(duration, report.duration, 0.05);
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    std::string file = dir.path + "/" + segment_name(report.number);
    ASSERT_TRUE(g_file_get_contents(file.c_str(), &contents, &length, nullptr));
    ASSERT_EQ(joined.size(), length);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), reinterpret_cast<const uint8_t *>(contents)));
  }
}

// Key frames every 0.4 s, target 2 s: the first segment of each run (the
// session's, and the one after a break) ends at the first key frame at
// least half the target after its start, the others at the first a whole
// target after theirs.
TEST(SegmenterDirect, TheFirstSegmentOfARunEndsPastHalfTheTarget) {
  std::vector<unit_t> units =
      encode("videotestsrc num-buffers=150 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! "
             "x264enc key-int-max=10 bframes=0 ! h264parse config-interval=-1 ! "
             "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
             false);
  ASSERT_EQ(units.size(), 150U);
  directory_t dir;
  ASSERT_GE(dir.fd, 0);
  part_hook_t hook(hear_part, GST_SECOND / 4);
  heard_t heard;
  auto seg = segmenter_new(dir.fd, dir.path, 2 * GST_SECOND, 0, hear_report, &heard);
  segmenter_take_direct(seg, false);
  // Key frames at 0, 0.4, 0.8, 1.2 s...: 0 to 1.2, 1.2 to 3.2, the break at
  // 3.4 s ends the third; the next run waits for the key frame at 3.6 and
  // cuts at 4.8, and the last segment holds what is left up to 6 s.
  push(seg, units, 3400 * GST_MSECOND);
  segmenter_finish(seg);

  const std::vector<segment_report_t> &reports = heard.reports;
  const double expected[] = {1.2, 2.0, 0.2, 1.2, 1.2};
  const bool first[] = {true, false, false, true, false};
  ASSERT_EQ(reports.size(), std::size(expected));
  for (size_t i = 0; i < reports.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(reports[i].duration, expected[i], 0.005);
    EXPECT_EQ(reports[i].first_of_session, first[i]);
    // The parts of a short segment still make up its file, byte for byte.
    std::vector<uint8_t> joined;
    double duration = 0;
    for (const segment_part_t &part : heard.parts) {
      if (part.segment != reports[i].number)
        continue;
      EXPECT_EQ(part.offset, joined.size());
      EXPECT_TRUE(part.independent || part.index > 0);
      joined.insert(joined.end(), part.bytes.begin(), part.bytes.end());
      duration += part.duration;
    }
    EXPECT_NEAR(duration, reports[i].duration, 0.005);
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    std::string file = dir.path + "/" + segment_name(reports[i].number);
    ASSERT_TRUE(g_file_get_contents(file.c_str(), &contents, &length, nullptr));
    ASSERT_EQ(joined.size(), length);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), reinterpret_cast<const uint8_t *>(contents)));
  }
  EXPECT_EQ(reports[3].program_date, BASE_WALL + gint64{3600} * G_USEC_PER_SEC / 1000);
  EXPECT_EQ(probe(dir.path + "/" + segment_name(reports[0].number)).video, 30);
  EXPECT_EQ(probe(dir.path + "/" + segment_name(reports[3].number)).video, 30);
}
