// vidstow: republishes RTSP cameras as HLS files on local disk.
#include <fcntl.h>
#include <getopt.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera/camera_set.h"
#include "config/config.h"
#include "fdbudget/fdbudget.h"
#include "fileio/fileio.h"
#include "metrics/metrics.h"
#include "pipeline/pipeline.h"
#include "retention/recording.h"
#include "rtsp/session.h"
#include "segmenter/segmenter.h"
#include "shard/shard.h"
#include "web/web.h"

// Everything here is the main thread's: written during start-up and then
// only on the main loop (signal handlers and timers run there).
namespace {

GMainLoop *loop = nullptr;

// The stop has begun: a reload asked for later is not done.
bool stopping = false;

// The command line's, set before the loop runs: the configuration file, and
// RTSP over TCP only (copied into every settings snapshot).
std::string conf_file = "/etc/hls.conf";
int32_t force_tcp = 0;
// --shard I/N: overrides the file's shard (copied into every snapshot).
bool shard_given = false;
shard_t shard_arg;

// The cameras and the settings in force (main loop). Never freed: the
// process ends with the loop.
camera_set_t &cameras = *new camera_set_t();

const std::string &metrics_file() {
  return cameras.settings->metrics_file;
}

// Seconds between two writes of the metrics file.
constexpr guint METRICS_PERIOD = 5;
gint64 start_time = 0;     // real time (µs) the service started
guint metrics_timer = 0;   // the periodic write, 0 when no metrics file
guint metrics_pending = 0; // a write after a change of state, 0 when none
std::string metrics_fault; // why the last write failed, empty: it did not

void print_help() {
  fprintf(stderr, "usage: vidstow [-htvd][-f filename]\n");
  fprintf(stderr, "       vidstow clip [-f filename] CAMERA FROM TO OUT.ts\n");
  fprintf(stderr, "-h help message\n");
  fprintf(stderr, "-t force rtsp over tcp\n");
  fprintf(stderr, "-v verbose\n");
  fprintf(stderr, "-d foreground (debug mode)\n");
  fprintf(stderr, "-f filename\tfilename of the config file (default: %s)\n", conf_file.c_str());
  fprintf(stderr, "--shard I/N\tthis instance is shard I of N (overrides [generic] shard)\n");
}

std::string metrics_text() {
  std::vector<camera_metrics_t> metrics = camera_set_metrics(&cameras);
  double now = static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC;
  instance_metrics_t instance;
  instance.shard = cameras.settings->shard.index;
  instance.shards = cameras.settings->shard.count;
  return metrics_render(metrics, static_cast<double>(start_time) / G_USEC_PER_SEC, now, instance);
}

// What the web server is told of the cameras in force, when it asks.
std::vector<web_camera_t> web_cameras() {
  std::vector<web_camera_t> out;
  for (const camera_t *camera : cameras.cameras) {
    web_camera_t c;
    c.name = camera->conf.name;
    c.state = camera->state;
    c.state_since = camera->state_since;
    c.h264 = camera->offer.has_h264 != 0;
    c.audio_type = camera->offer.audio_type;
    c.segments = camera->counters.segments.load();
    c.bytes = camera->counters.bytes.load();
    c.last_segment_time = camera->counters.last_segment_time.load();
    c.probe_failures = camera->probe_failures;
    c.probe_fault = camera->probe_fault;
    out.push_back(std::move(c));
  }
  return out;
}

std::shared_ptr<const settings_t> web_settings() {
  return cameras.settings;
}

void write_metrics() {
  if (metrics_file().empty())
    return;
  std::string why;
  if (write_file_atomically(metrics_file(), metrics_text(), &why)) {
    metrics_fault.clear();
  } else if (why != metrics_fault) {
    g_message("cannot write the metrics file %s: %s", metrics_file().c_str(), why.c_str());
    metrics_fault = why;
  }
}

gboolean metrics_tick(gpointer /*data*/) {
  write_metrics();
  return G_SOURCE_CONTINUE;
}

gboolean metrics_now(gpointer /*data*/) {
  metrics_pending = 0;
  write_metrics();
  return G_SOURCE_REMOVE;
}

// A state changed: the metrics file follows on the next turn of the loop.
void state_changed(gpointer /*data*/) {
  if (!metrics_file().empty() && metrics_pending == 0)
    metrics_pending = g_idle_add(metrics_now, nullptr);
}

// A metrics file the configuration no longer names is removed: left behind,
// it would be served with its last values (a camera up) for ever.
void remove_metrics_file(const std::string &path) {
  if (path.empty())
    return;
  if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
    g_message("cannot remove the former metrics file %s: %s", path.c_str(), g_strerror(errno));
}

void arm_metrics() {
  if (metrics_file().empty()) {
    if (metrics_timer != 0)
      g_source_remove(metrics_timer);
    metrics_timer = 0;
    return;
  }
  if (metrics_timer == 0)
    metrics_timer = g_timeout_add_seconds(METRICS_PERIOD, metrics_tick, nullptr);
  write_metrics();
}

// How long the stop waits for relays to end and list their last segment.
constexpr gint64 STOP_WAIT = gint64{5} * G_USEC_PER_SEC;

gboolean sigint_handle(gpointer /*data*/) {
  if (stopping)
    return G_SOURCE_REMOVE; // SIGINT and SIGTERM both
  stopping = true;
  g_message("catched SIGINT");
  camera_set_halt(&cameras);
  // The relays have listed their last segment; the loop runs on until their
  // release is reported and their sessions' TEARDOWN is answered (each
  // waited for a few seconds at most).
  bool up = false;
  guint alarm = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(STOP_WAIT / 1000),
      [](gpointer data) {
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &up, nullptr);
  while (relays_releasing() + rtsp_sessions_tearing_down() > 0 && !up)
    g_main_context_iteration(nullptr, TRUE);
  if (!up)
    g_source_remove(alarm);
  if (relays_releasing() + rtsp_sessions_tearing_down() > 0)
    g_message("some camera sessions did not stop in time; their TEARDOWN went unanswered");
  write_metrics();
  web_stop();
  g_usleep(50000);
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

// Whether basedir names a directory; says so when it does not.
bool basedir_exists(const std::string &dir) {
  if (g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR))
    return true;
  fprintf(stderr, "directory %s doesn't exist\n", dir.c_str());
  return false;
}

// Says when dir lets others replace the camera directories in it: a
// directory writable by every user, without the sticky bit that /tmp has,
// lets any local user rename or remove what it holds.
void warn_if_open_to_all(const std::string &dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0)
    return;
  fprintf(stderr,
          "vidstow: directory %s is writable by every user and has no sticky bit: any local user can remove "
          "or replace the camera directories in it, and so what viewers get; chmod o-w %s (or chmod +t)\n",
          dir.c_str(), dir.c_str());
}

// Re-reads the configuration file: cameras added start, cameras removed
// stop, cameras whose location or credentials changed restart, the others
// are not touched. A change of basedir, target-duration or playlist-length
// restarts every camera (their playlists continue). A file that start-up
// would refuse is refused: everything goes on as it was.
gboolean sighup_handle(gpointer /*data*/) {
  if (stopping) {
    g_message("catched SIGHUP: not reloading, the service is stopping");
    return G_SOURCE_CONTINUE;
  }
  g_message("catched SIGHUP: reloading %s", conf_file.c_str());
  config_t next;
  if (read_config(conf_file.c_str(), &next) < 0) {
    g_message("reload refused: %s cannot be used (see above); the running configuration stays",
              conf_file.c_str());
    return G_SOURCE_CONTINUE;
  }
  if (!basedir_exists(next.settings.basedir)) {
    g_message("reload refused: directory %s doesn't exist; the running configuration stays",
              next.settings.basedir.c_str());
    return G_SOURCE_CONTINUE;
  }
  next.settings.force_tcp = force_tcp;
  // The shard stays the one the service started with: cameras of the set
  // would otherwise disagree about which are this instance's.
  if (!shard_given && (next.settings.shard.index != cameras.settings->shard.index ||
                       next.settings.shard.count != cameras.settings->shard.count))
    g_message("reload: shard=%s differs from the running shard %s; it takes effect at the next start",
              shard_text(next.settings.shard).c_str(), shard_text(cameras.settings->shard).c_str());
  next.settings.shard = cameras.settings->shard;
  const settings_t &now = *cameras.settings;
  if (next.settings.basedir != now.basedir)
    warn_if_open_to_all(next.settings.basedir);
  if (settings_restart_cameras(now, next.settings))
    g_message("reload: basedir, target-duration or playlist-length changed: every camera restarts");
  if (next.settings.metrics_file != now.metrics_file) {
    metrics_fault.clear();
    remove_metrics_file(now.metrics_file);
  }
  camera_set_reload(&cameras, next);
  arm_metrics();
  return G_SOURCE_CONTINUE;
}

// Raises the limit of open files as far as allowed, and says so when even
// that cannot hold every camera: those that do not fit wait for room.
void check_descriptors() {
  uint64_t limit = fd_budget_init();
  uint64_t count = cameras.cameras.size();
  uint64_t needed = fd_budget_needed(count);
  if (needed <= limit)
    return;
  uint64_t fit = fd_budget_fit(limit, count);
  fprintf(stderr,
          "vidstow: %" G_GUINT64_FORMAT " cameras need up to %" G_GUINT64_FORMAT
          " open files, but the limit is %" G_GUINT64_FORMAT "; about %" G_GUINT64_FORMAT
          " can relay at once, the others wait for room. Raise the limit: LimitNOFILE=%" G_GUINT64_FORMAT
          " in the systemd unit, or ulimit -n %" G_GUINT64_FORMAT
          " (and the hard limit, ulimit -Hn) in the shell.\n",
          count, needed, limit, fit, needed, needed);
}

// Detaches from the terminal as daemon(3) with both flags set does (a child
// in a new session goes on, with the working directory and the standard
// streams), except that the calling process waits until the child says it
// runs: a start-up that fails after the fork still ends the caller with the
// child's exit status. Returns, in the child, the descriptor to say so
// through (see say_running); -1 when the process could not detach.
int detach() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0)
    return -1;
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(ready[0]);
    close(ready[1]);
    errno = err;
    return -1;
  }
  if (child > 0) {
    close(ready[1]);
    char word = 0;
    ssize_t n = 0;
    do
      n = read(ready[0], &word, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
      _exit(0);
    // The child ended before it ran: its status is the caller's.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
      _exit(WEXITSTATUS(status));
    fprintf(stderr, "vidstow: the service ended during start-up (signal %d)\n",
            WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    _exit(1);
  }
  close(ready[0]);
  if (setsid() < 0) {
    int err = errno;
    close(ready[1]);
    errno = err;
    return -1;
  }
  return ready[1];
}

// The detached process runs: says so, and lets the caller's process end.
void say_running(int ready_fd) {
  fprintf(stderr, "vidstow started. pid=%u\n", static_cast<unsigned>(getpid()));
  const char word = 1;
  ssize_t n = 0;
  do
    n = write(ready_fd, &word, 1);
  while (n < 0 && errno == EINTR);
  close(ready_fd);
}

// A real time given on the command line: ISO 8601 (UTC unless it says
// otherwise), e.g. 2026-12-16T05:00:00Z; -1 when unreadable.
gint64 read_time(const char *text) {
  g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
  g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(text, utc);
  if (time == nullptr)
    return -1;
  return g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
}

// vidstow clip -f CONF CAMERA FROM TO OUT.ts: the kept segments of a span,
// as one transport stream, copied as they are.
int clip(int argc, char *argv[]) {
  int opt;
  optind = 1;
  while ((opt = getopt(argc, argv, "f:")) != -1) {
    if (opt != 'f') {
      print_help();
      return 2;
    }
    conf_file = optarg;
  }
  if (argc - optind != 4) {
    print_help();
    return 2;
  }
  const char *camera = argv[optind];
  gint64 from = read_time(argv[optind + 1]);
  gint64 to = read_time(argv[optind + 2]);
  const char *out = argv[optind + 3];
  if (from < 0 || to < 0) {
    fprintf(stderr, "vidstow clip: %s is not a date and time (e.g. 2026-12-16T05:00:00Z)\n",
            argv[optind + (from < 0 ? 1 : 2)]);
    return 2;
  }
  config_t config;
  if (read_config(conf_file.c_str(), &config) < 0)
    return 1;
  std::string path = config.settings.basedir + "/" + camera;
  int dirfd = open_directory_or_link_at(AT_FDCWD, path, nullptr);
  if (dirfd < 0) {
    fprintf(stderr, "vidstow clip: cannot open %s: %s\n", path.c_str(), g_strerror(errno));
    return 1;
  }
  playlist_t live;
  std::string text;
  if (!read_file_at(dirfd, "playlist.m3u8", &text) || !playlist_parse(text, &live, nullptr))
    live = playlist_t{};
  recording_t rec;
  recording_open(&rec, dirfd, path, live, config.settings.target_duration, g_get_real_time(), false);
  int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::string why;
  bool ok = fd >= 0 && recording_clip(rec, from, to, fd, &why);
  if (fd < 0)
    why = g_strerror(errno);
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    why = g_strerror(errno);
  }
  close(dirfd);
  if (!ok) {
    if (fd >= 0)
      unlink(out);
    fprintf(stderr, "vidstow clip: %s: %s\n", out, why.c_str());
    return 1;
  }
  return 0;
}

// Segments listed, and kept (said once at start when the operator's
// max-files is raised).
void say_kept_files(const settings_t &settings) {
  if (max_files_raised(settings))
    g_message("max-files=%d raised to %d: the playlist lists up to %d segments, and a segment that leaves it "
              "stays %d more for players that loaded it",
              settings.max_files, kept_files(settings, false), window_files(settings.playlist_length),
              grace_files(settings.playlist_length));
}

// Without max-files, how many segment files each camera keeps: a plain
// relay keeps its window and grace alone, which a user who expects every
// segment kept must be told. Said once at start, a line per outcome.
void say_kept_without_max_files(const camera_set_t &set) {
  const settings_t &settings = *set.settings;
  if (settings.max_files >= 0 || set.cameras.empty())
    return;
  std::string plain;
  std::string recording;
  for (const camera_t *camera : set.cameras) {
    gint64 keep_for = camera->conf.keep_for >= 0 ? camera->conf.keep_for : settings.keep_for;
    uint64_t keep_size =
        camera->conf.keep_size >= 0 ? static_cast<uint64_t>(camera->conf.keep_size) : settings.keep_size;
    bool records = keep_for > 0 || keep_size > 0 || settings.min_free > 0 || settings.min_free_percent > 0;
    std::string &names = records ? recording : plain;
    names += (names.empty() ? "" : ", ") + camera->conf.name;
  }
  if (!plain.empty())
    g_message(
        "max-files not set: cameras %s keep their newest %d segment files (the %d the playlist lists and "
        "%d more for players that loaded it) and delete older ones; set max-files=0 or keep-for to "
        "keep more",
        plain.c_str(), kept_files(settings, false), window_files(settings.playlist_length),
        grace_files(settings.playlist_length));
  if (!recording.empty())
    g_message("max-files not set: cameras %s keep every segment file that keep-for, keep-size and min-free "
              "allow",
              recording.c_str());
}

// Real less monotonic time (µs) as last seen: a change of more than a
// second is a jump of the system clock.
gint64 clock_skew = 0;
constexpr gint64 CLOCK_JUMP = G_USEC_PER_SEC;

// Says once when the system clock has jumped; the cameras date their
// segments by it again from their next segment on.
void watch_clock() {
  gint64 skew = g_get_real_time() - g_get_monotonic_time();
  gint64 jump = skew - clock_skew;
  clock_skew = skew;
  if (jump > -CLOCK_JUMP && jump < CLOCK_JUMP)
    return;
  g_message("the system clock jumped by %+.3f s: segments are dated by it again from each camera's next "
            "segment on (marked with a discontinuity); deletion by keep-for never takes a segment recorded "
            "less than keep-for ago",
            static_cast<double>(jump) / G_USEC_PER_SEC);
}

// Milliseconds between two looks at the segments closed.
constexpr guint RETENTION_PERIOD = 200;

gboolean retention_tick(gpointer /*data*/) {
  watch_clock();
  camera_set_retain(&cameras);
  return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char *argv[]) {
  // A SIGHUP (reload) waits until its handler is installed: by default it
  // would end the process.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hangup, nullptr);
  // Camera names and paths are logged in the user's character set; numbers
  // are written as other programs read them, whatever the locale.
  setlocale(LC_ALL, "");
  setlocale(LC_NUMERIC, "C");
  // The configuration is UTF-8: where no character set is chosen (the "C"
  // locale, as under a service manager without a system locale), names are
  // logged in UTF-8 rather than with every other letter a '?'.
  const char *ctype = setlocale(LC_CTYPE, nullptr);
  if (ctype != nullptr && (strcmp(ctype, "C") == 0 || strcmp(ctype, "POSIX") == 0))
    setlocale(LC_CTYPE, "C.UTF-8");

  if (argc > 1 && strcmp(argv[1], "clip") == 0)
    return clip(argc - 1, argv + 1);

  bool foreground = false;
  int opt;
  static const struct option long_options[] = {{"shard", required_argument, nullptr, 's'},
                                               {nullptr, 0, nullptr, 0}};
  while ((opt = getopt_long(argc, argv, "tdf:hv", long_options, nullptr)) != -1) {
    switch (opt) {
    case 's':
      if (!shard_parse(optarg, &shard_arg)) {
        fprintf(stderr, "vidstow: --shard %s is invalid: must be I/N, whole numbers with 0 <= I < N\n",
                optarg);
        return 1;
      }
      shard_given = true;
      break;
    case 't':
      force_tcp = 1;
      break;
    case 'd':
      foreground = true;
      break;
    case 'f':
      conf_file = optarg;
      break;
    case 'h':
      print_help();
      return 0;
    case 'v':
      setenv("G_MESSAGES_DEBUG", "all", 1);
      break;
    default:
      fprintf(stderr, "unknown option %c\n", opt);
      break;
    }
  }

  config_t config;
  if (read_config(conf_file.c_str(), &config) < 0)
    return 1;
  config.settings.force_tcp = force_tcp;
  if (shard_given)
    config.settings.shard = shard_arg;
  camera_set_load(&cameras, config);
  const std::string &basedir = cameras.settings->basedir;
  if (!basedir_exists(basedir))
    return 255;
  warn_if_open_to_all(basedir);
  if (access(basedir.c_str(), W_OK | X_OK) != 0)
    fprintf(
        stderr,
        "vidstow: directory %s is not writable (%s): no camera can be relayed until it is; under systemd, "
        "a basedir outside /var/lib/vidstow needs ReadWritePaths=\n",
        basedir.c_str(), g_strerror(errno));
  check_descriptors();
  say_kept_files(*cameras.settings);
  say_kept_without_max_files(cameras);

  // RTSP connections go straight to the cameras. Without this, the first
  // connection loads the desktop proxy settings (libproxy, dconf) and their
  // threads, which costs start-up time and memory. Set it to override;
  // before any thread exists (the signal source starts one).
  g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", FALSE);
  // GStreamer's initialisation (its RTSP and SDP libraries serve the
  // sessions) starts no thread: it is done before detaching. The service
  // makes no element, so the plugin registry is not read: it would hold
  // 2.3 MB for good and take 16 ms at start (warm cache). Set it to
  // override. GStreamer's tracers (GST_TRACERS, e.g. its leak tracer) are
  // plugins: asking for them keeps the registry.
  if (g_getenv("GST_TRACERS") == nullptr)
    g_setenv("GST_REGISTRY_DISABLE", "yes", FALSE);
  gst_init(&argc, &argv);

  int ready_fd = -1;
  if (foreground) {
    g_debug("debug mode");
  } else {
    ready_fd = detach();
    if (ready_fd < 0) {
      fprintf(stderr, "error: %d\n", errno);
      return 1;
    }
  }

  // SIGTERM (kill's default, container runtimes) stops as SIGINT does.
  g_unix_signal_add(SIGINT, sigint_handle, nullptr);
  g_unix_signal_add(SIGTERM, sigint_handle, nullptr);
  g_unix_signal_add(SIGHUP, sighup_handle, nullptr);
  sigprocmask(SIG_UNBLOCK, &hangup, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  start_time = g_get_real_time();
  cameras.state_changed = state_changed;
  const http_settings_t &http = cameras.settings->http;
  if (!http.listen.empty()) {
    web_source_t source;
    source.metrics = metrics_text;
    source.cameras = web_cameras;
    source.settings = web_settings;
    std::string why;
    if (!web_start(http, source, &why)) {
      fprintf(stderr, "vidstow: %s\n", why.c_str());
      return 1;
    }
    segmenter_part_target = static_cast<guint64>(http.part_duration * GST_SECOND);
    segmenter_part_ready = web_part_ready;
  }
  camera_set_start(&cameras);
  clock_skew = g_get_real_time() - g_get_monotonic_time();
  g_timeout_add(RETENTION_PERIOD, retention_tick, nullptr);
  const shard_t &shard = cameras.settings->shard;
  if (shard.count > 1) {
    size_t own = 0;
    for (const camera_t *camera : cameras.cameras)
      own += shard_preferred(camera->conf.name, shard.count) == shard.index ? 1 : 0;
    g_message(
        "shard %s: %zu of the %zu cameras are this instance's own; the others are taken over after %d s "
        "unlocked",
        shard_text(shard).c_str(), own, cameras.cameras.size(), cameras.settings->takeover_after);
  }
  arm_metrics();
  if (ready_fd >= 0)
    say_running(ready_fd);
  g_main_loop_run(loop);
  return 0;
}
