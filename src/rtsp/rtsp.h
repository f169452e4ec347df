// What probe and relay share about talking RTSP to a camera through rtspsrc:
// how far its logins and redirects may go, and what its failures mean.
#pragma once

#include <gst/gst.h>

#include <string>

// What to do after a failed attempt to reach a camera.
enum class probe_retry_t {
  soon,        // within a few seconds
  next_period, // when the probe period is over: a refused login
  restart,     // at once: the attempt timed out
  diagnose,    // the connection itself has to be tried to tell why
};

// Why an attempt failed, in an operator's words (empty with diagnose), and
// when to try again.
struct probe_failure_t {
  std::string reason;
  probe_retry_t retry = probe_retry_t::soon;
};

// What a probe that gets no answer is said to have failed with.
extern const char *const TIMED_OUT;

// The failure the error message of an rtspsrc tells.
probe_failure_t probe_failure(GstMessage *message);

// Whether url is a location rtspsrc can play (rtsp://, rtsps://, ...).
bool is_rtsp_location(const std::string &url);

// The host and port a location names; false when it names none.
bool url_host_port(const std::string &url, std::string *host, guint16 *port);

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
