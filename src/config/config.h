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

// The settings every camera runs with. A snapshot is never changed once
// made: a reload makes a new one, and each camera keeps the one it started
// with (std::shared_ptr<const settings_t>) until it starts again.
struct settings_t {
  std::string basedir = "/tmp/hls";
  int32_t target_duration = 1;
  int32_t max_files = 5;
  std::string metrics_file; // empty: no metrics file
  int32_t pin_threads = 0;  // each camera's streaming threads on one core
  int32_t force_tcp = 0;    // from the command line, not the file
  int32_t latency = 50;
  int64_t udp_timeout = 20000000;
  int64_t tcp_timeout = 20000000;
  // Which instance of several this one is (the command line's --shard
  // overrides the file's), how long another shard's camera directory must
  // be seen unlocked before it is taken over, and how long a camera taken
  // over goes on relaying once its own shard asks for it back (seconds).
  shard_t shard;
  int32_t takeover_after = 30;
  int32_t give_back_after = 300;
};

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

// Text for logs: every "scheme://user:password@" has its password masked.
std::string mask_credentials(const std::string &text);
