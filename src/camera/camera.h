// A camera's life: it takes its directory and a share of descriptors,
// probes the camera, relays it, and starts again after a failure. The
// camera tells its probe and its relay what to do and hears their outcomes
// through the events it gives them; it reports up through its own events.
//
// Everything here runs on the main loop. The relay's streaming threads
// touch only what the relay was lent: the playlist store and the counters.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "camera/directory.h"
#include "camera/share.h"
#include "config/config.h"
#include "pipeline/pipeline.h"
#include "probe/probe.h"
#include "retention/recording.h"

// Where a camera is in its cycle. Each phase but idle and locked_out has the
// word the state file then holds (phase_word); the phase changes, and the
// word is written, in one place only.
enum class phase_t {
  idle,       // not started, or stopped to start again at once (the word stays)
  locked_out, // its directory is another process's: nothing written, tried again in 5 s
  waiting,    // DICONNECTED: tried again in 5 s (or after the probe period)
  probing,    // CONNECTING: a probe attempt runs, or the next one is due
  no_h264,    // ERROR:NO_H264: the camera offers no H.264; probed again in 5 s
  starting,   // CONNECTING: a relay starts, nothing listed yet
  relaying,   // CONNECTED: the relay's segments are listed
  failed,     // ERROR:PIPELINE: the relay cannot be built; nothing more is tried
  stopped,    // DICONNECTED: stopped for good (service stop, camera removed)
};

// The state word of a phase, or null for one that writes none.
const char *phase_word(phase_t phase);

// What a camera reports up, on the main loop.
struct camera_events_t {
  void (*state_changed)(gpointer user) = nullptr; // its state word changed
  void (*released)(gpointer user) = nullptr;      // a relay it stopped is released
  gpointer user = nullptr;
};

// One camera. Main loop only, but for the counters and the store (see
// directory.h), which its relay's streaming threads use. The record is
// handed as user data to its step timer and to its probe's and relay's
// events: it lives until it is stopped and its last relay released.
struct camera_t {
  camera_t();
  ~camera_t();
  camera_t(const camera_t &) = delete;
  camera_t &operator=(const camera_t &) = delete;

  // What the camera runs with; set at creation, and by a reload while the
  // camera is stopped (a running camera keeps the basedir it holds).
  camera_conf_t conf;
  std::shared_ptr<const settings_t> settings;
  camera_events_t events;

  // The cycle (set_phase alone writes phase and word), and the one pending
  // step (reconnect, next probe, relay start), 0 when none.
  phase_t phase = phase_t::idle;
  bool claims_connection = false; // the word written last is CONNECTING or CONNECTED
  guint step = 0;

  camera_dir_t dir; // the directory, its lock, the state file, the store

  // The probe attempt, or none; its outcome arrives as events. While a
  // relay is due (starting), it is kept until its session is handed over.
  std::shared_ptr<probe_t> probe;
  // The session of a probe that found H.264, for the relay to go on with;
  // none otherwise.
  std::shared_ptr<rtsp_handover_t> handover;
  sdp_findings_t offer;     // what the last probe found
  gint64 probe_started = 0; // monotonic time the current attempt began
  std::string probe_fault;  // reason of the failure logged last, empty: none
  bool relay_fault = false; // that reason came from the relay (a refused login, a failure after DESCRIBE)
  gint64 failing_since = 0; // monotonic time of the first failure in a row, 0: none
  gint64 no_h264_said = 0;  // monotonic time "no h264 stream" was said last, 0: none since H.264

  // The running relay, or none; and whether one it stopped is still being
  // released (its streaming threads may still write the store until then).
  std::shared_ptr<relay_t> relay;
  bool releasing = false;
  // Written by the running relay's streaming threads (atomics), read by the
  // metrics on the main loop; the record outlives every relay.
  relay_counters_t counters;

  // The segments kept on disk (main loop), and those the running relay's
  // streaming threads closed since the main loop last took them.
  recording_t recording;
  recording_inbox_t inbox;

  fd_share_t share; // descriptors taken from the budget for the probe and the relay

  // What the metrics tell.
  std::string state;      // the word written last (never read to decide anything)
  gint64 state_since = 0; // real time (µs) the word was first written
  uint64_t reconnects = 0;
  uint64_t probe_failures = 0;

  bool retired = false; // removed from the configuration: lets go of its directory once stopped

  // Shards. A camera of another shard is taken over once its directory has
  // been seen unlocked for takeover-after seconds with no live claim of its
  // own shard, and given back once such a claim appears (at the session's
  // end, or after give-back-after seconds of relaying).
  bool own = true;           // this instance's shard is the camera's
  bool foreign_held = false; // holds the directory of another shard's camera
  gint64 free_since = 0;     // monotonic time its directory was first seen unlocked in a row, 0: not
  std::string claim_seen;    // the claim file read last, empty: none
  gint64 claim_changed = 0;  // monotonic time it was first read with that text
  gint64 claim_noticed = 0;  // monotonic time a live claim was first seen while relaying, 0: none
  bool giving_back = false;  // the relay ends to give the camera back
  std::string claim_fault;   // why the claim file could not be written, said last; empty: none
  bool twin_said = false;    // another instance of this shard claims the camera held here: said
};

// Camera records alive in the process (tests: removed cameras are freed).
int camera_records();

// Starts the camera: its directory, then a probe.
void camera_connect(camera_t *camera);

// Rebuilds the index of the segments kept in the directory held, unless it
// is that directory's already.
void camera_open_recording(camera_t *camera);

// Timer callback: starts the camera again. Runs once.
gboolean camera_reconnect(gpointer camera);

// Stops everything the camera is doing (probe, relay, the pending step)
// without a retry. The state file is left alone.
void camera_stop(camera_t *camera);

// Stops the camera for good (the service stops): a state file that claims
// a connection says DICONNECTED.
void camera_halt(camera_t *camera);

// Stops a camera removed from the configuration: its state file says
// DICONNECTED, and it lets go of its directory once its relay is released.
void camera_retire(camera_t *camera);

// The text of the claim file this instance writes for a camera of its own
// shard that another instance holds; it changes at every write.
std::string camera_claim_text(const shard_t &shard);

// Whether a claim file's text (as read at different times, in order)
// is a live claim of the camera's own shard.
bool camera_claim_live(camera_t *camera, const std::string &text);

// Whether a relay the camera stopped is still being released (the camera
// may still be called back until then).
bool camera_busy(const camera_t *camera);

// Lets go of the camera's directory (its lock), unless a relay is still
// being released.
void camera_release_directory(camera_t *camera);
