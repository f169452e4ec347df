// The recordings through the built-in web server, end to end: the real
// service records the test camera across a break, and curl and ffprobe
// read the hourly playlists and spans of it over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "e2e.h"
#include "playlist/hour_playlist.h"
#include "playlist/playlist.h"

namespace {

// Outcome of one HTTP request. Status stays 0 and the strings stay empty when curl gets no answer,
// so a refused connection shows up as a failed status comparison.
struct reply_t {
  int status = 0;
  std::string type;
  std::string body;
};

// One GET with curl (path as written unless normalise).
reply_t get(const std::string &url, bool normalise = false) {
  // Curl writes the body to a scratch file and prints only the status and content type on stdout,
  // so a binary segment never mixes with the text parsed below.
  reply_t reply;
  std::string scratch = make_tmpdir("http");
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-s", "-m", "20", "-o", scratch + "/b", "-w", "%{http_code} %{content_type}"};
  // Without this option curl resolves dot segments itself before sending, and the server would
  // never see the path as the test wrote it.
  if (!normalise)
    argv.push_back("--path-as-is");
  argv.push_back(url);
  std::string out;
  run_command(argv, &out, 30);
  // For output such as "200 application/json", atoi stops at the space and yields 200, and the
  // rest after the space is the type.
  reply.status = atoi(out.c_str());
  size_t space = out.find(' ');
  reply.type = space != std::string::npos ? out.substr(space + 1) : "";
  if (file_exists(scratch + "/b"))
    reply.body = read_file(scratch + "/b");
  remove_tree(scratch);
  return reply;
}

// Binds to port 0 on loopback so that the kernel picks an unused port, then reads the number back
// with getsockname. Returns 0 when either call fails, which start_web asserts against.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The URIs a playlist lists.
std::vector<std::string> playlist_uris(const std::string &text) {
  std::vector<std::string> uris;
  g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++)
    if (**l != '\0' && **l != '#')
      uris.emplace_back(*l);
  return uris;
}

// Video frames ffprobe decodes from a file or URL; -1 when it fails.
long decoded_frames(const std::string &path) {
  std::string output;
  // Counting frames makes ffprobe decode the whole video stream, not just read headers, and the
  // csv format without a prefix leaves a bare number for atol.
  int code = run_command({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                         &output, 60);
  return code == 0 ? std::atol(output.c_str()) : -1;
}

// Every entry of the camera's hourly playlists on disk, oldest first.
std::vector<hour_entry_t> recorded(const std::string &camdir, std::vector<std::string> *hours) {
  std::vector<hour_entry_t> all;
  std::string output;
  run_command({"/usr/bin/find", camdir + "/rec", "-name", "*.m3u8"}, &output);
  g_auto(GStrv) files = g_strsplit(output.c_str(), "\n", -1);
  std::vector<std::string> paths;
  for (gchar **f = files; *f != nullptr; f++)
    if (**f != '\0')
      paths.emplace_back(*f);
  // find gives no order. Dates and hours are zero-padded, so sorting the paths as text puts them
  // in time order, and the appended entries and hours follow it.
  std::sort(paths.begin(), paths.end());
  for (const std::string &path : paths) {
    hour_listing_t listing;
    hour_parse(read_file(path), &listing);
    all.insert(all.end(), listing.segments.begin(), listing.segments.end());
    // Skips the camera directory and the five characters of "/rec/", then takes the 13 characters
    // of day and hour, leaving out the extension.
    if (hours != nullptr)
      hours->push_back(path.substr(camdir.size() + 5, 13)); // "2026-12-16/05"
  }
  return all;
}

// Fixture shared by both tests. The URLs are empty until start_web has run, so each test calls it
// first.
struct RecordingsWebTest : E2E {
  child_t cam;
  std::string cam_url;
  std::string base_url;

  // Returns void because the ASSERT macros need it; callers wrap it in ASSERT_NO_FATAL_FAILURE,
  // since a fatal failure here would otherwise only end this function and not the test.
  void start_web() {
    cam_url = start_testcam(cam, dir, "cam", {});
    ASSERT_FALSE(cam_url.empty()) << cam.err();
    int port = free_port();
    ASSERT_GT(port, 0);
    base_url = "http://127.0.0.1:" + std::to_string(port);
    configure("target-duration=1\nmax-files=0\nplaylist-length=3\nhttp-listen=127.0.0.1:" +
                  std::to_string(port) + "\n",
              "[cam]\nurl=" + cam_url + "\n");
    start();
  }

  // Polls the playlists on disk rather than the web server, so waiting does not depend on the code
  // under test over HTTP.
  bool wait_recorded(size_t n, double seconds) {
    return wait_for([&] { return recorded(camdir("cam"), nullptr).size() >= n; }, seconds);
  }

  // Inserts both times as they are, so the caller must percent-encode characters such as a plus
  // sign.
  std::string range(const std::string &from, const std::string &to) const {
    return base_url + "/cam/range.m3u8?from=" + from + "&to=" + to;
  }
};

// The hours recorded, each hour's playlist as on disk with its segments
// behind it, and a span across a break of the camera: a VOD playlist that
// marks the break and that ffprobe plays through HTTP end to end.
TEST_F(RecordingsWebTest, ServesHoursAndASpanAcrossACameraBreak) {
  ASSERT_NO_FATAL_FAILURE(start_web());
  ASSERT_TRUE(wait_recorded(3, 20)) << log();
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  // The service must have noticed the loss before the count is taken and the camera returns; the
  // three further entries awaited below then come from after the break.
  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 5)) << log();
  size_t before = recorded(camdir("cam"), nullptr).size();
  child_t back;
  // Reuses the port of the first camera, because the service's configured URL does not change.
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(cam_url)));
  ASSERT_TRUE(wait_recorded(before + 3, 30)) << log();

  std::vector<std::string> hours;
  std::vector<hour_entry_t> entries = recorded(camdir("cam"), &hours);
  reply_t listed = get(base_url + "/cam/rec/hours.json");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.type, "application/json");
  for (const std::string &hour : hours) {
    EXPECT_NE(listed.body.find("\"" + hour + "\""), std::string::npos) << listed.body;
    std::string path = "/cam/rec/" + hour + ".m3u8";
    // Recording goes on meanwhile, so the playlist can grow between the HTTP request and the disk
    // read. Retrying lets the two reads meet on the same content.
    ASSERT_TRUE(wait_for(
        [&] { return get(base_url + path).body == read_file(camdir("cam") + "/rec/" + hour + ".m3u8"); }, 5))
        << path;
    EXPECT_EQ(get(base_url + path).type, "application/vnd.apple.mpegurl");
  }
  // A segment through the hour's playlist, as a player resolves its URI.
  std::string name = segment_name(entries.front().number);
  // The two parent steps lead from the day directory back to the camera's own path, where the
  // segments are. Curl resolves them here, as a player would.
  reply_t segment = get(base_url + "/cam/rec/" + hours.front().substr(0, 10) + "/../../" + name, true);
  EXPECT_EQ(segment.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print binary segment data.
  EXPECT_TRUE(segment.body == read_file(camdir("cam") + "/" + name));

  // From the first segment to halfway into the last one recorded: the next
  // one begins after the span.
  const hour_entry_t &last = entries.back();
  gint64 from = entries.front().start_us;
  // For a last segment of 1.0 s this is its start plus 500000 microseconds, so the span touches
  // every entry in the snapshot but none recorded later.
  gint64 to = last.start_us + static_cast<gint64>(last.duration * G_USEC_PER_SEC / 2);
  double seconds = 0;
  for (const hour_entry_t &entry : entries)
    seconds += entry.duration;
  reply_t span = get(range(utc_date_text(from), utc_date_text(to)));
  ASSERT_EQ(span.status, 200) << span.body;
  EXPECT_EQ(span.type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(span.body.rfind("#EXTM3U\n", 0), 0u) << span.body;
  EXPECT_NE(span.body.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << span.body;
  EXPECT_GE(count_substr(span.body, "#EXT-X-DISCONTINUITY\n"), 1) << span.body;
  EXPECT_EQ(count_substr(span.body, "#EXT-X-PROGRAM-DATE-TIME:"), static_cast<int>(entries.size()))
      << span.body;
  // The range playlist sits beside the segments, one level above the hourly ones, so its URIs need
  // no parent steps.
  EXPECT_EQ(span.body.find("../"), std::string::npos) << span.body;
  EXPECT_EQ(span.body.substr(span.body.size() - 15), "#EXT-X-ENDLIST\n");
  long frames = decoded_frames(range(utc_date_text(from), utc_date_text(to)));
  // Expects 25 frames per second over the full durations, as segments are listed whole. For 6 s
  // that is 150 frames, give or take 10.5.
  EXPECT_NEAR(static_cast<double>(frames), seconds * 25, seconds * 25 * 0.05 + 3) << span.body;

  // A span inside one segment lists that segment alone; an offset is read.
  const hour_entry_t &second = entries[1];
  gint64 inside = second.start_us + G_USEC_PER_SEC / 10;
  g_autoptr(GDateTime) at = g_date_time_new_from_unix_utc(inside / G_USEC_PER_SEC);
  g_autoptr(GDateTime) shifted = g_date_time_add_hours(at, 1);
  g_autofree gchar *wall = g_date_time_format(shifted, "%Y-%m-%dT%H:%M:%S");
  // The wall time is moved one hour ahead and labelled +01:00, so it names the same instant:
  // 05:00:00.250 UTC becomes 06:00:00.250+01:00. The plus is sent as %2B because a bare one in a
  // query can be read as a space.
  g_autofree gchar *offset =
      g_strdup_printf("%s.%03d%%2B01:00", wall, static_cast<int>(inside % G_USEC_PER_SEC / 1000));
  reply_t one = get(range(offset, utc_date_text(inside + G_USEC_PER_SEC / 10)));
  ASSERT_EQ(one.status, 200) << offset;
  EXPECT_EQ(playlist_uris(one.body), std::vector<std::string>{segment_name(second.number)}) << one.body;
}

// Spans that cannot be read or are reversed are 400, spans with nothing kept
// 404; below rec/ only the names it has are served, never through a link.
TEST_F(RecordingsWebTest, RefusesBadSpansOtherNamesAndLinks) {
  ASSERT_NO_FATAL_FAILURE(start_web());
  ASSERT_TRUE(wait_recorded(2, 20)) << log();
  std::vector<std::string> hours;
  std::vector<hour_entry_t> entries = recorded(camdir("cam"), &hours);
  std::string first = utc_date_text(entries.front().start_us);
  std::string later = utc_date_text(entries.front().start_us + G_USEC_PER_SEC);
  // The gint64 factor keeps the product in 64 bits; 86400 times a million does not fit in an int.
  std::string day_before = utc_date_text(entries.front().start_us - gint64{86400} * G_USEC_PER_SEC);
  std::string hour_before = utc_date_text(entries.front().start_us - gint64{3600} * G_USEC_PER_SEC);

  // The 404 row spans 23 hours, all before the first recording, so it is well formed but empty.
  // The row marked as over a day spans 24 hours and one second.
  const struct {
    std::string query;
    int status;
  } spans[] = {
      {"", 400},
      {"?from=" + first, 400},
      {"?to=" + later, 400},
      {"?from=yesterday&to=" + later, 400},
      {"?from=" + first + "&to=2026-13-01T00:00:00Z", 400},
      {"?from=" + later + "&to=" + first, 400},
      {"?from=" + first + "&to=" + first, 400},
      {"?from=%zz&to=" + later, 400},
      {"?from=" + day_before + "&to=" + hour_before, 404},
      {"?from=" + day_before + "&to=" + later, 400}, // over a day
      {"?from=" + first + "&to=" + later, 200},
  };
  for (const auto &s : spans)
    EXPECT_EQ(get(base_url + "/cam/range.m3u8" + s.query).status, s.status) << s.query;
  // The span itself is one that succeeds for the real camera, so only the unknown name can cause
  // the 404.
  EXPECT_EQ(get(base_url + "/nocam/range.m3u8?from=" + first + "&to=" + later).status, 404);

  // Links planted where the hour before and a day would be.
  std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0755), 0);
  write_file(elsewhere + "/00.m3u8", "#EXTM3U\n#secret\n");
  std::string rec = camdir("cam") + "/rec/";
  // Whole hours since the epoch, less one: a start 2.5 hours after the epoch gives 2, and then 1.
  gint64 hour_before_first = entries.front().start_us / (gint64{3600} * G_USEC_PER_SEC) - 1;
  std::string linked = hour_dir_name(hour_before_first) + "/" + hour_file_name(hour_before_first);
  ASSERT_EQ(g_mkdir_with_parents((rec + hour_dir_name(hour_before_first)).c_str(), 0755), 0);
  // Here the day directory is real and the hour file is a link; the next link is a whole day
  // directory, so both levels are covered.
  ASSERT_EQ(symlink((elsewhere + "/00.m3u8").c_str(), (rec + linked).c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (rec + "2001-01-01").c_str()), 0);
  write_file(dir + "/secret", "secret\n");
  const char *const refused[] = {
      "/cam/rec",
      "/cam/rec/",
      "/cam/rec/2001-01-01/00.m3u8",
      "/cam/rec/2026-12-16",
      "/cam/rec/2026-12-16/",
      "/cam/rec/2026-12-16/5.m3u8",
      "/cam/rec/2026-12-16/24.m3u8",
      "/cam/rec/2026-2-16/05.m3u8",
      "/cam/rec/2026-12-16/05.m3u8.tmp",
      "/cam/rec/2026-12-16/05.m3u8/x",
      "/cam/rec/hours.json/x",
      "/cam/rec/%2e%2e/%2e%2e/secret",
      "/cam/rec/..%2f..%2fsecret",
      "/cam/rec/2026-12-16/..%2f..%2f..%2fsecret",
      "/cam/range.m3u8/x",
      "/cam/rec/state",
  };
  for (const char *path : refused) {
    reply_t r = get(base_url + path);
    // Either status counts as a refusal; the body must also not contain the marker word written
    // into the planted files.
    EXPECT_TRUE(r.status == 404 || r.status == 400) << path << ": " << r.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
  // This name is a well-formed hour, so the refusal has to come from its being a link.
  reply_t through = get(base_url + "/cam/rec/" + linked);
  EXPECT_EQ(through.status, 404);
  EXPECT_EQ(through.body.find("secret"), std::string::npos);
  std::string listed = get(base_url + "/cam/rec/hours.json").body;
  EXPECT_EQ(listed.find("2001-01-01"), std::string::npos) << listed;
  // The first 13 characters are the day and hour without the extension, the form in which
  // hours.json lists an hour.
  EXPECT_EQ(listed.find(linked.substr(0, 13)), std::string::npos) << listed;
}

} // namespace
