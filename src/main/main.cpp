// vidstow: republishes RTSP cameras as HLS files on local disk.
#include <fcntl.h>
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

#include "config/config.h"
#include "fdbudget/fdbudget.h"
#include "fileio/fileio.h"
#include "metrics/metrics.h"
#include "probe/probe.h"
#include "release/release.h"
#include "segmenter/segmenter.h"
#include "web/web.h"

namespace {

GMainLoop *loop = nullptr;

// The stop has begun: a reload asked for later is not done.
bool stopping = false;

// Records of cameras removed by a reload: their callbacks have all been
// removed, but a report already queued for the main loop may still name
// them, so they stay allocated.
GList *retired_cameras = nullptr;

// Seconds between two writes of the metrics file.
constexpr guint METRICS_PERIOD = 5;
gint64 start_time = 0; // real time (µs) the service started
guint metrics_timer = 0;
guint metrics_pending = 0;
std::string metrics_fault;

void print_help() {
  fprintf(stderr, "usage: vidstow [-htvd][-f filename]\n");
  fprintf(stderr, "-h help message\n");
  fprintf(stderr, "-t force rtsp over tcp\n");
  fprintf(stderr, "-v verbose\n");
  fprintf(stderr, "-d foreground (debug mode)\n");
  fprintf(stderr, "-f filename\tfilename of the config file (default: %s)\n", conf_file.c_str());
}

camera_t *camera_of(GList *link) {
  return static_cast<camera_t *>(link->data);
}

std::string metrics_text() {
  std::vector<camera_metrics_t> cameras;
  for (GList *l = camera_list; l != nullptr; l = l->next) {
    camera_t *camera = camera_of(l);
    camera_metrics_t m;
    m.camera = camera->name;
    m.state = camera->state;
    m.reconnects = camera->reconnects;
    m.probe_failures = camera->probe_failures;
    m.segments = camera->segments.load();
    m.bytes = camera->bytes.load();
    m.last_segment_time = static_cast<double>(camera->last_segment_time.load()) / G_USEC_PER_SEC;
    m.state_since = static_cast<double>(camera->state_since) / G_USEC_PER_SEC;
    cameras.push_back(m);
  }
  double now = static_cast<double>(g_get_real_time()) / G_USEC_PER_SEC;
  return metrics_render(cameras, static_cast<double>(start_time) / G_USEC_PER_SEC, now);
}

void write_metrics() {
  if (metrics_file.empty())
    return;
  std::string why;
  if (write_file_atomically(metrics_file, metrics_text(), &why)) {
    metrics_fault.clear();
  } else if (why != metrics_fault) {
    g_message("cannot write the metrics file %s: %s", metrics_file.c_str(), why.c_str());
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
void state_changed(camera_t * /*camera*/) {
  if (!metrics_file.empty() && metrics_pending == 0)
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
  if (metrics_file.empty()) {
    if (metrics_timer != 0)
      g_source_remove(metrics_timer);
    metrics_timer = 0;
    return;
  }
  if (metrics_timer == 0)
    metrics_timer = g_timeout_add_seconds(METRICS_PERIOD, metrics_tick, nullptr);
  write_metrics();
}

// Ends a camera as the service stops: relay and probe ended, the segment in
// progress listed, and the state file no longer claiming a connection.
void stop_camera(camera_t *camera) {
  if (camera->pipeline != nullptr)
    g_message("stop %s (camera %s)", mask_credentials(camera->url).c_str(), camera->name.c_str());
  camera_stop(camera);
  if (camera->lock_fd >= 0 && (camera->state == "CONNECTED" || camera->state == "CONNECTING"))
    camera_set_state(camera, "DICONNECTED");
}

// How long the stop waits for relays to end and list their last segment.
constexpr gint64 STOP_WAIT = gint64{5} * G_USEC_PER_SEC;

gboolean sigint_handle(gpointer /*data*/) {
  if (stopping)
    return G_SOURCE_REMOVE; // SIGINT and SIGTERM both
  stopping = true;
  g_message("catched SIGINT");
  for (GList *l = camera_list; l != nullptr; l = l->next)
    stop_camera(camera_of(l));
  if (release_wait_all(STOP_WAIT) > 0)
    g_message("some relays did not stop in time; their last segment is not listed");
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

bool same_source(const camera_t *a, const camera_t *b) {
  return a->url == b->url && a->auth == b->auth && a->user == b->user && a->pass == b->pass;
}

// Re-reads the configuration file: cameras added start, cameras removed
// stop, cameras whose location or credentials changed restart, the others
// are not touched. A change of basedir, target-duration or max-files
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
  if (!basedir_exists(next.basedir)) {
    g_message("reload refused: directory %s doesn't exist; the running configuration stays",
              next.basedir.c_str());
    free_config_cameras(&next);
    return G_SOURCE_CONTINUE;
  }
  if (next.basedir != basedir)
    warn_if_open_to_all(next.basedir);
  bool generic_changed =
      next.basedir != basedir || next.target_duration != target_duration || next.max_files != max_files;
  if (generic_changed)
    g_message("reload: basedir, target-duration or max-files changed: every camera restarts");
  basedir = next.basedir;
  target_duration = next.target_duration;
  max_files = next.max_files;
  if (next.metrics_file != metrics_file) {
    metrics_fault.clear();
    remove_metrics_file(metrics_file);
  }
  metrics_file = next.metrics_file;
  pin_threads = next.pin_threads;

  GList *kept = nullptr;
  std::vector<camera_t *> to_start;
  int added = 0;
  int removed = 0;
  int changed = 0;
  for (GList *l = next.cameras; l != nullptr; l = l->next) {
    camera_t *fresh = camera_of(l);
    camera_t *current = nullptr;
    for (GList *c = camera_list; c != nullptr && current == nullptr; c = c->next)
      if (camera_of(c)->name == fresh->name)
        current = camera_of(c);
    if (current == nullptr) {
      kept = g_list_append(kept, fresh);
      to_start.push_back(fresh);
      added++;
      continue;
    }
    camera_list = g_list_remove(camera_list, current);
    kept = g_list_append(kept, current);
    if (!same_source(current, fresh) || generic_changed) {
      // A camera that moves to another basedir lets go of its old
      // directory when it starts in the new one.
      camera_stop(current);
      changed += same_source(current, fresh) ? 0 : 1;
      current->url = fresh->url;
      current->auth = fresh->auth;
      current->user = fresh->user;
      current->pass = fresh->pass;
      current->probe_fault.clear();
      current->relay_fault = false;
      current->failing_since = 0;
      current->no_h264_said = 0;
      to_start.push_back(current);
    }
    delete fresh;
  }
  g_list_free(next.cameras);
  // What is left of the old list was removed from the file.
  for (GList *l = camera_list; l != nullptr; l = l->next) {
    camera_t *gone = camera_of(l);
    g_message("camera %s: removed from the configuration; stopped", gone->name.c_str());
    camera_stop(gone);
    if (gone->lock_fd >= 0)
      camera_set_state(gone, "DICONNECTED");
    gone->retired = true;
    camera_release_directory(gone);
    removed++;
  }
  retired_cameras = g_list_concat(retired_cameras, camera_list);
  camera_list = kept;
  g_message("reload: %d camera(s) added, %d removed, %d changed, %u running", added, removed, changed,
            g_list_length(camera_list));
  for (camera_t *camera : to_start)
    camera_connect(camera);
  arm_metrics();
  return G_SOURCE_CONTINUE;
}

void gfunc_connect(gpointer camera, gpointer /*user_data*/) {
  camera_connect(static_cast<camera_t *>(camera));
}

// Every element a camera may need, with the plugin set that provides it.
bool elements_present() {
  static const char *const needed[][2] = {
      {"rtspsrc", "gst-plugins-good"},      {"rtph264depay", "gst-plugins-good"},
      {"h264parse", "gst-plugins-bad"},     {"fakesink", "gstreamer core"},
      {"rtpmp4gdepay", "gst-plugins-good"}, {"aacparse", "gst-plugins-good"},
      {"rtpmp4adepay", "gst-plugins-good"},
  };
  bool ok = true;
  for (const auto &element : needed) {
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(element[0]);
    if (factory == nullptr) {
      fprintf(stderr, "missing GStreamer element %s (from %s)\n", element[0], element[1]);
      ok = false;
    }
  }
  return ok;
}

// Raises the limit of open files as far as allowed, and says so when even
// that cannot hold every camera: those that do not fit wait for room.
void check_descriptors() {
  uint64_t limit = fd_budget_init();
  uint64_t cameras = g_list_length(camera_list);
  uint64_t needed = fd_budget_needed(cameras);
  if (needed <= limit)
    return;
  uint64_t fit = fd_budget_fit(limit, cameras);
  fprintf(stderr,
          "vidstow: %" G_GUINT64_FORMAT " cameras need up to %" G_GUINT64_FORMAT
          " open files, but the limit is %" G_GUINT64_FORMAT "; about %" G_GUINT64_FORMAT
          " can relay at once, the others wait for room. Raise the limit: LimitNOFILE=%" G_GUINT64_FORMAT
          " in the systemd unit, or ulimit -n %" G_GUINT64_FORMAT
          " (and the hard limit, ulimit -Hn) in the shell.\n",
          cameras, needed, limit, fit, needed, needed);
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

  bool foreground = false;
  int opt;
  while ((opt = getopt(argc, argv, "tdf:hv")) != -1) {
    switch (opt) {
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

  if (load_config(conf_file.c_str()) < 0)
    return 1;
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

  // RTSP connections go straight to the cameras. Without this, the first
  // connection loads the desktop proxy settings (libproxy, dconf) and their
  // threads, which costs start-up time and memory. Set it to override;
  // before any thread exists (the signal source starts one).
  g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", FALSE);
  // GStreamer's initialisation starts no thread (a plugin scan runs in a
  // child process): it is done, and the elements checked, before detaching,
  // so that a missing element fails the command itself.
  gst_init(&argc, &argv);
  if (!elements_present())
    return 1;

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
  camera_state_changed = state_changed;
  if (!http_settings.listen.empty()) {
    std::string why;
    if (!web_start(http_settings, metrics_text, &why)) {
      fprintf(stderr, "vidstow: %s\n", why.c_str());
      return 1;
    }
    segmenter_part_target = static_cast<guint64>(http_settings.part_duration * GST_SECOND);
    segmenter_part_ready = web_part_ready;
  }
  g_list_foreach(camera_list, gfunc_connect, nullptr);
  arm_metrics();
  if (ready_fd >= 0)
    say_running(ready_fd);
  g_main_loop_run(loop);
  return 0;
}
