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
#pragma once

#include <glib.h>

#include <string>

#include "config/config.h"
#include "segmenter/segmenter.h"

// The metrics text as it stands (called at each scrape).
using web_metrics_fn = std::string (*)();

// Starts listening on settings.listen, serving the cameras of camera_list
// below basedir; false with the reason in *why. On the main loop.
bool web_start(const http_settings_t &settings, web_metrics_fn metrics, std::string *why);

// Stops listening and drops every connection and waiting request.
void web_stop();

// A part of a camera's segment (user data: the camera_t), from any thread:
// kept for the camera on the main loop, and the requests waiting for it
// are answered there.
void web_part_ready(segment_part_t &&part, gpointer camera);
