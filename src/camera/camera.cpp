#include "camera/camera.h"

#include <unistd.h>

#include <atomic>

#include "fdbudget/fdbudget.h"

namespace {

// A camera whose probe fails outright (refused, unknown host, 404, ...) is
// tried again after FAST_RETRY seconds, and after SLOW_RETRY seconds once it
// has failed for FAST_PERIOD seconds in a row. A refused login waits for the
// probe period, so that a wrong password costs the camera one failed login
// per period.
constexpr guint FAST_RETRY = 1;
constexpr guint SLOW_RETRY = 5;
constexpr gint64 FAST_PERIOD = 60;
// Seconds between two reports that a camera still offers no H.264.
constexpr gint64 NO_H264_REPEAT = 3600;

// A claim file whose text has not changed for CLAIM_STALE seconds is left
// by an instance that has stopped (its own shard rewrites it every 5 s
// while it waits). The directory of another shard's camera is looked at
// every FOREIGN_POLL seconds.
constexpr gint64 CLAIM_STALE = 15;
constexpr guint FOREIGN_POLL = 2;

// Camera records alive, counted as they are made and freed (on the main
// loop; atomic so that any thread may read it).
std::atomic<int> records{0};

std::string masked_url(const camera_t *camera) {
  return mask_credentials(camera->conf.url);
}

// The one place a camera's phase changes: the state file and the metrics
// follow. A relay that starts after its probe keeps the word the probe
// wrote (the same attempt); every other change writes its word, even the
// same again (a state file removed meanwhile comes back).
void set_phase(camera_t *camera, phase_t next) {
  phase_t before = camera->phase;
  camera->phase = next;
  const char *word = phase_word(next);
  if (word == nullptr || (before == phase_t::probing && next == phase_t::starting))
    return;
  camera->claims_connection =
      next == phase_t::probing || next == phase_t::starting || next == phase_t::relaying;
  dir_write_state(&camera->dir, camera->settings->basedir + "/" + camera->conf.name, word);
  if (camera->state != word) {
    camera->state = word;
    camera->state_since = g_get_real_time();
    if (camera->events.state_changed != nullptr)
      camera->events.state_changed(camera->events.user);
  }
}

// Schedules the camera's next step (the only one pending) in seconds,
// replacing any pending step.
void schedule(camera_t *camera, guint seconds, GSourceFunc step) {
  g_clear_handle_id(&camera->step, g_source_remove);
  camera->step = g_timeout_add_seconds(seconds, step, camera);
}

// The camera cannot start now: it is tried again in 5 s, like a relay that
// failed; publish: DICONNECTED, or nothing when the directory is another
// process's.
void camera_wait(camera_t *camera, bool publish) {
  set_phase(camera, publish ? phase_t::waiting : phase_t::locked_out);
  schedule(camera, 5, camera_reconnect);
}

// --- Its share of descriptors.

bool under_way(void *data) {
  auto *camera = static_cast<camera_t *>(data);
  return camera->probe != nullptr || camera->phase == phase_t::starting || camera->relay != nullptr;
}

// Its turn in the line of cameras waiting for descriptors has come.
void wake(void *data) {
  auto *camera = static_cast<camera_t *>(data);
  g_clear_handle_id(&camera->step, g_source_remove);
  camera->step = g_idle_add(camera_reconnect, camera);
}

bool take_probe_fds(camera_t *camera) {
  return share_take_probe(&camera->share, camera->failing_since != 0);
}

// --- The directory.

// Lets go of the directory held: a state file there that claims a
// connection is withdrawn first, as the camera goes on elsewhere or not at
// all.
void let_go_of_directory(camera_t *camera) {
  if (camera->dir.dir_fd < 0)
    return;
  if (camera->claims_connection && dir_still_linked(&camera->dir))
    set_phase(camera, phase_t::stopped);
  dir_close(&camera->dir);
  camera->recording.dirfd = -1;
  camera->foreign_held = false;
  camera->claim_noticed = 0;
}

// --- Shards.

std::string shard_of(const camera_t *camera) {
  return shard_text(
      {shard_preferred(camera->conf.name, camera->settings->shard.count), camera->settings->shard.count});
}

// Whether the unlocked directory of another shard's camera may be taken
// now: it has been seen unlocked, with no live claim, for takeover-after
// seconds. A look that finds it held, or claimed, starts the count again.
bool may_take_over(camera_t *camera, const std::string &path) {
  if (camera_claim_live(camera, dir_read_claim(&camera->dir, path))) {
    camera->free_since = 0;
    return false;
  }
  dir_status_t status = dir_peek(path);
  if (status == dir_status_t::held) {
    camera->free_since = 0;
    return false;
  }
  // A directory that cannot be looked at is taken as any other: dir_take
  // says why it cannot be used.
  if (status == dir_status_t::failed)
    return true;
  gint64 now = g_get_monotonic_time();
  if (camera->free_since == 0)
    camera->free_since = now;
  return now - camera->free_since >= gint64{camera->settings->takeover_after} * G_USEC_PER_SEC;
}

// A camera of this instance's own shard, held here, that another instance
// claims as its own: two instances run as the same shard, and the other
// waits for ever. Said once while the claim lives; the camera stays here.
void note_twin(camera_t *camera) {
  if (camera->foreign_held || !camera->own || camera->settings->shard.count < 2 || camera->dir.dir_fd < 0)
    return;
  std::string text = dir_read_claim(&camera->dir, "");
  if (!camera_claim_live(camera, text)) {
    camera->twin_said = false;
    return;
  }
  if (camera->twin_said)
    return;
  camera->twin_said = true;
  size_t from = text.find(" host ");
  size_t to = text.find(" beat ");
  std::string who = from != std::string::npos && to != std::string::npos && to > from
                        ? text.substr(from + 1, to - from - 1)
                        : std::string("another instance");
  g_message("camera %s: %s claims it as shard %s, which is this instance's shard too: two instances run as "
            "shard %s (start each shard once); the camera stays here",
            camera->conf.name.c_str(), who.c_str(), shard_of(camera).c_str(), shard_of(camera).c_str());
}

// At every check of a relaying camera of another shard: once its own
// shard claims it back, the relay ends after give-back-after seconds (a
// session that ends sooner gives it back then). True while it may go on.
bool keep_foreign_relay(camera_t *camera) {
  if (!camera->foreign_held) {
    note_twin(camera);
    return true;
  }
  gint64 now = g_get_monotonic_time();
  if (!camera_claim_live(camera, dir_read_claim(&camera->dir, ""))) {
    camera->claim_noticed = 0;
    return true;
  }
  if (camera->claim_noticed == 0) {
    camera->claim_noticed = now;
    g_message("camera %s: shard %s wants it back; given back when its session ends, at the latest in %d s",
              camera->conf.name.c_str(), shard_of(camera).c_str(), camera->settings->give_back_after);
  }
  if (now - camera->claim_noticed < gint64{camera->settings->give_back_after} * G_USEC_PER_SEC)
    return true;
  camera->giving_back = true;
  return false;
}

// Between two attempts of another shard's camera whose own shard claims
// it: the camera goes home (it lets go of the directory, and waits as any
// other shard's camera does). True when it did.
bool go_home(camera_t *camera) {
  note_twin(camera);
  if (!camera->foreign_held || !camera_claim_live(camera, dir_read_claim(&camera->dir, "")))
    return false;
  g_message("camera %s: given back to shard %s", camera->conf.name.c_str(), shard_of(camera).c_str());
  let_go_of_directory(camera);
  return true;
}

// A camera that keeps failing is asked again without starting anew: its
// directory is checked as a relay's is. One no longer at its path (removed,
// replaced, a link) is let go of: DICONNECTED in the directory held, and the
// camera starts again in 5 s.
bool directory_gone(camera_t *camera) {
  if (dir_in_place(&camera->dir))
    return false;
  camera_wait(camera, true);
  return true;
}

// --- Failures, and the camera answering again.

// The camera answered: a failure logged before has ended.
void recovered(camera_t *camera) {
  if (!camera->probe_fault.empty())
    g_message("camera %s: %s answers again", camera->conf.name.c_str(), masked_url(camera).c_str());
  camera->probe_fault.clear();
  camera->failing_since = 0;
}

// Counts a failed attempt and says why, once per change of reason.
void note_failure(camera_t *camera, const std::string &reason, bool slow) {
  share_leave_line(&camera->share);
  camera->probe_failures++;
  if (camera->failing_since == 0)
    camera->failing_since = g_get_monotonic_time();
  if (reason != camera->probe_fault)
    g_message("camera %s: %s: %s; trying again %s", camera->conf.name.c_str(), masked_url(camera).c_str(),
              reason.c_str(), slow ? "every 20 s" : "in a few seconds");
  camera->probe_fault = reason;
}

// --- The probe.

void start_probe(camera_t *camera);

gboolean probe_retry(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  camera->step = 0;
  if (camera->probe != nullptr || directory_gone(camera))
    return G_SOURCE_REMOVE;
  if (go_home(camera)) {
    set_phase(camera, phase_t::locked_out);
    schedule(camera, FOREIGN_POLL, camera_reconnect);
    return G_SOURCE_REMOVE;
  }
  if (!take_probe_fds(camera)) {
    camera_wait(camera, true);
    return G_SOURCE_REMOVE;
  }
  g_debug("camera %s: probing %s again", camera->conf.name.c_str(), masked_url(camera).c_str());
  start_probe(camera);
  return G_SOURCE_REMOVE;
}

// The attempt failed for reason: say so, and try again later.
void probe_failed(camera_t *camera, const std::string &reason, probe_retry_t retry) {
  bool slow = retry == probe_retry_t::next_period;
  note_failure(camera, reason, slow);
  gint64 now = g_get_monotonic_time();
  guint delay = FAST_RETRY;
  if (slow) {
    gint64 elapsed = (now - camera->probe_started) / G_USEC_PER_SEC;
    delay = elapsed >= PROBE_PERIOD ? 1 : PROBE_PERIOD - static_cast<guint>(elapsed);
  } else if (now - camera->failing_since >= FAST_PERIOD * G_USEC_PER_SEC) {
    delay = SLOW_RETRY;
  }
  camera->probe.reset();
  share_give_probe(&camera->share);
  schedule(camera, delay, probe_retry);
}

void on_probe_failed(gpointer data, const std::string &reason, probe_retry_t retry) {
  auto *camera = static_cast<camera_t *>(data);
  if (retry != probe_retry_t::restart) {
    probe_failed(camera, reason, retry);
    return;
  }
  // No answer in a whole probe period: a new attempt at once.
  note_failure(camera, reason, true);
  camera->probe.reset();
  share_give_probe(&camera->share);
  if (directory_gone(camera))
    return;
  if (go_home(camera)) {
    set_phase(camera, phase_t::locked_out);
    schedule(camera, FOREIGN_POLL, camera_reconnect);
    return;
  }
  if (take_probe_fds(camera))
    start_probe(camera);
  else
    camera_wait(camera, true);
}

// What this SDP offers is what the camera offers now: a camera that has
// dropped its audio, or changed its video codec, is relayed as it is.
// Returns whether the relay is to go on with the probe's session.
bool on_probe_found(gpointer data, const sdp_findings_t &findings) {
  auto *camera = static_cast<camera_t *>(data);
  camera->offer = findings;
  // A camera that answers DESCRIBE but whose relay failed after it (a
  // refused login, a refused transport, a stall) has not recovered until
  // the relay writes.
  if (!camera->relay_fault)
    recovered(camera);
  if (findings.has_h264 != 0) {
    // The relay goes on with the probe's session once the probe has let go
    // of it: no second connection, no second login (many cameras allow few
    // sessions at once). It keeps the probe's share until it has taken its
    // own (start_relay).
    camera->no_h264_said = 0;
    set_phase(camera, phase_t::starting);
    return true;
  }
  camera->probe.reset();
  share_leave_line(&camera->share);
  share_give_probe(&camera->share);
  // Said as the camera starts offering no H.264, and once an hour while it
  // goes on: it is probed every 5 s.
  gint64 now = g_get_monotonic_time();
  if (camera->no_h264_said == 0 || now - camera->no_h264_said >= NO_H264_REPEAT * G_USEC_PER_SEC) {
    g_message("no h264 stream: %s; retry in 5sec (camera %s)", masked_url(camera).c_str(),
              camera->conf.name.c_str());
    camera->no_h264_said = now;
  }
  schedule(camera, 5, camera_reconnect);
  set_phase(camera, phase_t::no_h264);
  return false;
}

gboolean start_relay(gpointer data);

// The probe that found H.264 is released: the relay starts at once, on the
// probe's session (the camera has nothing to free in between).
void on_probe_released(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  camera->handover = probe_take_session(camera->probe);
  camera->probe.reset();
  g_clear_handle_id(&camera->step, g_source_remove);
  start_relay(camera);
}

const probe_events_t PROBE_EVENTS = {on_probe_found, on_probe_released, on_probe_failed};

// Starts a probe attempt.
void start_probe(camera_t *camera) {
  camera->probe_started = g_get_monotonic_time();
  if (!is_rtsp_location(camera->conf.url)) {
    probe_failed(camera, "not an rtsp:// location", probe_retry_t::next_period);
    return;
  }
  probe_request_t request{camera->conf.name, camera->conf.url,  camera->conf.auth,
                          camera->conf.user, camera->conf.pass, settings_tcp_only(*camera->settings) ? 1 : 0};
  camera->probe = probe_start(request, PROBE_EVENTS, camera);
}

// --- The relay.

// Ends the running relay: it is stopped and released off the main loop,
// and on_relay_released follows.
void end_relay(camera_t *camera) {
  std::shared_ptr<relay_t> relay = std::move(camera->relay);
  camera->releasing = true;
  relay_stop(relay);
}

// Ends the running relay and has the camera started again in 5 s.
void tear_down(camera_t *camera) {
  if (camera->relay == nullptr)
    return;
  schedule(camera, 5, camera_reconnect);
  end_relay(camera);
  camera->reconnects++;
  set_phase(camera, phase_t::waiting);
}

// The relay's login was refused (401 or 403 to its SETUP or PLAY, from a
// camera that answers DESCRIBE without one): said as a failed probe is
// (once per change of reason), and the camera starts again after the probe
// period instead of the relay's 5 s.
void login_refused(camera_t *camera, const std::string &reason) {
  note_failure(camera, reason, true);
  camera->relay_fault = true;
  schedule(camera, PROBE_PERIOD, camera_reconnect);
}

// The relay failed after the camera's description (a transport the camera
// refuses, a stream that stalls): said once per change of reason, as a
// failed probe is. The camera has not recovered until the relay writes.
void relay_said(camera_t *camera, const std::string &line, const std::string &detail) {
  if (line != camera->probe_fault)
    g_message("%s%s", line.c_str(), detail.c_str());
  camera->probe_fault = line;
  camera->relay_fault = true;
}

void on_relay_delivering(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  if (camera->phase != phase_t::starting)
    return;
  // Relaying at last: a later want of descriptors is said again (until
  // then it is said once, not at each attempt).
  camera->share.said = false;
  set_phase(camera, phase_t::relaying);
}

// The relay writes segments: its directory works, and a refused login said
// before has ended.
void on_relay_progress(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  dir_usable(&camera->dir);
  if (camera->relay_fault) {
    camera->relay_fault = false;
    recovered(camera);
  }
}

bool on_relay_check(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  return dir_in_place(&camera->dir) && keep_foreign_relay(camera);
}

void on_relay_failed(gpointer data, const relay_failure_t &failure) {
  auto *camera = static_cast<camera_t *>(data);
  if (failure.what == relay_end_t::write) {
    // A directory that cannot be written fails every attempt the same way:
    // said once, until segments are written again.
    const char *reason = g_strerror(failure.code);
    if (dir_fault(&camera->dir, "cannot write into " + camera->dir.path + ": " + reason))
      g_message("[%s] %s (camera %s)", g_quark_to_string(GST_RESOURCE_ERROR),
                mask_credentials("cannot write " + failure.path + ": " + reason).c_str(),
                camera->conf.name.c_str());
  }
  if (camera->giving_back) {
    // Ended in order to give the camera back (no failure): it lets go of
    // the directory as soon as the relay is released.
    camera->giving_back = false;
    schedule(camera, 1, camera_reconnect);
    end_relay(camera);
    set_phase(camera, phase_t::waiting);
    return;
  }
  tear_down(camera);
  if (failure.what == relay_end_t::login_refused)
    login_refused(camera, failure.reason);
  else if (!failure.line.empty())
    relay_said(camera, failure.line, failure.detail);
}

void on_relay_released(gpointer data, uint64_t next_file) {
  auto *camera = static_cast<camera_t *>(data);
  camera->dir.store.next_file = next_file;
  camera->releasing = false;
  if (camera->retired)
    camera_release_directory(camera);
  share_give(&camera->share, FDS_PER_RELAY);
  if (camera->events.released != nullptr)
    camera->events.released(camera->events.user);
}

const relay_events_t RELAY_EVENTS = {on_relay_delivering, on_relay_progress, on_relay_check, on_relay_failed,
                                     on_relay_released};

// Builds and starts the relay, with the probe's share of descriptors or its
// own. Runs once.
gboolean start_relay(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  camera->step = 0;
  if (camera->relay != nullptr)
    return G_SOURCE_REMOVE;
  if (!share_take(&camera->share, FDS_PER_RELAY, "not relayed", camera->probe != nullptr)) {
    schedule(camera, 5, camera_reconnect);
    set_phase(camera, phase_t::waiting);
  } else {
    relay_request_t request;
    request.camera = camera->conf;
    request.audio_type = camera->offer.audio_type;
    request.settings = camera->settings;
    request.dir_fd = camera->dir.dir_fd;
    request.dir = camera->dir.path;
    request.store = &camera->dir.store;
    request.counters = &camera->counters;
    request.inbox = &camera->inbox;
    request.handover = std::move(camera->handover);
    camera->relay = relay_start(request, RELAY_EVENTS, camera);
    if (camera->relay == nullptr) {
      share_give(&camera->share, FDS_PER_RELAY);
      set_phase(camera, phase_t::failed);
    }
  }
  camera->handover.reset();
  // The probe's share, kept until now so that the camera keeps its turn for
  // descriptors, goes once the relay has taken its own.
  share_give_probe(&camera->share);
  return G_SOURCE_REMOVE;
}

} // namespace

camera_t::camera_t() {
  records++;
  share.busy = under_way;
  share.wake = wake;
  share.user = this;
}

camera_t::~camera_t() {
  records--;
}

int camera_records() {
  return records.load();
}

const char *phase_word(phase_t phase) {
  switch (phase) {
  case phase_t::waiting:
  case phase_t::stopped:
    return "DICONNECTED";
  case phase_t::probing:
  case phase_t::starting:
    return "CONNECTING";
  case phase_t::relaying:
    return "CONNECTED";
  case phase_t::no_h264:
    return "ERROR:NO_H264";
  case phase_t::failed:
    return "ERROR:PIPELINE";
  case phase_t::idle:
  case phase_t::locked_out:
    break;
  }
  return nullptr;
}

void camera_open_recording(camera_t *camera) {
  recording_t &rec = camera->recording;
  if (rec.dir == camera->dir.path && rec.dirfd == camera->dir.dir_fd)
    return;
  // Segments closed before are indexed where they were written.
  for (const recorded_t &segment : inbox_take(&camera->inbox))
    if (rec.dirfd >= 0)
      recording_add(&rec, segment);
  for (const auto &note :
       recording_open(&rec, camera->dir.dir_fd, camera->dir.path, camera->dir.store.playlist,
                      camera->settings->target_duration, g_get_real_time(), true))
    g_message("camera %s: %s", camera->conf.name.c_str(), note.c_str());
}

void camera_connect(camera_t *camera) {
  g_debug("%s: %s (camera %s)", "camera_connect", masked_url(camera).c_str(), camera->conf.name.c_str());
  g_clear_handle_id(&camera->step, g_source_remove);
  if (camera->releasing) {
    // The last relay is still being stopped; its segmenter owns the store.
    schedule(camera, 1, camera_reconnect);
    return;
  }
  camera->dir.name = camera->conf.name;
  camera->share.name = camera->conf.name;
  std::string path = camera->settings->basedir + "/" + camera->conf.name;
  const shard_t &shard = camera->settings->shard;
  camera->own = shard_preferred(camera->conf.name, shard.count) == shard.index;
  if (!dir_holds(&camera->dir, path)) {
    let_go_of_directory(camera);
  } else {
    // Between two sessions.
    go_home(camera);
  }
  if (!camera->own && camera->dir.dir_fd < 0 && !may_take_over(camera, path)) {
    // Another shard's camera, whose directory is held or has not been free
    // long enough: nothing is written, it is looked at again soon.
    share_leave_line(&camera->share);
    set_phase(camera, phase_t::locked_out);
    schedule(camera, FOREIGN_POLL, camera_reconnect);
    return;
  }
  bool taking = camera->dir.dir_fd < 0;
  dir_status_t dir = dir_take(&camera->dir, path);
  if (dir == dir_status_t::held && camera->own && shard.count > 1) {
    // Its own camera, held by another shard's instance: the claim asks
    // for it back (a single instance has nobody to ask).
    // A claim that cannot be written leaves the camera where it is: said
    // once per change of reason, beside the line that says who holds it.
    std::string why;
    if (dir_write_claim(path, camera_claim_text(shard), &why)) {
      camera->claim_fault.clear();
    } else if (why != camera->claim_fault) {
      g_message("camera %s: %s; the instance holding it is not asked to give it back",
                camera->conf.name.c_str(), why.c_str());
      camera->claim_fault = why;
    }
  }
  if (dir != dir_status_t::ready) {
    // Another instance's directory is left alone, its state file too. The
    // camera asks for descriptors no more until it can start.
    share_leave_line(&camera->share);
    camera_wait(camera, dir == dir_status_t::failed);
    return;
  }
  if (taking && camera->own) {
    dir_drop_claim(&camera->dir);
  } else if (taking) {
    camera->foreign_held = true;
    camera->free_since = 0;
    g_message("camera %s: taken over from shard %s (its directory was unlocked for %d s)",
              camera->conf.name.c_str(), shard_of(camera).c_str(), camera->settings->takeover_after);
  }
  dir_open_store(&camera->dir, camera->settings->target_duration, camera->settings->playlist_length);
  camera_open_recording(camera);
  if (!take_probe_fds(camera)) {
    camera_wait(camera, true);
    return;
  }
  set_phase(camera, phase_t::probing);
  start_probe(camera);
}

gboolean camera_reconnect(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  camera->step = 0;
  g_debug("%s (camera %s)", "camera_reconnect", camera->conf.name.c_str());
  camera_connect(camera);
  return G_SOURCE_REMOVE;
}

void camera_stop(camera_t *camera) {
  g_clear_handle_id(&camera->step, g_source_remove);
  share_leave_line(&camera->share);
  camera->probe.reset();
  share_give_probe(&camera->share);
  if (camera->relay != nullptr)
    end_relay(camera);
  set_phase(camera, phase_t::idle);
}

void camera_halt(camera_t *camera) {
  if (camera->relay != nullptr)
    g_message("stop %s (camera %s)", masked_url(camera).c_str(), camera->conf.name.c_str());
  camera_stop(camera);
  if (camera->dir.lock_fd >= 0 && camera->claims_connection)
    set_phase(camera, phase_t::stopped);
}

void camera_retire(camera_t *camera) {
  camera_stop(camera);
  if (camera->dir.lock_fd >= 0)
    set_phase(camera, phase_t::stopped);
  camera->retired = true;
  camera_release_directory(camera);
}

std::string camera_claim_text(const shard_t &shard) {
  return "shard " + shard_text(shard) + " host " + g_get_host_name() + " pid " + std::to_string(getpid()) +
         " beat " + std::to_string(g_get_real_time()) + "\n";
}

bool camera_claim_live(camera_t *camera, const std::string &text) {
  gint64 now = g_get_monotonic_time();
  if (text != camera->claim_seen) {
    camera->claim_seen = text;
    camera->claim_changed = now;
  }
  if (text.empty() || now - camera->claim_changed >= CLAIM_STALE * G_USEC_PER_SEC)
    return false;
  // Only the camera's own shard claims it ("shard I/N ...").
  shard_t claimant;
  if (text.compare(0, 6, "shard ") != 0 || !shard_parse(text.substr(6, text.find(' ', 6) - 6), &claimant))
    return false;
  return shard_preferred(camera->conf.name, claimant.count) == claimant.index;
}

bool camera_busy(const camera_t *camera) {
  return camera->releasing;
}

void camera_release_directory(camera_t *camera) {
  // A relay still stopping writes into the directory until it has: the
  // lock goes with it then (see on_relay_released).
  if (camera->releasing)
    return;
  let_go_of_directory(camera);
  camera->dir.store.dir.clear();
}
