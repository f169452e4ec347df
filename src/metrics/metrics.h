// Metrics in the Prometheus text exposition format, for node_exporter's
// textfile collector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the service knows about one camera.
struct camera_metrics_t {
  std::string camera;           // group name (a label value; escaped when written)
  std::string state;            // current state word, e.g. "CONNECTED"
  uint64_t reconnects = 0;      // relays torn down and started again
  uint64_t probe_failures = 0;  // probes that failed (refused, 401, 404, timed out, ...)
  uint64_t segments = 0;        // segments written and listed
  uint64_t bytes = 0;           // bytes of those segments
  uint64_t foreign_packets = 0; // packets dropped: from another sender than the camera
  double last_segment_time = 0; // Unix time of the last segment listed; 0: none yet
  double state_since = 0;       // Unix time the current state began; 0: no state yet
  bool held = false;            // this instance holds the camera's directory (its lock)
  bool foreign = false;         // ... and the camera is another shard's
};

// Which of several instances this one is.
struct instance_metrics_t {
  int32_t shard = 0;  // I
  int32_t shards = 1; // N
};

// The whole file: every metric with its HELP and TYPE lines.
std::string metrics_render(const std::vector<camera_metrics_t> &cameras, double start_time, double now,
                           const instance_metrics_t &instance = {});

// A label value escaped as the format requires (backslash, double quote,
// line feed); bytes that are not UTF-8 become U+FFFD.
std::string metrics_escape_label(const std::string &value);
