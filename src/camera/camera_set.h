// The cameras of the configuration in force, and the settings snapshot they
// start with. A reload reconciles the set with a new configuration: cameras
// added start, cameras removed stop (their records are freed once nothing
// can call back with them), cameras whose source changed start again.
// Main loop only.
#pragma once

#include <glib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "config/config.h"
#include "metrics/metrics.h"

struct camera_set_t {
  camera_set_t() = default;
  camera_set_t(const camera_set_t &) = delete;
  camera_set_t &operator=(const camera_set_t &) = delete;
  ~camera_set_t();

  // The snapshot in force: cameras started from now on run with it.
  std::shared_ptr<const settings_t> settings = std::make_shared<const settings_t>();
  std::vector<camera_t *> cameras; // owned, in file order
  std::vector<camera_t *> retired; // owned: removed, their last relay still being released
  guint sweep = 0;                 // pending free of retired records, 0 when none
  // The deletion pass under way (in steps on the main loop), its next step
  // (0: none) and the free space reader (a test may hand its own).
  retention_pass_t pass;
  guint retention_step = 0;
  // What the latest pass said: its failures; and the cameras the latest
  // pass that deleted for space took from, and its monotonic time (µs).
  std::vector<std::string> pass_failures;
  std::set<std::string> space_cameras;
  gint64 space_deleted = 0;
  free_space_fn free_space = filesystem_space;
  void (*state_changed)(gpointer user) = nullptr; // a camera's state word changed
  gpointer user = nullptr;
};

// Makes the records of the cameras of a configuration (not started yet).
void camera_set_load(camera_set_t *set, const config_t &config);

// Starts every camera.
void camera_set_start(camera_set_t *set);

// Stops every camera for good (the service stops).
void camera_set_halt(camera_set_t *set);

// Takes a new configuration into use (its settings snapshot and its
// cameras), and says what changed. A change of basedir, target-duration or
// playlist-length restarts every camera (their playlists continue).
void camera_set_reload(camera_set_t *set, const config_t &next);

// Lists the segments the cameras closed since the last call in their
// recordings, closes the hours that are over, and starts a deletion pass
// (by count, age, size and free space; run in bounded steps on the main
// loop) unless one is under way. Called every 200 ms.
void camera_set_retain(camera_set_t *set);

// What the metrics tell of each camera, in file order.
std::vector<camera_metrics_t> camera_set_metrics(const camera_set_t *set);
