// Camera start-up: directory, state file and the SDP probe.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <string>

#include "config/config.h"

// What one SDP offers.
struct sdp_findings_t {
  int32_t has_h264 = 0;
  int32_t audio_type = AUDIO_NONE;
};

// Classifies the media of an SDP: H.264 video and the AAC payload format,
// starting from prior.
sdp_findings_t classify_sdp(const GstSDPMessage *sdp, sdp_findings_t prior);

// Replaces the state file of the directory the camera holds ({dir}/state)
// with "word\n" (atomically); a camera that holds none writes into
// {dir}, or {basedir}/{name} before its first start, if that is a directory
// (never through a link). A file that cannot be written is said once,
// until a write succeeds again.
void camera_set_state(camera_t *camera, const char *word);

// Called after every change of a camera's state word (set by the service).
extern void (*camera_state_changed)(camera_t *camera);

// Starts a probe of the camera.
void camera_connect(camera_t *camera);

// Timer callback: starts the camera again. Runs once.
gboolean camera_reconnect(gpointer camera);

// Schedules the camera's next step (the only one pending) in seconds,
// replacing any pending step.
void camera_schedule(camera_t *camera, guint seconds, GSourceFunc step);

// Takes count file descriptors from the budget for the camera; when there
// are none to spare, says so once ("camera NAME: NOT_DONE: no file
// descriptors to spare ...") and returns false.
bool camera_take_fds(camera_t *camera, int count, const char *not_done);

// Gives back descriptors the camera took.
void camera_give_fds(camera_t *camera, int count);

// Records a problem of the camera's directory; true when it differs from
// the one recorded last (and should be said).
bool camera_directory_fault(camera_t *camera, const std::string &text);

// The camera's directory works again: says so if a problem was recorded.
void camera_directory_usable(camera_t *camera);

// Whether the camera's path still names the very directory it holds (or it
// holds none). When it does not (the directory was removed, replaced, or
// swapped for a link), says so once and returns false: the camera must let
// go of it.
bool camera_directory_in_place(camera_t *camera);

// Stops everything the camera is doing (probe, relay, timers) without a
// retry. The state file is left alone.
void camera_stop(camera_t *camera);

// Lets go of the camera's directory lock (a camera removed by a reload); a
// camera whose relay is still stopping lets go of it once it has stopped,
// if it is retired by then.
void camera_release_directory(camera_t *camera);

// What to do after a failed probe.
enum class probe_retry_t {
  soon,        // within a few seconds
  next_period, // when the probe period is over: a refused login
  restart,     // at once: the attempt timed out
  diagnose,    // the connection itself has to be tried to tell why
};

// Why the probe of a camera failed, in an operator's words (empty with
// diagnose), and when to try again.
struct probe_failure_t {
  std::string reason;
  probe_retry_t retry = probe_retry_t::soon;
};

// The failure the probe element's error message (of rtspsrc) tells.
probe_failure_t probe_failure(GstMessage *message);

// Whether url is a location rtspsrc can play (rtsp://, rtsps://, ...).
bool is_rtsp_location(const std::string &url);

// Handler of the probe element's "on-sdp" signal (streaming thread).
void rtspsrc_on_sdp(GstElement *element, GstSDPMessage *sdp, gpointer camera);

// Lets an rtspsrc try each request at most once with credentials: a login
// the camera refuses (401) is not repeated. rtspsrc on its own repeats a
// refused login up to eight times (each with one more Authorization header),
// which locks the account on many cameras.
void limit_logins(GstElement *rtspsrc);

// Lets an rtspsrc follow at most a few redirects (RTSP 3xx) before it sets
// up a stream, and none that leads back to a location it has asked for the
// SDP: past that it fails with "redirected too many times". Connect it before
// limit_logins, which refuses a repeated DESCRIBE in its own way.
void limit_redirects(GstElement *rtspsrc);

// The relay's login was refused (401 or 403 to its SETUP or PLAY, from a
// camera that answers DESCRIBE without one): says why, as a failed probe
// does (once per change of reason), and has the camera started again after
// the probe period instead of the relay's 5 s.
void camera_login_refused(camera_t *camera, const std::string &reason);

// The relay writes segments: a refused login said before has ended.
void camera_relaying(camera_t *camera);

// Timer callback of a probe attempt that got no answer; receives the probe
// element.
gboolean rtspsrc_connect_timeout(gpointer element);
