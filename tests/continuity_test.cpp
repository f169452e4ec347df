// One playlist per camera directory, whatever happens to the camera, the
// relay or the service: sequence and file numbers only grow, every session
// begins with a marked discontinuity on a key frame, and a player reading
// the playlist at any moment finds a whole text whose every segment is
// there, complete and playable.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e.h"

namespace {

// A complete MPEG-TS file is a whole number of these.
constexpr long long TS_PACKET = 188;
// Faults kept per observer: the first ones tell the story.
constexpr size_t MAX_FAULTS = 20;

gint64 now_us() {
  return g_get_monotonic_time();
}

// Size of a file, -1 when it is not there.
long long file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The number of "segment<digits>.ts", or false.
bool segment_number(const std::string &name, uint64_t *number) {
  const std::string prefix = "segment";
  const std::string suffix = ".ts";
  if (name.size() < prefix.size() + 5 + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return g_ascii_isdigit(c); }))
    return false;
  *number = g_ascii_strtoull(digits.c_str(), nullptr, 10);
  return true;
}

std::string segment_file(uint64_t number) {
  g_autofree gchar *name = g_strdup_printf("segment%05" G_GUINT64_FORMAT ".ts", number);
  return name;
}

// Numbers of the segment files in a directory.
std::set<uint64_t> segment_files(const std::string &dir) {
  std::set<uint64_t> numbers;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(d)) {
      uint64_t number = 0;
      if (segment_number(name, &number))
        numbers.insert(number);
    }
    g_dir_close(d);
  }
  return numbers;
}

// A segment as a playlist lists it.
struct listed_t {
  std::string uri;
  uint64_t number = 0;        // file number
  uint64_t sequence = 0;      // media sequence number: MEDIA-SEQUENCE + position
  uint64_t discontinuity = 0; // DISCONTINUITY-SEQUENCE + the marks up to it in the window
  bool marked = false;        // preceded by EXT-X-DISCONTINUITY
  double duration = -1;       // EXTINF
  gint64 date_ms = -1;        // EXT-X-PROGRAM-DATE-TIME, ms since the epoch
  long long size = -1;        // bytes when first listed
  gint64 seen = 0;            // monotonic time it was first listed
};

struct playlist_text_t {
  long long target = -1;
  long long media_sequence = -1;
  long long discontinuity_sequence = -1;
  std::vector<listed_t> entries;
};

// Reads a playlist text; returns what makes it no whole media playlist of
// segment files (empty when nothing does).
std::string parse_playlist(const std::string &text, playlist_text_t *out) {
  if (text.rfind("#EXTM3U\n", 0) != 0)
    return "does not start with #EXTM3U";
  if (text.back() != '\n')
    return "does not end with a line feed";
  std::istringstream lines(text);
  std::string line;
  listed_t next;
  bool last_was_uri = false;
  while (std::getline(lines, line)) {
    last_was_uri = false;
    auto value = [&](const char *tag) { return line.rfind(tag, 0) == 0 ? line.substr(strlen(tag)) : ""; };
    if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
      out->target = g_ascii_strtoll(value("#EXT-X-TARGETDURATION:").c_str(), nullptr, 10);
    } else if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      out->media_sequence = g_ascii_strtoll(value("#EXT-X-MEDIA-SEQUENCE:").c_str(), nullptr, 10);
    } else if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0) {
      out->discontinuity_sequence =
          g_ascii_strtoll(value("#EXT-X-DISCONTINUITY-SEQUENCE:").c_str(), nullptr, 10);
    } else if (line == "#EXT-X-DISCONTINUITY") {
      next.marked = true;
    } else if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) {
      g_autoptr(GDateTime) date =
          g_date_time_new_from_iso8601(value("#EXT-X-PROGRAM-DATE-TIME:").c_str(), nullptr);
      if (date == nullptr)
        return "unreadable date: " + line;
      next.date_ms = g_date_time_to_unix(date) * 1000 + g_date_time_get_microsecond(date) / 1000;
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      next.duration = g_ascii_strtod(value("#EXTINF:").c_str(), nullptr);
    } else if (!line.empty() && line[0] != '#') {
      if (!segment_number(line, &next.number))
        return "not a segment file: " + line;
      if (next.duration <= 0 || next.date_ms < 0)
        return "no EXTINF or no EXT-X-PROGRAM-DATE-TIME before " + line;
      next.uri = line;
      out->entries.push_back(next);
      next = listed_t{};
      last_was_uri = true;
    }
  }
  if (!last_was_uri)
    return "the last line is no segment";
  if (out->target < 1 || out->media_sequence < 0 || out->discontinuity_sequence < 0)
    return "no EXT-X-TARGETDURATION, EXT-X-MEDIA-SEQUENCE or EXT-X-DISCONTINUITY-SEQUENCE";
  auto marks = static_cast<uint64_t>(out->discontinuity_sequence);
  for (size_t i = 0; i < out->entries.size(); i++) {
    listed_t &entry = out->entries[i];
    entry.sequence = static_cast<uint64_t>(out->media_sequence) + i;
    marks += entry.marked ? 1 : 0;
    entry.discontinuity = marks;
  }
  return "";
}

// Reads a camera's playlist every 25 ms from a thread of its own, keeps
// every distinct text, and checks each new one at once against the
// directory and every earlier text: a whole text; no end; a media sequence
// that never goes back; a target duration that covers every segment; a
// segment keeps its sequence number, discontinuity number, duration and
// date for as long as it is listed, and its name is never used for another
// one; every listed file is there and complete, does not change while
// listed, and is still there as it leaves the window. check_files then has
// ffprobe read every listed segment still on disk.
class playlist_watch_t {
public:
  explicit playlist_watch_t(const std::string &camera_dir)
      : dir_(camera_dir), path_(camera_dir + "/playlist.m3u8"), started_ms_(g_get_real_time() / 1000),
        thread_([this] { run(); }) {}
  playlist_watch_t(const playlist_watch_t &) = delete;
  playlist_watch_t &operator=(const playlist_watch_t &) = delete;
  ~playlist_watch_t() { finish(); }

  // Stops reading, after a last read.
  void finish() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    read_once();
  }

  // Every segment listed so far, by sequence number.
  std::vector<listed_t> listed() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<listed_t> out;
    out.reserve(by_sequence_.size());
    for (const auto &kv : by_sequence_)
      out.push_back(kv.second);
    return out;
  }

  // Those first listed at or after since (monotonic).
  std::vector<listed_t> listed_since(gint64 since) {
    std::vector<listed_t> all = listed();
    all.erase(std::remove_if(all.begin(), all.end(), [since](const listed_t &e) { return e.seen < since; }),
              all.end());
    return all;
  }

  // Whether the latest text read is what the file holds now.
  bool caught_up() {
    std::string now = read_file(path_);
    std::lock_guard<std::mutex> guard(lock_);
    return !texts_.empty() && texts_.back() == now;
  }

  size_t texts() {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_.size();
  }

  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> guard(lock_);
    return faults_;
  }

  // Once the service has stopped: every listed segment still on disk has
  // the size it was listed with, holds H.264 (and AAC with audio, in any
  // segment long enough to hold some; none without) by ffprobe's count of
  // packets, and its first video frame decodes as a key frame. Dates follow
  // durations within a session and never go back across sessions. Returns
  // what is wrong.
  std::vector<std::string> check_files(bool audio) {
    std::vector<std::string> out;
    std::vector<listed_t> all = listed();
    for (size_t i = 0; i < all.size(); i++) {
      const listed_t &e = all[i];
      if (i > 0 && all[i - 1].sequence + 1 == e.sequence) {
        const listed_t &before = all[i - 1];
        gint64 end = before.date_ms + std::llround(before.duration * 1000);
        if (e.marked ? e.date_ms < end : std::llabs(e.date_ms - end) > 3)
          out.push_back(e.uri + " dated " + std::to_string(e.date_ms) + " ms after " + before.uri +
                        " dated " + std::to_string(before.date_ms) + " ms for " +
                        std::to_string(before.duration) + " s");
      }
      std::string path = in_dir(e.uri);
      long long size = file_size(path);
      if (size < 0)
        continue; // gone since, as it may be
      if (size != e.size) {
        out.push_back(e.uri + " was listed with " + std::to_string(e.size) + " bytes, now has " +
                      std::to_string(size));
        continue;
      }
      std::map<std::string, long> packets = probe_packets(path);
      bool aac_expected = audio && e.duration >= 0.5;
      if (packets["h264"] <= 0 || (aac_expected && packets["aac"] <= 0) || (!audio && packets["aac"] != 0))
        out.push_back(e.uri + ": h264 " + std::to_string(packets["h264"]) + " packets, aac " +
                      std::to_string(packets["aac"]) + (audio ? " (audio sent)" : " (no audio sent)"));
      std::string first;
      run_command({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "frame=key_frame", "-read_intervals", "%+#1", "-of", "csv=p=0", path},
                  &first);
      // "1" (with "," and blank lines when the frame carries side data),
      // and no error line.
      std::string rest = first.substr(std::min(first.find_first_of(",\n"), first.size()));
      if (first.rfind('1', 0) != 0 || rest.find_first_not_of(",\n") != std::string::npos)
        out.push_back(e.uri + (e.marked ? " (first of a session)" : "") +
                      ": first video frame is no decodable key frame: " + first);
    }
    return out;
  }

private:
  std::string in_dir(const std::string &name) const { return dir_ + "/" + name; }

  void run() {
    while (!stop_) {
      read_once();
      g_usleep(25000);
    }
  }

  void fault(const std::string &what) {
    if (faults_.size() < MAX_FAULTS)
      faults_.push_back(what);
  }

  void read_once() {
    std::string text = read_file(path_);
    gint64 seen = now_us();
    std::lock_guard<std::mutex> guard(lock_);
    if (texts_.empty() && text.empty())
      return; // not written yet
    if (!texts_.empty() && texts_.back() == text)
      return;
    texts_.push_back(text);
    take(text, seen);
  }

  // Checks a new text against itself, the directory and every earlier one.
  void take(const std::string &text, gint64 seen) {
    playlist_text_t p;
    if (text.empty()) {
      fault("playlist empty or gone after it was written");
      return;
    }
    if (text.find("#EXT-X-ENDLIST") != std::string::npos) {
      fault("EXT-X-ENDLIST:\n" + text);
      return;
    }
    std::string why = parse_playlist(text, &p);
    if (!why.empty()) {
      fault("torn playlist (" + why + "):\n" + text);
      return;
    }
    // A player that loaded the previous text may still fetch what leaves it.
    std::string removed;
    for (const std::string &uri : window_) {
      bool kept =
          std::any_of(p.entries.begin(), p.entries.end(), [&](const listed_t &e) { return e.uri == uri; });
      if (!kept && file_size(in_dir(uri)) < 0)
        removed.append(uri).append(" ");
    }
    if (!removed.empty())
      fault(removed + "removed as they left the window:\n" + text);
    window_.clear();
    for (const listed_t &e : p.entries)
      window_.push_back(e.uri);
    if (p.media_sequence < last_media_sequence_)
      fault("media sequence went back from " + std::to_string(last_media_sequence_) + ":\n" + text);
    last_media_sequence_ = p.media_sequence;
    gint64 now_ms = g_get_real_time() / 1000;
    for (const listed_t &e : p.entries) {
      if (static_cast<long long>(std::floor(e.duration + 0.5)) > p.target)
        fault(e.uri + " lasts more than the target duration:\n" + text);
      auto uri = by_uri_.find(e.uri);
      if (uri != by_uri_.end() && uri->second != e.sequence)
        fault(e.uri + " had sequence " + std::to_string(uri->second) + ", now " + std::to_string(e.sequence) +
              ":\n" + text);
      long long size = file_size(in_dir(e.uri));
      if (size < 0)
        fault(e.uri + " listed but missing:\n" + text);
      auto known = by_sequence_.find(e.sequence);
      if (known != by_sequence_.end()) {
        const listed_t &k = known->second;
        if (k.uri != e.uri || k.marked != e.marked || k.discontinuity != e.discontinuity ||
            k.duration != e.duration || k.date_ms != e.date_ms)
          fault("sequence " + std::to_string(e.sequence) + " was " + k.uri + " (discontinuity " +
                std::to_string(k.discontinuity) + (k.marked ? ", marked" : "") + "), now:\n" + text);
        else if (size >= 0 && size != k.size)
          fault(e.uri + " changed from " + std::to_string(k.size) + " to " + std::to_string(size) +
                " bytes while listed");
        continue;
      }
      listed_t entry = e;
      entry.seen = seen;
      entry.size = size;
      if (size == 0 || (size > 0 && size % TS_PACKET != 0))
        fault(e.uri + " listed with " + std::to_string(size) + " bytes, no whole MPEG-TS file");
      // Dated from the camera's media, within the run.
      if (e.date_ms < started_ms_ - 60000 || e.date_ms > now_ms + 5000)
        fault(e.uri + " dated " + std::to_string(e.date_ms) + " ms, outside the run");
      by_sequence_[e.sequence] = entry;
      by_uri_[e.uri] = e.sequence;
    }
  }

  std::string dir_;
  std::string path_;
  gint64 started_ms_;
  std::mutex lock_;
  std::vector<std::string> texts_;
  std::vector<std::string> faults_;
  std::map<uint64_t, listed_t> by_sequence_;
  std::map<std::string, uint64_t> by_uri_;
  std::vector<std::string> window_; // of the latest whole text
  long long last_media_sequence_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_; // last: starts once everything else is set
};

std::string lines(const std::vector<std::string> &items) {
  std::string out;
  for (const auto &item : items)
    out += item + "\n";
  return out;
}

struct ContinuityTest : E2E {
  std::string earlier; // what earlier runs of the service logged
  int runs = 1;
  gint64 began = now_us();

  void TearDown() override {
    if (HasFailure() && !earlier.empty())
      fprintf(stderr, "--- earlier runs of the service ---\n%s\n", earlier.c_str());
    E2E::TearDown();
  }

  std::string playlist() const { return camdir("cam") + "/playlist.m3u8"; }

  // Starts a test camera with args (GOP 1 s) and the service relaying it as
  // "cam" with target-duration=1, and waits for its first two segments.
  void relay(child_t &cam, const std::vector<std::string> &args, int max_files, std::string *url) {
    *url = start_testcam(cam, dir, "cam", args);
    ASSERT_FALSE(url->empty()) << cam.err();
    // max_files: the window; 0: the default window, every file kept.
    configure(max_files > 0 ? "target-duration=1\nplaylist-length=" + std::to_string(max_files) + "\n"
                            : "target-duration=1\nmax-files=0\n",
              "[cam]\nurl=" + *url + "\n");
    start();
    ASSERT_TRUE(wait_segments("cam", 2, 20)) << state_word(camdir("cam"));
  }

  // Starts the service again, on the same configuration, once it has ended.
  void restart() {
    earlier += log();
    runs++;
    spawn(service, {VIDSTOW, "-d", "-v", "-f", conf}, dir, "vidstow" + std::to_string(runs));
  }

  // After a break that was over at since (monotonic: nothing of the old
  // session is listed from then on): new segments are listed, and the first
  // of them begins a session, marked as a discontinuity, right after the
  // last sequence number (and the skipped ones: a segment cut short by a
  // kill keeps the number it may have been shown with) and with a file
  // number never used before. *first: that segment.
  void expect_new_session(playlist_watch_t &watch, gint64 since, listed_t *first = nullptr,
                          uint64_t skipped = 0) {
    ASSERT_TRUE(wait_for([&] { return watch.listed_since(since).size() >= 2; }, 25))
        << state_word(camdir("cam")) << "\n"
        << read_file(playlist());
    std::vector<listed_t> all = watch.listed();
    std::vector<listed_t> fresh = watch.listed_since(since);
    const listed_t &begins = fresh.front();
    if (first != nullptr)
      *first = begins;
    uint64_t last_sequence = 0;
    uint64_t last_number = 0;
    for (const auto &e : all) {
      if (e.seen < since) {
        last_sequence = std::max(last_sequence, e.sequence);
        last_number = std::max(last_number, e.number);
      }
    }
    EXPECT_TRUE(begins.marked) << begins.uri << " is not marked as a discontinuity\n"
                               << read_file(playlist());
    EXPECT_EQ(begins.sequence, last_sequence + 1 + skipped) << begins.uri;
    EXPECT_GT(begins.number, last_number) << begins.uri;
  }

  // Waits until the camera is tried again after the loss of its relay: its
  // state leaves DICONNECTED only once the relay is gone and its last
  // segment listed. *since: when it did.
  void wait_retry(gint64 *since) {
    ASSERT_TRUE(wait_for([&] { return state_word(camdir("cam")) != "DICONNECTED"; }, 15))
        << state_word(camdir("cam"));
    *since = now_us();
  }

  // Stops the service in order and the observer: everything it checked held
  // over the whole run, and every segment still on disk is whole.
  void finish(playlist_watch_t &watch, bool audio) {
    service.signal(SIGINT);
    ASSERT_TRUE(service.wait_exit(10));
    EXPECT_EQ(service.exit_code(), 0);
    watch.finish();
    std::vector<std::string> faults = watch.faults();
    EXPECT_TRUE(faults.empty()) << lines(faults);
    std::vector<std::string> files = watch.check_files(audio);
    EXPECT_TRUE(files.empty()) << lines(files);
    std::vector<listed_t> all = watch.listed();
    fprintf(stderr, "%zu playlist texts, segments %s to %s, %.1f s\n", watch.texts(),
            all.empty() ? "-" : all.front().uri.c_str(), all.empty() ? "-" : all.back().uri.c_str(),
            static_cast<double>(now_us() - began) / G_USEC_PER_SEC);
  }

  // The service stopped by sig (with max_files, relaying a camera sending
  // args) and started again on the same directory: the playlist goes on.
  void stop_and_start_again(int sig, int max_files, const std::vector<std::string> &args) {
    bool audio = std::find(args.begin(), args.end(), "--audio") != args.end();
    playlist_watch_t watch(camdir("cam"));
    child_t cam;
    std::string url;
    ASSERT_NO_FATAL_FAILURE(relay(cam, args, max_files, &url));
    ASSERT_TRUE(wait_segments("cam", 3, 10));
    if (sig == SIGKILL) {
      // Killed while writing a segment: between the listing of one segment
      // and the start of the next file there is none being written.
      ASSERT_TRUE(wait_for(
          [&] {
            std::vector<std::string> listed = playlist_segments(playlist());
            std::set<uint64_t> files = segment_files(camdir("cam"));
            return !listed.empty() && !files.empty() && segment_file(*files.rbegin()) != listed.back();
          },
          5));
    }
    gint64 stopped = now_us();
    service.signal(sig);
    ASSERT_TRUE(service.wait_exit(10));
    ASSERT_TRUE(wait_for([&] { return watch.caught_up(); }, 2));
    std::vector<listed_t> before = watch.listed();
    ASSERT_FALSE(before.empty());
    uint64_t last_listed = before.back().number;
    std::vector<std::string> listed_at_stop = playlist_segments(playlist());
    std::set<uint64_t> unlisted; // out of the window, or partly written
    for (uint64_t number : segment_files(camdir("cam")))
      if (std::find(listed_at_stop.begin(), listed_at_stop.end(), segment_file(number)) ==
          listed_at_stop.end())
        unlisted.insert(number);
    uint64_t partial = 0;
    if (sig == SIGKILL) {
      // Killed while writing a segment: that file is there, unlisted.
      ASSERT_EQ(std::count_if(unlisted.begin(), unlisted.end(), [&](uint64_t n) { return n > last_listed; }),
                1)
          << read_file(playlist());
      partial = *unlisted.rbegin();
    } else {
      EXPECT_EQ(service.exit_code(), 0) << log();
      EXPECT_EQ(log().find("did not stop in time"), std::string::npos) << log();
      // The segment in progress was listed by the stop, and no part of one
      // is left.
      EXPECT_GE(before.back().seen, stopped) << read_file(playlist());
      EXPECT_TRUE(unlisted.empty() || *unlisted.rbegin() < last_listed) << read_file(playlist());
    }

    gint64 since = now_us();
    restart();
    listed_t first;
    ASSERT_NO_FATAL_FAILURE(expect_new_session(watch, since, &first, sig == SIGKILL ? 1 : 0));
    // The start removed the partial file with its first playlist; the segments that had
    // just left the window stay, kept (max-files=0), or go once the files
    // kept outnumber max-files. The numbering goes on after the partial file.
    for (uint64_t number : unlisted) {
      std::string path = camdir("cam") + "/" + segment_file(number);
      if (number > last_listed) {
        EXPECT_FALSE(file_exists(path)) << segment_file(number);
      } else if (max_files == 0) {
        EXPECT_TRUE(file_exists(path)) << segment_file(number);
      } else {
        EXPECT_TRUE(wait_for([&] { return !file_exists(path); }, 20)) << segment_file(number);
      }
    }
    if (sig == SIGKILL) {
      EXPECT_GT(first.number, partial) << first.uri;
    }
    ASSERT_NO_FATAL_FAILURE(finish(watch, audio));
    if (max_files == 0) {
      // Every segment of both runs is kept, from the first, on disk.
      std::vector<listed_t> all = watch.listed();
      EXPECT_EQ(all.front().sequence, 0u);
      for (const listed_t &e : all)
        EXPECT_TRUE(file_exists(camdir("cam") + "/" + e.uri)) << e.uri;
    }
  }
};

TEST_F(ContinuityTest, CameraKilledAndBackOnItsPortContinuesThePlaylist) {
  const std::vector<std::string> args = {"--gop", "1", "--audio", "aac-generic"};
  playlist_watch_t watch(camdir("cam"));
  child_t cam;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(relay(cam, args, 5, &url));

  gint64 killed = now_us();
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  // The relay fails within a fraction of a second.
  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 2)) << state_word(camdir("cam"));
  // The camera stays away for 4 s, then comes back on its port.
  gint64 away = killed + gint64{4} * G_USEC_PER_SEC - now_us();
  if (away > 0)
    g_usleep(static_cast<gulong>(away));
  child_t back;
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(url), args));
  gint64 since = 0;
  ASSERT_NO_FATAL_FAILURE(wait_retry(&since));
  ASSERT_NO_FATAL_FAILURE(expect_new_session(watch, since));
  finish(watch, true);
}

TEST_F(ContinuityTest, CameraStalledIsDroppedByTheWatchdogAndContinuesWhenBack) {
  playlist_watch_t watch(camdir("cam"));
  child_t cam;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(relay(cam, {"--gop", "1", "--stall-after", "7"}, 5, &url));
  ASSERT_TRUE(wait_for([&] { return cam.err().find("stalling") != std::string::npos; }, 15)) << cam.err();
  gint64 stalled = now_us();

  // The session stays open while nothing flows: only the watchdog can tell,
  // after max(20 s, 3 x 1 s).
  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 30)) << state_word(camdir("cam"));
  double noticed = static_cast<double>(now_us() - stalled) / G_USEC_PER_SEC;
  EXPECT_GE(noticed, 19.5);
  EXPECT_LE(noticed, 26 * time_scale());
  EXPECT_NE(log().find("[stall]"), std::string::npos) << log();

  // The camera is back, sending, on its port before the next probe.
  cam.signal(SIGKILL);
  ASSERT_TRUE(cam.wait_exit(5));
  child_t back;
  ASSERT_TRUE(restart_testcam(back, dir, "back", url_port(url), {"--gop", "1"}));
  gint64 since = 0;
  ASSERT_NO_FATAL_FAILURE(wait_retry(&since));
  ASSERT_NO_FATAL_FAILURE(expect_new_session(watch, since));
  finish(watch, false);
}

// A hole of 4 s in the media, well below the watchdog's 20 s, with
// target-duration=1: the camera pauses while its session stays up, or the
// service itself is stopped (SIGSTOP) and continued. The segment before the
// hole ends at its last frame, the next begins after it as a discontinuity,
// no EXTINF spans the hole, and the target duration stays 1. The relay goes
// on: no reconnect.
struct Hole {
  const char *name;
  std::vector<std::string> args; // of the test camera
  bool stop_service;
};

// Names the case in test listings (rather than its bytes).
void PrintTo(const Hole &hole, std::ostream *os) {
  *os << hole.name;
}

struct HoleTest : ContinuityTest, ::testing::WithParamInterface<Hole> {};

TEST_P(HoleTest, EndsTheSegmentBeforeItAndMarksTheNext) {
  const Hole &hole = GetParam();
  playlist_watch_t watch(camdir("cam"));
  child_t cam;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(relay(cam, hole.args, 5, &url));
  ASSERT_TRUE(wait_segments("cam", 3, 10));
  if (hole.stop_service) {
    service.signal(SIGSTOP);
    g_usleep(4 * G_USEC_PER_SEC); // the hole itself: nothing to poll while the service is stopped
    service.signal(SIGCONT);
  } else {
    ASSERT_TRUE(wait_for([&] { return cam.err().find("pause over") != std::string::npos; }, 20)) << cam.err();
  }
  gint64 resumed_ms = g_get_real_time() / 1000;
  gint64 after = now_us();
  ASSERT_TRUE(wait_for([&] { return watch.listed_since(after).size() >= 3; }, 15)) << read_file(playlist());
  std::string text = read_file(playlist());
  finish(watch, false);

  std::vector<listed_t> all = watch.listed();
  int holes = 0;
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_LT(all[i].duration, 1.5) << all[i].uri << " spans the hole\n" << text;
    if (i == 0 || !all[i].marked)
      continue;
    holes++;
    // Dated after the hole: 4 s at least (less the last frame's duration)
    // after the end of the segment before it.
    gint64 end = all[i - 1].date_ms + std::llround(all[i - 1].duration * 1000);
    EXPECT_GE(all[i].date_ms - end, 3000) << all[i].uri << "\n" << text;
    // Dated from the arrival of its key frame, within a key-frame interval
    // (1 s) of the media's return.
    EXPECT_LE(all[i].date_ms, resumed_ms + 1500) << all[i].uri << "\n" << text;
  }
  EXPECT_EQ(holes, 1) << text;
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:1\n"), std::string::npos) << text;
  EXPECT_EQ(count_substr(log(), "camera_reconnect"), 0) << log();
  EXPECT_EQ(log().find("[stall]"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Pause, HoleTest,
    ::testing::Values(Hole{"camera", {"--gop", "1", "--pause-at", "6", "--pause-for", "4"}, false},
                      Hole{"service", {"--gop", "1"}, true}),
    [](const ::testing::TestParamInfo<Hole> &p) { return p.param.name; });

// Key frames 2.5 s apart with target-duration=1: segments last a key-frame
// interval, the target duration covers them (3), and nothing is taken for a
// hole or an overdue key frame.
TEST_F(ContinuityTest, LongKeyFrameIntervalsMakeLongerSegmentsAndNoHoles) {
  playlist_watch_t watch(camdir("cam"));
  child_t cam;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(relay(cam, {"--gop", "2.5"}, 3, &url));
  ASSERT_TRUE(wait_for([&] { return watch.listed().size() >= 6; }, 20)) << read_file(playlist());
  std::string text = read_file(playlist());
  finish(watch, false);
  std::vector<listed_t> all = watch.listed();
  // The first starts where the stream was joined, the last where the
  // service stopped.
  for (size_t i = 1; i + 1 < all.size(); i++) {
    EXPECT_FALSE(all[i].marked) << all[i].uri << "\n" << text;
    EXPECT_NEAR(all[i].duration, 2.5, 0.1) << all[i].uri << "\n" << text;
  }
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:3\n"), std::string::npos) << text;
  // Three target durations listed: four segments where max-files is 3.
  EXPECT_EQ(count_substr(text, "#EXTINF:"), 4) << text;
}

// A camera that stops sending key frames while its other frames still flow:
// no segment grows past twice its key-frame interval, the relay is renewed
// after 60 s without a key frame (and said so), and the new session (for
// which the camera sends key frames again) continues the playlist.
TEST_F(ContinuityTest, CameraWithoutKeyFramesIsRenewedWithoutAHugeSegment) {
  playlist_watch_t watch(camdir("cam"));
  child_t cam;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(relay(cam, {"--gop", "1", "--no-keyframes-after", "5"}, 5, &url));
  ASSERT_TRUE(wait_for([&] { return cam.err().find("no more key frames") != std::string::npos; }, 10))
      << cam.err();
  gint64 stopped = now_us();
  long long before = 0;
  for (const listed_t &e : watch.listed())
    before = std::max(before, e.size);
  ASSERT_GT(before, 0);

  ASSERT_TRUE(wait_state("cam", "DICONNECTED", 75)) << state_word(camdir("cam"));
  double noticed = static_cast<double>(now_us() - stopped) / G_USEC_PER_SEC;
  EXPECT_GE(noticed, 58.0);
  EXPECT_LE(noticed, 66 * time_scale());
  EXPECT_NE(log().find("[stall] no key frame from " + url + " for 60 s (camera cam)"), std::string::npos)
      << log();
  // Nothing grew meanwhile, listed or not.
  for (uint64_t number : segment_files(camdir("cam"))) {
    long long size = file_size(camdir("cam") + "/" + segment_file(number));
    EXPECT_LE(size, 3 * before) << segment_file(number);
  }
  gint64 since = 0;
  ASSERT_NO_FATAL_FAILURE(wait_retry(&since));
  ASSERT_NO_FATAL_FAILURE(expect_new_session(watch, since));
  std::string text = read_file(playlist());
  finish(watch, false);
  double longest = 0;
  for (const listed_t &e : watch.listed()) {
    EXPECT_LE(e.duration, 2.3) << e.uri << "\n" << text;
    longest = std::max(longest, e.duration);
  }
  fprintf(stderr, "longest segment %.3f s, [stall] %.1f s after the last key frame was sent\n", longest,
          noticed);
}

// max-files=0: the next start keeps every segment of the first run, from the
// first, and overwrites none.
TEST_F(ContinuityTest, ServiceStoppedWithSigintContinuesAndKeepsEverySegmentWithMaxFilesZero) {
  stop_and_start_again(SIGINT, 0, {"--gop", "1", "--audio", "aac-generic"});
}

TEST_F(ContinuityTest, ServiceStoppedWithSigtermContinuesItsWindow) {
  stop_and_start_again(SIGTERM, 3, {"--gop", "1"});
}

TEST_F(ContinuityTest, ServiceKilledLeavesAPartialSegmentThatTheNextStartRemoves) {
  stop_and_start_again(SIGKILL, 4, {"--gop", "1"});
}

// Size of the scratch filesystem for the disk-full test.
constexpr const char *SMALL_FS = "size=4m";

// A tmpfs of its own under path, unmounted when done; ok is false where
// this process may not mount.
struct small_fs_t {
  std::string path;
  bool ok = false;
  explicit small_fs_t(std::string where) : path(std::move(where)) {
    ok = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, SMALL_FS) == 0;
  }
  small_fs_t(const small_fs_t &) = delete;
  small_fs_t &operator=(const small_fs_t &) = delete;
  ~small_fs_t() {
    if (ok)
      umount2(path.c_str(), MNT_DETACH);
  }
};

// Fills the filesystem of path with one file until no byte more fits.
void fill(const std::string &file) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(65536, 'x');
  for (size_t size = block.size(); size > 0; size /= 2)
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size))
      ;
  close(fd);
}

TEST_F(ContinuityTest, FullDiskFailsTheRelayWhichComesBackByItselfAndContinuesThePlaylist) {
  small_fs_t fs(base);
  if (!fs.ok)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << g_strerror(errno) << "); needs root or CAP_SYS_ADMIN";
  playlist_watch_t watch(camdir("cam"));
  state_watch_t states({camdir("cam")});
  child_t cam;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(relay(cam, {"--gop", "1"}, 3, &url));

  fill(base + "/filler");
  // The segment that cannot be written fails the relay, which is tried
  // again every 5 s, said once.
  ASSERT_TRUE(wait_for([&] { return log().find("No space left on device") != std::string::npos; }, 20))
      << log();
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), "camera_reconnect") >= 1; }, 15)) << log();
  gint64 retried = now_us();
  ASSERT_TRUE(wait_for([&] { return count_substr(log(), "camera_reconnect") >= 2; }, 15)) << log();
  EXPECT_GE(static_cast<double>(now_us() - retried) / G_USEC_PER_SEC, 4.5);
  ASSERT_TRUE(service.running());
  EXPECT_EQ(count_substr(log(), ".ts: No space left on device"), 1) << log();
  // The loss is in the state file unless the full disk refused that too, and
  // then said so.
  EXPECT_TRUE(states.count(0, "DICONNECTED") >= 1 ||
              service.err().find("camera_set_state: cannot open " + camdir("cam") + "/state") !=
                  std::string::npos)
      << join_words(states.history(0)) << "\n"
      << service.err();

  // Room again: the camera comes back by itself and the playlist goes on.
  gint64 freed = now_us();
  ASSERT_EQ(g_unlink((base + "/filler").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(expect_new_session(watch, freed));
  EXPECT_TRUE(wait_state("cam", "CONNECTED", 5)) << state_word(camdir("cam"));
  states.finish();
  EXPECT_TRUE(states.torn.empty()) << "torn state file: '" << states.torn.front() << "' of " << states.reads;
  fprintf(stderr, "state words: %s (%ld reads)\n", join_words(states.history(0)).c_str(), states.reads);
  finish(watch, false);
}

} // namespace
