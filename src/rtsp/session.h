// One RTSP session with a camera, on one connection: OPTIONS, DESCRIBE (the
// SDP goes up), SETUP of the streams the caller chooses, PLAY, keep-alives
// inside the session's timeout, and TEARDOWN at the stop.
//
// Everything runs on the GMainContext that was the thread's default when
// the session was made, and nothing there blocks: the connection is made
// asynchronously, requests are written without waiting and answers read
// when they come. Outcomes go up through the callbacks given at the start,
// on that context; a callback may destroy the session.
//
// Media: over UDP (the default) the session binds an even/odd pair of
// sockets per stream, on the local address of its connection to the camera
// (the one that routes there), and hands them up with PLAY's answer; the caller
// reads them (receive.h) and must stop reading them before the session is
// stopped or destroyed. Over interleaved TCP the caller takes the
// connection's socket after PLAY (rtsp_playing_t::tcp_fd), reads it, and
// passes the RTSP messages and the closing it sees back with
// rtsp_session_message and rtsp_session_closed; keep-alives are written
// through the writer handed up, which the reader flushes.
//
// Logins: Basic or Digest, from the user and password given or found in
// the URL, sent only to that URL's host and port (a redirect elsewhere is
// followed without them, and said through noted). A login the camera
// refuses (401 or 403 to a request that carried credentials) fails the
// session: it is never tried again within it, save once on a new
// connection whose camera asks anew (a TCP restart).
#pragma once

#include <gst/sdp/sdp.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receive/interleaved.h"

// What kind of failure ended a session, for the caller to choose its next
// step; the reason is said in an operator's words.
enum class rtsp_failure_t {
  location,     // not an rtsp:// URL
  connect,      // no connection (host unknown, refused, unreachable)
  login,        // 401 or 403: wrong or missing credentials
  status,       // another error status (404, 5xx, ...)
  redirects,    // too many redirects, or redirects that go round
  timeout,      // no answer in time
  closed,       // the camera closed the connection before playing
  protocol,     // an answer that is no RTSP, or one cut off for its size
  session_gone, // 454: the camera has forgotten the session
  transport,    // no transport the camera accepts
};

// A stream as PLAY left it.
struct rtsp_stream_t {
  int media = -1;       // index of the SDP's media
  std::string control;  // the stream's URL
  guint clock_rate = 0; // from its rtpmap (0: unknown)
  bool tcp = false;
  // UDP: the bound sockets (owned by the session), the camera's ports.
  int rtp_fd = -1;
  int rtcp_fd = -1;
  int rtp_buffer = 0; // receive buffer the kernel granted the RTP socket
  int server_rtp_port = 0;
  int server_rtcp_port = 0;
  sockaddr_storage server_rtcp{}; // where receiver reports go
  socklen_t server_rtcp_len = 0;
  // Where its media comes from: the camera's address (the Transport's
  // source where the answer gives one), port 0.
  sockaddr_storage source{};
  socklen_t source_len = 0;
  // TCP: the channels of its RTP and RTCP.
  int rtp_channel = -1;
  int rtcp_channel = -1;
  // From the SETUP answer's Transport and PLAY's RTP-Info, when given.
  bool has_ssrc = false;
  guint32 ssrc = 0;
  bool has_seq = false;
  guint16 seq = 0;
  bool has_rtptime = false;
  guint32 rtptime = 0;
};

struct rtsp_playing_t {
  std::vector<rtsp_stream_t> streams;
  bool tcp = false;
  // TCP: the connection's socket (owned by the session), the bytes read
  // already past PLAY's answer, the channels in use and the writer.
  int tcp_fd = -1;
  std::string already;
  interleaved_channels_t channels;
  std::shared_ptr<stream_writer_t> writer;
  int timeout = 60;     // the session's timeout (s)
  gint64 keepalive = 0; // µs between keep-alives
};

struct rtsp_callbacks_t {
  // The SDP of the URL (the session's own copy, valid until the next
  // callback); the caller answers with rtsp_session_setup, or stops.
  std::function<void(const GstSDPMessage *sdp)> described;
  std::function<void(const rtsp_playing_t &playing)> playing;
  std::function<void(rtsp_failure_t kind, const std::string &reason)> failed;
  // A session that played ended: the camera closed the connection.
  std::function<void(const std::string &reason)> ended;
  // Something for the operator that ends nothing: a redirect to another
  // host than the URL's, said once per session.
  std::function<void(const std::string &note)> noted;
};

struct rtsp_options_t {
  std::string url;  // rtsp://[user:pass@]host[:port]/path
  std::string user; // overrides the URL's
  std::string pass;
  bool tcp = false;                 // interleaved TCP from the start
  int answer_timeout = 20;          // seconds for any answer
  int teardown_timeout = 2;         // seconds TEARDOWN may take at the stop
  size_t limit = size_t{64} * 1024; // largest message head or body
  int max_redirects = 5;
};

struct rtsp_session_t;

// Frees a session at once, without TEARDOWN.
struct rtsp_session_deleter_t {
  void operator()(rtsp_session_t *session) const;
};
using rtsp_session_ptr = std::unique_ptr<rtsp_session_t, rtsp_session_deleter_t>;

// Starts a session: connects, asks OPTIONS and DESCRIBE. Nothing is called
// back before this returns (a URL that is no rtsp:// location fails from the
// context too).
rtsp_session_ptr rtsp_session_start(const rtsp_options_t &options, rtsp_callbacks_t callbacks);

// After described: sets up the SDP media of these indices, then plays.
void rtsp_session_setup(rtsp_session_t *session, const std::vector<int> &media);

// Sets the streams up again over TCP on a new connection (no media came
// over UDP): the session's UDP sockets close (the caller stops reading them
// first), and playing is called again.
void rtsp_session_restart_tcp(rtsp_session_t *session);

// Over TCP, once the caller reads the connection: a message it read there,
// and the connection's end.
void rtsp_session_message(rtsp_session_t *session, wire_message_t &message);
void rtsp_session_closed(rtsp_session_t *session, const std::string &reason);

// Ends the session: TEARDOWN, waited for at most teardown_timeout, then the
// connection closes. No callback is called any more. The caller must have
// stopped reading the session's sockets.
void rtsp_session_stop(rtsp_session_ptr session);

// Sessions let go of by rtsp_session_stop whose TEARDOWN is still under
// way (each ends within its teardown_timeout).
int rtsp_sessions_tearing_down();

// What the session sends keep-alives with (GET_PARAMETER or OPTIONS), and
// how many it sent; for tests and diagnostics.
std::string rtsp_session_keepalive_method(const rtsp_session_t *session);
int rtsp_session_keepalives(const rtsp_session_t *session);

// A session handed from one owner to the next (the probe that asked
// DESCRIBE to the relay that plays on the same connection): the session,
// its description, and the callbacks it reports to, which each owner sets
// in turn.
struct rtsp_handover_t {
  rtsp_session_ptr session;
  GstSDPMessage *sdp = nullptr; // owned
  std::shared_ptr<rtsp_callbacks_t> route;

  rtsp_handover_t() = default;
  rtsp_handover_t(const rtsp_handover_t &) = delete;
  rtsp_handover_t &operator=(const rtsp_handover_t &) = delete;
  ~rtsp_handover_t() {
    if (sdp != nullptr)
      gst_sdp_message_free(sdp);
  }
};

// Callbacks for rtsp_session_start that pass everything on to route's, as
// they are set when it comes. Each holds its own reference to route while
// it calls: the callback may end the session, and with it this copy.
inline rtsp_callbacks_t rtsp_routed_callbacks(const std::shared_ptr<rtsp_callbacks_t> &route) {
  rtsp_callbacks_t callbacks;
  callbacks.described = [route](const GstSDPMessage *sdp) {
    std::shared_ptr<rtsp_callbacks_t> held = route; // NOLINT(performance-unnecessary-copy-initialization)
    if (held->described)
      held->described(sdp);
  };
  callbacks.playing = [route](const rtsp_playing_t &playing) {
    std::shared_ptr<rtsp_callbacks_t> held = route; // NOLINT(performance-unnecessary-copy-initialization)
    if (held->playing)
      held->playing(playing);
  };
  callbacks.failed = [route](rtsp_failure_t kind, const std::string &reason) {
    std::shared_ptr<rtsp_callbacks_t> held = route; // NOLINT(performance-unnecessary-copy-initialization)
    if (held->failed)
      held->failed(kind, reason);
  };
  callbacks.ended = [route](const std::string &reason) {
    std::shared_ptr<rtsp_callbacks_t> held = route; // NOLINT(performance-unnecessary-copy-initialization)
    if (held->ended)
      held->ended(reason);
  };
  callbacks.noted = [route](const std::string &note) {
    std::shared_ptr<rtsp_callbacks_t> held = route; // NOLINT(performance-unnecessary-copy-initialization)
    if (held->noted)
      held->noted(note);
  };
  return callbacks;
}
