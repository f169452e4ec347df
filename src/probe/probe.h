// The probe: asks a camera for its SDP with an RTSP session (OPTIONS,
// DESCRIBE), and tells what the camera offers or why it could not be asked.
// A session that found H.264 is handed over to the relay, which goes on with
// it on the same connection.
//
// A probe is told what to do by its owner and reports up through the
// events given at start; it never calls its owner otherwise. Everything
// runs on the main loop.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <memory>
#include <string>

#include "rtsp/rtsp.h"
#include "rtsp/sdp.h"

struct rtsp_handover_t;

// What the probe asks and how.
struct probe_request_t {
  std::string name; // the camera's, for messages
  std::string url;
  int32_t auth = 0;
  std::string user;
  std::string pass;
  int32_t force_tcp = 0;
};

// What a probe reports, on the main loop, with the user data given at
// start. Each attempt reports once: found, or failed. When found returned
// true (the relay goes on with the session), released follows from the main
// loop, once the owner may take the session. Nothing is reported once the
// owner has let go of the probe.
struct probe_events_t {
  bool (*found)(gpointer user, const sdp_findings_t &findings);
  void (*released)(gpointer user);
  // The attempt failed (its session is already let go of): reason in an
  // operator's words, and when to try again. restart: no answer in time.
  void (*failed)(gpointer user, const std::string &reason, probe_retry_t retry);
};

struct probe_t;

// Seconds a probe attempt waits for an answer.
constexpr guint PROBE_PERIOD = 20;

// Starts a probe attempt with a new session: it connects and asks for the
// SDP; after PROBE_PERIOD s without an answer it fails with restart. A
// location that is not RTSP must be refused before. Dropping the last
// reference ends the attempt: its session is closed, and nothing more is
// reported.
std::shared_ptr<probe_t> probe_start(const probe_request_t &request, const probe_events_t &events,
                                     gpointer user);

// Once the probe has found H.264, the owner takes the session (before
// letting go of the probe) for the relay to go on with on the same
// connection. Null when there is none.
std::shared_ptr<rtsp_handover_t> probe_take_session(const std::shared_ptr<probe_t> &probe);

// Whether the attempt still waits for the camera's description (tests).
bool probe_asking(const probe_t *probe);

// Whether the attempt's time-out is pending (tests).
bool probe_timer_pending(const probe_t *probe);

// What the time-out does (tests): the attempt fails with restart.
void probe_expire(const std::shared_ptr<probe_t> &probe);
