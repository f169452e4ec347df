// Figures for a week of 1 s segments kept by one camera (604,800 files,
// each a few bytes): the cost of the live playlist at every segment, of a
// retention pass, and of rebuilding the index at start.
//
//   build/retention_bench [--segments N] [--dir PATH]
//
// The files go into a scratch directory below PATH (default $TMPDIR or
// /tmp), removed at the end. Not a test: run it by hand.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fileio/fileio.h"
#include "playlist/store.h"
#include "retention/recording.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

} // namespace

int main(int argc, char *argv[]) {
  gint64 segments = 604800;
  const char *tmp = g_getenv("TMPDIR");
  std::string parent = tmp != nullptr ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--segments")
      segments = g_ascii_strtoll(argv[i + 1], nullptr, 10);
    else if (key == "--dir")
      parent = argv[i + 1];
  }
  std::string dir = parent + "/vidstow-retention-bench-XXXXXX";
  if (g_mkdtemp(dir.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  int dirfd = open_directory_at(AT_FDCWD, dir);
  const gint64 second = G_USEC_PER_SEC;
  const gint64 hour_us = 3600 * second;
  const gint64 start = (g_get_real_time() / hour_us - gint64{24} * 7) * hour_us;
  std::printf("%lld segments of 1 s in %s\n", static_cast<long long>(segments), dir.c_str());

  recording_t rec;
  recording_open(&rec, dirfd, dir, playlist_t{}, 1, start, true);
  playlist_store_t store;
  store_open(&store, dirfd, dir, 1, 5, start, true);

  // The files, as a week of recording leaves them.
  auto t = clock_type::now();
  const std::string payload(188, 'G');
  for (gint64 n = 0; n < segments; n++) {
    int fd =
        openat(dirfd, segment_name(static_cast<uint64_t>(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, payload.data(), payload.size()) < 0) {
      perror("segment");
      return 1;
    }
    close(fd);
  }
  std::printf("  writing the files (setup):                 %8.0f ms\n", ms_since(t));

  // Every segment indexed and appended to its hour's playlist as it closes;
  // the live playlist (5 segments) written at every segment.
  double live_total = 0, live_worst = 0, add_total = 0, add_worst = 0;
  for (gint64 n = 0; n < segments; n++) {
    gint64 at = start + n * second;
    auto t0 = clock_type::now();
    store_add(&store, static_cast<uint64_t>(n), 1.0, at, n == 0);
    store_write(&store, nullptr, at);
    double live = ms_since(t0);
    auto t1 = clock_type::now();
    recording_add(&rec, {static_cast<uint64_t>(n), at, 1.0, payload.size(), n == 0});
    double add = ms_since(t1);
    live_total += live;
    live_worst = std::max(live_worst, live);
    add_total += add;
    add_worst = std::max(add_worst, add);
  }
  double n_seg = static_cast<double>(segments);
  std::printf("  live playlist write per segment:           %8.3f ms mean, %.3f ms worst\n",
              live_total / n_seg, live_worst);
  std::printf(
      "  index + hourly playlist per segment:       %8.3f ms mean, %.3f ms worst (hour closes included)\n",
      add_total / n_seg, add_worst);

  // A pass that finds nothing to delete, over every segment kept.
  std::vector<retention_camera_t> cameras = {{"cam", &rec, {0, gint64{8} * 86400 * second, 0, 11}}};
  gint64 now = start + segments * second;
  retention_pass_t pass;
  t = clock_type::now();
  const int rounds = 1000;
  for (int i = 0; i < rounds; i++) {
    retention_begin(&pass, filesystem_space, dirfd, 1, 0);
    while (retention_step(&pass, cameras, now, g_get_monotonic_time(), 256)) {
    }
  }
  double idle = ms_since(t) / rounds;
  std::printf("  retention pass, nothing to delete:         %8.3f ms (%.3f ms per 100,000 kept)\n", idle,
              idle * 100000 / n_seg);

  // A pass that deletes the oldest hour (keep-for one hour shorter).
  cameras[0].limits.keep_for = (segments - 3600) * second;
  t = clock_type::now();
  retention_begin(&pass, filesystem_space, dirfd, 0, 0);
  int steps = 1;
  while (retention_step(&pass, cameras, now, g_get_monotonic_time(), 256))
    steps++;
  double hour = ms_since(t);
  std::printf("  retention pass deleting an hour (%zu):    %8.1f ms in %d steps of at most 256 files\n",
              static_cast<size_t>(segments) - rec.index.size(), hour, steps);

  // The index rebuilt at start from the directory.
  recording_t again;
  t = clock_type::now();
  recording_open(&again, dirfd, dir, store.playlist, 1, now, true);
  std::printf("  index rebuild at start (%zu kept):     %8.0f ms\n", again.index.size(), ms_since(t));

  close(dirfd);
  std::string rm = "rm -rf '" + dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
