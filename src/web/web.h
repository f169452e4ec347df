// The built-in web server: the cameras' playlists and segments as they are
// on disk, a low-latency playlist of each camera with its parts from
// memory, the metrics, a JSON list of the cameras and a viewer page with
// its player, read-only, on the main loop.
//
// Paths (nothing else is served; any other spelling is 404):
//   /                          the viewer page
//   /hls.min.js                its player
//   /metrics                   the metrics text, rendered at the request
//   /api/cameras               the cameras as JSON
//   /{camera}/playlist.m3u8    the playlist file, and its segment files
//   /{camera}/segment00042.ts
//   /{camera}/live.m3u8        the low-latency playlist (blocking reloads:
//                              _HLS_msn and _HLS_part), and its parts
//   /{camera}/part00042.3.ts
//   /{camera}/rec/...          the recordings (web/recordings.h)
//   /{camera}/range.m3u8
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "segmenter/segmenter.h"

// A camera in force, as the server shows it.
struct web_camera_t {
  std::string name;
  std::string state;      // the state word written last, empty: none yet
  gint64 state_since = 0; // real time (µs), 0: no state yet
  bool h264 = false;      // the last probe found H.264 video
  int32_t audio_type = 0; // AUDIO_* of the last probe
  uint64_t segments = 0;
  uint64_t bytes = 0;
  gint64 last_segment_time = 0; // real time (µs), 0: none
  uint64_t probe_failures = 0;
  std::string probe_fault; // reason of the failure logged last, empty: none
};

// What the server asks of the service, on the main loop, at each request
// that needs it.
struct web_source_t {
  std::string (*metrics)() = nullptr;               // the metrics text as it stands
  std::vector<web_camera_t> (*cameras)() = nullptr; // the cameras in force, in file order
  std::shared_ptr<const settings_t> (*settings)() =
      nullptr; // the snapshot in force (basedir, target-duration)
};

// Starts listening on settings.listen, serving the cameras source tells of
// below the basedir in force; false with the reason in *why. On the main
// loop.
bool web_start(const http_settings_t &settings, const web_source_t &source, std::string *why);

// Stops listening and drops every connection and waiting request.
void web_stop();

// A part of a camera's segment (part.camera names it; the user data is not
// read), from any thread: kept for the camera on the main loop, and the
// requests waiting for it are answered there.
void web_part_ready(segment_part_t &&part, gpointer user);
