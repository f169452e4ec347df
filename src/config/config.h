// Process-wide settings, the camera record and the configuration file.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "playlist/store.h"

enum audio_type_t : int32_t {
  AUDIO_NONE = 0,
  AUDIO_MPEG4_GENERIC = 1,
  AUDIO_MPEG_LATM = 2,
};

// Longest path the service writes for a camera ({basedir}/{name}/state).
constexpr size_t PATH_LIMIT = 255;

struct segmenter_t;

// One camera. Records live until the process ends (a camera removed by a
// reload is stopped and kept, retired) and are handed to every per-camera
// callback as user data. Everything here is touched on the main loop only,
// except where a field says otherwise.
struct camera_t {
  std::string name;
  std::string url;
  int32_t auth = 0;
  std::string user;
  std::string pass;
  GstElement *pipeline = nullptr; // running HLS pipeline (owned) or none
  int32_t has_h264 = 0;           // what the last probe found
  int32_t audio_type = AUDIO_NONE;
  guint probe_timer = 0; // repeating probe restart timer, 0 when none
  std::string dir;       // {basedir}/{name}

  // The rtspsrc of the probe in progress (owned), or none once the probe has
  // reached its outcome, and the watch on its messages.
  GstElement *probe = nullptr;
  GstBus *probe_bus = nullptr;
  guint probe_watch = 0;
  gint64 probe_started = 0;          // monotonic time the current attempt began
  GCancellable *diagnosis = nullptr; // connection test after a failed probe
  std::string probe_fault;           // reason of the probe failure logged last, empty: none
  bool relay_fault = false;          // that reason came from the relay: its login was refused
  gint64 failing_since = 0;          // monotonic time of the first failure in a row, 0: none
  gint64 no_h264_said = 0;           // monotonic time "no h264 stream" was said last, 0: none since H.264

  // The one pending step of the camera's cycle (reconnect, next probe,
  // pipeline start, lock retry), 0 when none.
  guint retry_timer = 0;
  bool relay_pending = false; // the relay starts once the probe is released

  // Bus watch and media-flow watchdog of the running pipeline.
  guint bus_watch = 0;
  guint flow_timer = 0;
  std::atomic<uint64_t> flow_count{0};    // video buffers that reached the segmenter
  uint64_t flow_seen = 0;                 // flow_count at the last check
  gint64 flow_since = 0;                  // monotonic time of the last progress
  uint64_t segments_seen = 0;             // segments at the last check
  std::shared_ptr<segmenter_t> segmenter; // of the running pipeline
  bool stopping = false;                  // the last pipeline is being stopped off the main loop
  // Number of the relay's session, counted up on the main loop as each
  // pipeline is built (before its streaming threads exist); read by those
  // threads when they list the session's first segment.
  std::atomic<uint64_t> relay_session{0};
  // The latest session of which a written playlist lists a segment; touched
  // where the store is (see below).
  uint64_t listed_session = 0;

  // The camera directory: its descriptor and its lock (both owned by the
  // camera, opened and closed together on the main loop and held for the
  // life of the process, or until the camera lets go of the directory), the
  // last problem reported about it, and its playlist and segment files (the
  // store is open when store.dir is the camera's dir). Every file of the
  // directory is reached through dir_fd, never through the path: the store
  // borrows the descriptor, the segmenter of a relay holds a duplicate.
  // While a pipeline runs, the store belongs to the pipeline's segmenter
  // (its streaming threads); otherwise to the main loop.
  int dir_fd = -1;
  int lock_fd = -1;
  std::string dir_fault;
  std::string state_fault; // state file that could not be written last, empty: none
  playlist_store_t store;

  // File descriptors reserved for the probe and the pipeline.
  int fds_reserved = 0;
  int probe_fds = 0;      // how many of them are the probe's (kept until the relay has its own)
  bool fds_short = false; // a start was refused for want of descriptors since it last relayed (said)
  int fds_wanted = 0;     // what it asked for then (while it waits in line)

  // What the metrics tell (the atomics are written by streaming threads).
  std::string state;      // the word last written
  gint64 state_since = 0; // real time (µs) the word was first written
  uint64_t reconnects = 0;
  uint64_t probe_failures = 0;
  std::atomic<uint64_t> segments{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<gint64> last_segment_time{0}; // real time (µs), 0: none

  bool retired = false; // removed from the configuration by a reload
};

// Settings, written during start-up (and by a reload) only.
extern std::string conf_file;
extern std::string basedir;
extern int32_t target_duration;
extern int32_t max_files;
extern std::string metrics_file;
extern int32_t pin_threads;
extern int32_t force_tcp;
extern const int32_t latency;
extern const int64_t udp_timeout;
extern const int64_t tcp_timeout;
extern GList *camera_list; // of camera_t*, in file order

// The built-in web server's settings (http-* and part-duration in
// [generic]); taken at start-up only.
struct http_settings_t {
  std::string listen;     // ADDRESS:PORT (an IP address; IPv6 in brackets); empty: no server
  std::string cors = "*"; // Access-Control-Allow-Origin; empty: none sent
  std::string user;       // Basic authentication where both are set
  std::string pass;
  double part_duration = 0.2; // seconds of video in a low-latency part
};
extern http_settings_t http_settings;

// A configuration file as read, before it takes effect.
struct config_t {
  std::string basedir = "/tmp/hls";
  int32_t target_duration = 1;
  int32_t max_files = 5;
  std::string metrics_file; // empty: no metrics file
  int32_t pin_threads = 0;  // each camera's streaming threads on one core
  http_settings_t http;
  GList *cameras = nullptr; // of camera_t*, new records, in file order
};

// Reads the key file at path into *config (which starts from the built-in
// defaults). Returns 0, or -1 after printing why on standard error (a file
// that cannot be read, a bad value in [generic]); on -1 *config holds no
// camera. A camera group that cannot work (no url, a name that is not one
// directory, a path too long) is left out with a message naming it.
int read_config(const char *path, config_t *config);

// Frees the camera records of a config_t that did not take effect.
void free_config_cameras(config_t *config);

// Reads the key file at path into the settings and camera_list.
// Returns 0 on success, -1 after printing why on standard error.
int load_config(const char *path);

// Frees every record of camera_list (tests only; the service keeps them).
void free_camera_list();

// Text for logs: every "scheme://user:password@" has its password masked.
std::string mask_credentials(const std::string &text);
