// What the segments carry, end to end: the real service relays the test
// camera, and FFmpeg decodes and ffprobe times what was written.
#include <cstdlib>
#include <sstream>

#include "e2e.h"

namespace {

using MediaTest = E2E;

struct media_packet_t {
  bool video = false;
  long long pts = 0;
  long long dts = 0;
};

// The packets of a segment file in file order, as ffprobe reads them.
std::vector<media_packet_t> read_packets(const std::string &path) {
  std::string output;
  run_command({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts,dts", "-of",
               "csv=p=0", path},
              &output);
  std::vector<media_packet_t> packets;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    g_auto(GStrv) fields = g_strsplit(line.c_str(), ",", 4);
    if (g_strv_length(fields) < 3 ||
        (g_strcmp0(fields[0], "video") != 0 && g_strcmp0(fields[0], "audio") != 0))
      continue;
    media_packet_t packet;
    packet.video = g_strcmp0(fields[0], "video") == 0;
    packet.pts = g_ascii_strtoll(fields[1], nullptr, 10);
    packet.dts = g_ascii_strtoll(fields[2], nullptr, 10);
    packets.push_back(packet);
  }
  return packets;
}

// What FFmpeg says while decoding a file completely ("" when it decodes
// cleanly). The decoded frames keep the file's own time base: in the frame
// rate's, two frames a millisecond off the frame grid can round to one slot.
std::string decode_errors(const std::string &path) {
  std::string output;
  int code = run_command(
      {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", path, "-enc_time_base", "-1", "-f", "null", "-"},
      &output, 60);
  if (code != 0)
    output += "(exit " + std::to_string(code) + ")";
  return output;
}

// The first clock reference of a transport stream file, 90 kHz (-1 if none).
long long first_pcr(const std::string &path) {
  constexpr size_t PACKET = 188;
  std::string data = read_file(path);
  for (size_t at = 0; at + PACKET <= data.size(); at += PACKET) {
    auto byte = [&](size_t i) { return static_cast<unsigned long long>(static_cast<uint8_t>(data[at + i])); };
    bool field = (byte(3) & 0x20) != 0;
    if (field && byte(4) >= 7 && (byte(5) & 0x10) != 0)
      return static_cast<long long>((byte(6) << 25) | (byte(7) << 17) | (byte(8) << 9) | (byte(9) << 1) |
                                    (byte(10) >> 7));
  }
  return -1;
}

// The segments of the playlist that begin a session: the first listed, and
// every one after a discontinuity tag.
std::vector<std::string> session_starts(const std::string &playlist) {
  std::vector<std::string> starts;
  std::istringstream lines(playlist);
  std::string line;
  bool marked = true;
  while (std::getline(lines, line)) {
    if (line == "#EXT-X-DISCONTINUITY") {
      marked = true;
    } else if (!line.empty() && line[0] != '#') {
      if (marked)
        starts.push_back(line);
      marked = false;
    }
  }
  return starts;
}

// A High-profile camera with two B-frames between its reference frames:
// every segment decodes without a complaint, with decoding times that
// increase frame by frame and never come after the presentation time.
TEST_F(MediaTest, BFramesAreWrittenInDecodingOrder) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--bframes", "2", "--audio", "aac-generic"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=10\n", "[cam]\nurl=" + url + "\n");
  start({"-t"}); // over TCP: no packet lost on a busy machine
  ASSERT_TRUE(wait_segments("cam", 3, 30));
  std::string output;
  run_command({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
               "stream=profile,has_b_frames", "-of", "csv=p=0", camdir("cam") + "/segment00001.ts"},
              &output);
  EXPECT_EQ(output.rfind("High,", 0), 0u) << output;
  int reordered = 0;
  for (const std::string &name : playlist_segments(camdir("cam") + "/playlist.m3u8")) {
    std::string path = camdir("cam") + "/" + name;
    EXPECT_EQ(decode_errors(path), "") << name;
    long long last_dts = -1;
    long long last_pts = -1;
    int frames = 0;
    for (const media_packet_t &p : read_packets(path)) {
      if (!p.video)
        continue;
      frames++;
      EXPECT_GT(p.dts, last_dts) << name << " frame " << frames;
      EXPECT_GE(p.pts, p.dts) << name << " frame " << frames;
      reordered += p.pts < last_pts ? 1 : 0;
      last_dts = p.dts;
      last_pts = p.pts;
    }
    EXPECT_GT(frames, 10) << name;
  }
  EXPECT_GT(reordered, 10) << "B-frames shown before the frames decoded ahead of them";
}

// Frame times come from the camera's clock: a camera sending 25 frames a
// second has its frames exactly 40 ms (3600 ticks) apart throughout a
// session, segment boundaries included (but where lip sync moves them, by at
// most 1 ms a frame), and its audio never steps back.
TEST_F(MediaTest, TimestampsFollowTheCamerasClock) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-generic"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=10\n", "[cam]\nurl=" + url + "\n");
  start({"-t"}); // over TCP: no packet lost on a busy machine
  ASSERT_TRUE(wait_segments("cam", 5, 30));
  std::vector<std::string> listed = playlist_segments(camdir("cam") + "/playlist.m3u8");
  ASSERT_EQ(session_starts(read_file(camdir("cam") + "/playlist.m3u8")).size(), 1u);
  long long last_video = -1;
  long long last_audio = -1;
  int frames = 0;
  int audio_frames = 0;
  std::map<long long, int> steps;
  for (const std::string &name : listed) {
    for (const media_packet_t &p : read_packets(camdir("cam") + "/" + name)) {
      if (p.video) {
        if (last_video >= 0)
          steps[p.pts - last_video]++;
        last_video = p.pts;
        frames++;
      } else {
        EXPECT_GT(p.pts, last_audio) << name << " audio frame " << audio_frames;
        last_audio = p.pts;
        audio_frames++;
      }
    }
  }
  std::string seen;
  for (const auto &[step, count] : steps)
    seen += std::to_string(step) + " x" + std::to_string(count) + " ";
  // Steps differ from the camera's only where its RTCP sender reports
  // align audio and video (lip sync; offsets under 4 ms are left alone):
  // the move is spread over frames, at most 1 ms (90 ticks) each. How far
  // it goes depends on how the first packets of each stream arrived and on
  // how busy the sender is: a few milliseconds here, tens on a busy machine.
  for (const auto &[step, count] : steps)
    EXPECT_LE(std::llabs(step - 3600), 91) << seen; // 1 ms, and a tick of rounding
  EXPECT_GT(steps[3600], frames / 2) << seen;
  EXPECT_GT(frames, 100);
  EXPECT_GT(audio_frames, 200);
}

// A camera that stops sending for 4 s, less than two target durations
// (target-duration=5): the receiver takes the run of lost packets for a new
// start and its timestamps begin again near zero. The segment before ends
// there and the next begins after it, marked: no segment goes back in time,
// and none holds more than its EXTINF says.
TEST_F(MediaTest, TimestampsStartingAgainEndTheSegment) {
  child_t cam;
  std::string url =
      start_testcam(cam, dir, "cam", {"--audio", "aac-generic", "--pause-at", "5", "--pause-for", "4"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=5\nmax-files=0\n", "[cam]\nurl=" + url + "\n");
  start();
  ASSERT_TRUE(wait_for([&] { return cam.err().find("pause over") != std::string::npos; }, 20)) << cam.err();
  std::string playlist = camdir("cam") + "/playlist.m3u8";
  ASSERT_TRUE(wait_for([&] { return session_starts(read_file(playlist)).size() >= 2; }, 20))
      << read_file(playlist);
  std::string text = read_file(playlist);
  for (const std::string &name : playlist_segments(playlist)) {
    long long first = -1;
    long long last_video = -1;
    long long last_audio = -1;
    for (const media_packet_t &p : read_packets(camdir("cam") + "/" + name)) {
      long long &last = p.video ? last_video : last_audio;
      EXPECT_GT(p.pts, last) << name << (p.video ? " video" : " audio") << "\n" << text;
      last = p.pts;
      if (p.video && first < 0)
        first = p.pts;
    }
    std::string entry = text.substr(0, text.find(name));
    double listed = g_ascii_strtod(entry.c_str() + entry.rfind("#EXTINF:") + 8, nullptr);
    EXPECT_LE(static_cast<double>(last_video - first) / 90000, listed) << name << "\n" << text;
  }
}

// A camera that stops sending for 2.5 s with target-duration=1: its
// timestamps jump ahead by as much. The segment after the hole begins with
// the clock reference of its own first frame, not with clock references
// filled in over the hole (which a demuxer takes for media to wait for).
TEST_F(MediaTest, AHoleIsNotFilledWithClockReferences) {
  child_t cam;
  std::string url =
      start_testcam(cam, dir, "cam", {"--audio", "aac-generic", "--pause-at", "4", "--pause-for", "2.5"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nmax-files=0\n", "[cam]\nurl=" + url + "\n");
  start();
  std::string playlist = camdir("cam") + "/playlist.m3u8";
  ASSERT_TRUE(wait_for([&] { return session_starts(read_file(playlist)).size() >= 2; }, 25))
      << read_file(playlist);
  for (const std::string &name : playlist_segments(playlist)) {
    std::string path = camdir("cam") + "/" + name;
    long long dts = -1;
    for (const media_packet_t &p : read_packets(path)) {
      if (p.video) {
        dts = p.dts;
        break;
      }
    }
    EXPECT_GE(first_pcr(path), dts - 9000) << name << "\n" << read_file(playlist);
  }
}

// An MP4A-LATM camera killed and back: the first segment of each session
// decodes cleanly, its first audio frame included, with its audio.
TEST_F(MediaTest, LatmCameraKilledAndBackDecodesCleanly) {
  child_t cam;
  std::string url = start_testcam(cam, dir, "cam", {"--audio", "aac-latm"});
  ASSERT_FALSE(url.empty()) << cam.err();
  configure("target-duration=1\nplaylist-length=30\n", "[cam]\nurl=" + url + "\n");
  start({"-t"}); // over TCP: no packet lost on a busy machine
  ASSERT_TRUE(wait_segments("cam", 2, 20));
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 25)) << state_word(camdir("cam"));
  child_t back;
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(url), {"--audio", "aac-latm"}));
  std::string playlist = camdir("cam") + "/playlist.m3u8";
  ASSERT_TRUE(wait_for(
      [&] {
        std::string text = read_file(playlist);
        size_t mark = text.rfind("#EXT-X-DISCONTINUITY\n");
        return session_starts(text).size() >= 2 && count_substr(text.substr(mark), "\nsegment") >= 2;
      },
      30))
      << read_file(playlist);
  std::vector<std::string> starts = session_starts(read_file(playlist));
  ASSERT_EQ(starts.size(), 2u) << read_file(playlist);
  for (const std::string &name : starts) {
    std::string path = camdir("cam") + "/" + name;
    EXPECT_EQ(decode_errors(path), "") << name;
    EXPECT_GT(probe_packets(path)["aac"], 10) << name;
  }
}

} // namespace
