// The configuration file: the settings it gives and the cameras it names.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shard/shard.h"

// Longest path the service writes for a camera ({basedir}/{name}/state).
constexpr size_t PATH_LIMIT = 255;

// The built-in web server's settings (http-* and part-duration in
// [generic]); taken at start-up only: a reload leaves the server as it is.
struct http_settings_t {
  std::string listen;     // ADDRESS:PORT (an IP address; IPv6 in brackets); empty: no server
  std::string cors = "*"; // Access-Control-Allow-Origin; empty: none sent
  std::string user;       // Basic authentication where both are set
  std::string pass;
  double part_duration = 0.2; // seconds of video in a low-latency part
  // Addresses or networks (ADDRESS or ADDRESS/BITS, each checked at load)
  // of reverse proxies whose X-Forwarded-For names the client.
  std::vector<std::string> trusted_proxies;
};

// How a camera's media comes (the key transport): over UDP, moving to
// interleaved TCP when UDP brings nothing or loses too much (automatic);
// over UDP only; over interleaved TCP only (as -t).
enum class transport_t { automatic, udp, tcp };

// The settings every camera runs with. A snapshot is never changed once
// made: a reload makes a new one, and each camera keeps the one it started
// with (std::shared_ptr<const settings_t>) until it starts again.
struct settings_t {
  std::string basedir = "/tmp/hls";
  int32_t target_duration = 1;
  // Segment files a camera keeps on disk (0: no limit by count; -1: not
  // set); see kept_files for the count in force.
  int32_t max_files = -1;
  int32_t playlist_length = 5; // segments the live playlist lists
  // Retention defaults for every camera (0: none): the age of the oldest
  // segment kept (µs) and the bytes of segments kept.
  int64_t keep_for = 0;
  uint64_t keep_size = 0;
  // Free space the filesystem of basedir keeps (0: none): bytes, or a
  // percentage of its size when min_free_percent is not 0.
  uint64_t min_free = 0;
  int32_t min_free_percent = 0;
  std::string metrics_file; // empty: no metrics file
  int32_t pin_threads = 0;  // read and kept; no longer used
  int32_t force_tcp = 0;    // from the command line, not the file
  transport_t transport = transport_t::automatic;
  int32_t latency = 50;
  // How long a session over UDP waits after PLAY for its first packet
  // before it sets its streams up again over TCP (µs).
  int64_t udp_timeout = 5000000;
  int64_t tcp_timeout = 20000000;
  // Which instance of several this one is (the command line's --shard
  // overrides the file's), how long another shard's camera directory must
  // be seen unlocked before it is taken over, and how long a camera taken
  // over goes on relaying once its own shard asks for it back (seconds).
  shard_t shard;
  int32_t takeover_after = 30;
  int32_t give_back_after = 300;
  http_settings_t http; // read at start-up only (see above)
};

// Whether media comes over interleaved TCP only (-t, or transport=tcp),
// and whether over UDP only (transport=udp without -t).
bool settings_tcp_only(const settings_t &settings);
bool settings_udp_only(const settings_t &settings);

// Segments the live playlist may list: playlist_length, or the four that
// three target durations may take (segments are cut a quarter of a second
// early at most, and a window covers three target durations).
int32_t window_files(int32_t playlist_length);

// Segments a camera keeps beyond its window for players that loaded a
// playlist listing them: a segment that leaves the window must stay for its
// own duration plus that of the playlist: one more than the window.
int32_t grace_files(int32_t playlist_length);

// The number of segment files a camera keeps (0: no limit by count):
// max_files, but never fewer than the window and its grace. Without
// max-files, a camera that records (retained: it has keep-for or keep-size,
// or min-free is set) keeps what those allow; one that does not keeps its
// window and grace alone.
int32_t kept_files(const settings_t &settings, bool retained);

// Whether max-files is set below the window and its grace (and raised).
bool max_files_raised(const settings_t &settings);

// Whether going from one snapshot to the other restarts every camera (their
// files are laid out differently).
bool settings_restart_cameras(const settings_t &from, const settings_t &to);

// One camera as the file names it.
struct camera_conf_t {
  std::string name;
  std::string url;
  int32_t auth = 0;
  std::string user;
  std::string pass;
  // Its own retention, overriding the [generic] defaults (-1: the default).
  int64_t keep_for = -1;
  int64_t keep_size = -1;
};

// Whether two entries name the same source (location and credentials).
bool same_source(const camera_conf_t &a, const camera_conf_t &b);

// A configuration file as read, before it takes effect.
struct config_t {
  settings_t settings;
  std::vector<camera_conf_t> cameras; // in file order
};

// Reads the key file at path into *config (which starts from the built-in
// defaults). Returns 0, or -1 after printing why on standard error (a file
// that cannot be read, a bad value in [generic]); on -1 *config holds no
// camera. A camera group that cannot work (no url, a name that is not one
// directory, a path too long) is left out with a message naming it.
int read_config(const char *path, config_t *config);

// "7d", "36h", "90m", "45s" (a whole number and a unit) as µs; false when
// it cannot be read.
bool parse_duration(const std::string &text, int64_t *us);

// "50G", "500M", "64K", "1T" or a plain number of bytes (units of 1024);
// false when it cannot be read.
bool parse_size(const std::string &text, uint64_t *bytes);

// Text for logs: every "scheme://user:password@" has its password masked.
std::string mask_credentials(const std::string &text);
