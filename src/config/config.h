// Process-wide settings, the camera record and the configuration file.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <string>

enum audio_type_t : int32_t {
  AUDIO_NONE = 0,
  AUDIO_MPEG4_GENERIC = 1,
  AUDIO_MPEG_LATM = 2,
};

// Longest path the service writes for a camera ({basedir}/{name}/state).
constexpr size_t PATH_LIMIT = 255;

// One camera. Records live in camera_list until the process ends and are
// handed to every per-camera callback as user data.
struct camera_t {
  std::string name;
  std::string url;
  int32_t auth = 0;
  std::string user;
  std::string pass;
  GstElement *pipeline = nullptr; // running HLS pipeline (owned) or none
  int32_t has_h264 = 0;
  int32_t audio_type = AUDIO_NONE;
  guint probe_timer = 0; // repeating probe restart timer, 0 when none
  std::string dir;       // {basedir}/{name}

  // The rtspsrc of the probe in progress (owned), or none once the probe has
  // reached its outcome. Only touched on the main loop.
  GstElement *probe = nullptr;
  // Bus watch and media-flow watchdog of the running pipeline.
  guint bus_watch = 0;
  guint flow_timer = 0;
  std::atomic<uint64_t> flow_count{0}; // buffers that reached the sink
  uint64_t flow_seen = 0;              // flow_count at the last check
  gint64 flow_since = 0;               // monotonic time of the last progress
};

// Settings, written during start-up only.
extern std::string conf_file;
extern std::string basedir;
extern int32_t target_duration;
extern int32_t max_files;
extern int32_t force_tcp;
extern const int32_t latency;
extern const int64_t udp_timeout;
extern const int64_t tcp_timeout;
extern GList *camera_list; // of camera_t*, in file order

// Reads the key file at path into the settings and camera_list.
// Returns 0 on success, -1 after printing why on standard error.
int load_config(const char *path);

// Frees every record of camera_list (tests only; the service keeps them).
void free_camera_list();

// Text for logs: every "scheme://user:password@" has its password masked.
std::string mask_credentials(const std::string &text);
