#include "camera/camera_set.h"

#include <algorithm>
#include <iterator>

namespace {

void forward_state_changed(gpointer data) {
  auto *set = static_cast<camera_set_t *>(data);
  if (set->state_changed != nullptr)
    set->state_changed(set->user);
}

// Frees the records of removed cameras whose relay has been released: no
// probe, relay or timer can name them any more.
gboolean sweep_retired(gpointer data) {
  auto *set = static_cast<camera_set_t *>(data);
  set->sweep = 0;
  auto &retired = set->retired;
  for (auto it = retired.begin(); it != retired.end();) {
    if (camera_busy(*it)) {
      ++it;
      continue;
    }
    delete *it;
    it = retired.erase(it);
  }
  return G_SOURCE_REMOVE;
}

// A relay a camera stopped is released: a removed camera may go now (on
// the next turn of the loop, as the release is still calling back).
void camera_released(gpointer data) {
  auto *set = static_cast<camera_set_t *>(data);
  if (!set->retired.empty() && set->sweep == 0)
    set->sweep = g_idle_add(sweep_retired, set);
}

// Files a step deletes at most before the loop turns.
constexpr size_t RETENTION_BUDGET = 256;

// Each camera's limits: its own retention or the set's defaults.
std::vector<retention_camera_t> retention_cameras(const camera_set_t *set, gint64 now) {
  std::vector<retention_camera_t> list;
  const settings_t &defaults = *set->settings;
  for (camera_t *camera : set->cameras) {
    recording_t *rec = &camera->recording;
    if (camera->dir.dir_fd < 0 || rec->dir != camera->dir.path)
      continue;
    rec->dirfd = camera->dir.dir_fd;
    retention_camera_t entry;
    entry.name = camera->conf.name;
    entry.rec = rec;
    entry.limits.keep_for = camera->conf.keep_for >= 0 ? camera->conf.keep_for : defaults.keep_for;
    entry.limits.keep_size =
        camera->conf.keep_size >= 0 ? static_cast<uint64_t>(camera->conf.keep_size) : defaults.keep_size;
    bool retained = entry.limits.keep_for > 0 || entry.limits.keep_size > 0 || defaults.min_free > 0 ||
                    defaults.min_free_percent > 0;
    entry.limits.max_files = kept_files(defaults, retained);
    int32_t window = camera->settings->playlist_length;
    entry.limits.protect =
        static_cast<size_t>(window_files(window)) + static_cast<size_t>(grace_files(window));
    // Once the relay has said which files its players may still fetch (the
    // grace of a segment that left the window runs in seconds: its own
    // duration and the playlist's), those are kept, and no more.
    uint64_t from = 0;
    if (inbox_in_use_from(&camera->inbox, now, &from)) {
      auto in_use = std::find_if(rec->index.rbegin(), rec->index.rend(),
                                 [from](const recorded_t &s) { return s.number < from; });
      entry.limits.protect = static_cast<size_t>(std::distance(rec->index.rbegin(), in_use));
    }
    list.push_back(entry);
  }
  return list;
}

// Passes that delete for space from the same cameras, this close to each
// other, are one episode: said once.
constexpr gint64 SPACE_QUIET = gint64{60} * G_USEC_PER_SEC;

gboolean retention_go_on(gpointer data) {
  auto *set = static_cast<camera_set_t *>(data);
  gint64 now = g_get_real_time();
  if (retention_step(&set->pass, retention_cameras(set, now), now, g_get_monotonic_time(), RETENTION_BUDGET))
    return G_SOURCE_CONTINUE;
  set->retention_step = 0;
  // A pass runs every 200 ms: what it says is said when it changes (a
  // failure that goes on is said once; space made for the same cameras
  // pass after pass, as while another program fills the disk, is said
  // once, and again when the cameras change or after a quiet minute).
  for (const std::string &failure : set->pass.failures)
    if (std::find(set->pass_failures.begin(), set->pass_failures.end(), failure) == set->pass_failures.end())
      g_message("%s", failure.c_str());
  set->pass_failures = set->pass.failures;
  std::string summary = retention_summary(set->pass);
  if (!summary.empty()) {
    gint64 mono = g_get_monotonic_time();
    if (set->pass.space_cameras != set->space_cameras || mono - set->space_deleted > SPACE_QUIET)
      g_message("%s", summary.c_str());
    set->space_cameras = set->pass.space_cameras;
    set->space_deleted = mono;
  }
  return G_SOURCE_REMOVE;
}

camera_t *new_camera(camera_set_t *set, const camera_conf_t &conf) {
  auto *camera = new camera_t();
  camera->conf = conf;
  camera->settings = set->settings;
  camera->events = {forward_state_changed, camera_released, set};
  return camera;
}

} // namespace

camera_set_t::~camera_set_t() {
  g_clear_handle_id(&sweep, g_source_remove);
  g_clear_handle_id(&retention_step, g_source_remove);
  for (camera_t *camera : cameras) {
    camera_stop(camera);
    camera_release_directory(camera);
  }
  // A relay still being released names its camera: that record stays, and
  // no longer reports to this set.
  for (std::vector<camera_t *> *records : {&cameras, &retired})
    for (camera_t *camera : *records) {
      if (camera_busy(camera))
        camera->events = {};
      else
        delete camera;
    }
}

void camera_set_load(camera_set_t *set, const config_t &config) {
  set->settings = std::make_shared<const settings_t>(config.settings);
  for (const camera_conf_t &conf : config.cameras)
    set->cameras.push_back(new_camera(set, conf));
}

void camera_set_start(camera_set_t *set) {
  for (camera_t *camera : set->cameras)
    camera_connect(camera);
}

void camera_set_halt(camera_set_t *set) {
  for (camera_t *camera : set->cameras)
    camera_halt(camera);
}

void camera_set_reload(camera_set_t *set, const config_t &next) {
  // A pass under way goes on in its steps: between two it holds no camera's
  // recording, and each step takes the cameras (and limits) then in force.
  bool restart_all = settings_restart_cameras(*set->settings, next.settings);
  set->settings = std::make_shared<const settings_t>(next.settings);
  std::vector<camera_t *> kept;
  std::vector<camera_t *> to_start;
  int added = 0;
  int removed = 0;
  int changed = 0;
  for (const camera_conf_t &fresh : next.cameras) {
    auto at = std::find_if(set->cameras.begin(), set->cameras.end(),
                           [&](const camera_t *camera) { return camera->conf.name == fresh.name; });
    if (at == set->cameras.end()) {
      camera_t *camera = new_camera(set, fresh);
      kept.push_back(camera);
      to_start.push_back(camera);
      added++;
      continue;
    }
    camera_t *current = *at;
    set->cameras.erase(at);
    kept.push_back(current);
    // Only what is read at the next relay can differ for a camera that
    // goes on (threads pinned or not): the rest would have restarted it.
    current->settings = set->settings;
    // Retention is read at every pass.
    current->conf.keep_for = fresh.keep_for;
    current->conf.keep_size = fresh.keep_size;
    if (!same_source(current->conf, fresh) || restart_all) {
      // A camera that moves to another basedir lets go of its old
      // directory when it starts in the new one.
      camera_stop(current);
      changed += same_source(current->conf, fresh) ? 0 : 1;
      current->conf = fresh;
      current->probe_fault.clear();
      current->relay_fault = false;
      current->failing_since = 0;
      current->no_h264_said = 0;
      to_start.push_back(current);
    }
  }
  // What is left of the old set was removed from the file.
  for (camera_t *gone : set->cameras) {
    g_message("camera %s: removed from the configuration; stopped", gone->conf.name.c_str());
    camera_retire(gone);
    if (camera_busy(gone))
      set->retired.push_back(gone);
    else
      delete gone;
    removed++;
  }
  set->cameras = std::move(kept);
  g_message("reload: %d camera(s) added, %d removed, %d changed, %u running", added, removed, changed,
            static_cast<unsigned>(set->cameras.size()));
  for (camera_t *camera : to_start)
    camera_connect(camera);
}

void camera_set_retain(camera_set_t *set) {
  gint64 now = g_get_real_time();
  // A segment of the hour may close up to a segment after it ends.
  gint64 slack = gint64{2} * std::max(1, set->settings->target_duration) * G_USEC_PER_SEC + G_USEC_PER_SEC;
  int fd = -1;
  for (camera_t *camera : set->cameras) {
    recording_t *rec = &camera->recording;
    std::vector<recorded_t> closed = inbox_take(&camera->inbox);
    if (rec->dir != camera->dir.path || camera->dir.dir_fd < 0)
      continue; // indexed when the camera opens its directory again
    rec->dirfd = camera->dir.dir_fd;
    fd = fd < 0 ? rec->dirfd : fd;
    std::vector<std::string> failures;
    for (const recorded_t &segment : closed)
      for (std::string &failure : recording_add(rec, segment))
        failures.push_back(std::move(failure));
    for (std::string &failure : recording_close_hour(rec, now, slack))
      failures.push_back(std::move(failure));
    // A playlist that cannot be written fails at every segment: said once,
    // until one is written again.
    for (const std::string &failure : failures)
      if (failure != rec->fault)
        g_message("camera %s: %s", camera->conf.name.c_str(), failure.c_str());
    if (!failures.empty())
      rec->fault = failures.back();
    else if (!closed.empty())
      rec->fault.clear();
  }
  if (set->retention_step != 0)
    return;
  const settings_t &settings = *set->settings;
  retention_begin(&set->pass, set->free_space, fd, settings.min_free, settings.min_free_percent);
  if (retention_go_on(set) == G_SOURCE_CONTINUE)
    set->retention_step = g_idle_add(retention_go_on, set);
}

std::vector<camera_metrics_t> camera_set_metrics(const camera_set_t *set) {
  std::vector<camera_metrics_t> out;
  for (const camera_t *camera : set->cameras) {
    camera_metrics_t m;
    m.camera = camera->conf.name;
    m.state = camera->state;
    m.reconnects = camera->reconnects;
    m.probe_failures = camera->probe_failures;
    m.segments = camera->counters.segments.load();
    m.bytes = camera->counters.bytes.load();
    m.foreign_packets = camera->counters.foreign_packets.load();
    m.last_segment_time = static_cast<double>(camera->counters.last_segment_time.load()) / G_USEC_PER_SEC;
    m.state_since = static_cast<double>(camera->state_since) / G_USEC_PER_SEC;
    m.held = camera->dir.lock_fd >= 0;
    m.foreign = m.held && camera->foreign_held;
    out.push_back(m);
  }
  return out;
}
