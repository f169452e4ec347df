#include "probe/probe.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gst/rtsp/gstrtspmessage.h>
#include <gst/rtsp/gstrtsptransport.h>
#include <gst/rtsp/gstrtspurl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "fdbudget/fdbudget.h"
#include "fileio/fileio.h"
#include "pipeline/pipeline.h"
#include "release/release.h"

void (*camera_state_changed)(camera_t *camera) = nullptr;

namespace {

const char *const CAMERA_KEY = "vidstow-camera";
const char *const LOCK_NAME = ".lock";
const char *const TIMED_OUT = "timed out: no answer in 20 s";
// Set on a probe element once its SDP has arrived (from its streaming
// thread; GObject data is thread-safe).
const char *const SDP_KEY = "vidstow-sdp";
// What the SDP offered, kept on the element until it has finished opening.
const char *const FINDINGS_KEY = "vidstow-findings";

// A camera whose probe fails outright (refused, unknown host, 404, ...) is
// tried again after FAST_RETRY seconds, and after SLOW_RETRY seconds once it
// has failed for FAST_PERIOD seconds in a row. A refused login waits for the
// probe period, so that a wrong password costs the camera one failed login
// per period.
constexpr guint FAST_RETRY = 1;
constexpr guint SLOW_RETRY = 5;
constexpr gint64 FAST_PERIOD = 60;
constexpr guint PROBE_PERIOD = 20;
// How long a connection test after a failed probe may take.
constexpr guint DIAGNOSIS_TIMEOUT = 5;
// Redirects an rtspsrc may follow before it has set up a stream.
constexpr int MAX_REDIRECTS = 5;
// Seconds between two reports that a camera still offers no H.264.
constexpr gint64 NO_H264_REPEAT = 3600;

// Cameras that found no descriptors to spare, in the order they asked. While
// any waits, only the first in line takes a share (or a camera that holds
// one already: the probe's, as its relay starts), so that cameras failing
// again and again cannot take every share given back while a camera that
// answers waits. A camera leaves the line once it has the share it asked for
// (one that waited for a relay's share keeps its place while it probes
// again), when an attempt of it fails, and when it stops. Owned by the main
// loop.
std::deque<camera_t *> fd_line;

void leave_fd_line(camera_t *camera) {
  auto at = std::find(fd_line.begin(), fd_line.end(), camera);
  if (at != fd_line.end())
    fd_line.erase(at);
  camera->fds_wanted = 0;
}

// Starts the first camera in line at once when the share it asked for is
// there to take, unless it is already under way.
void wake_fd_line() {
  if (fd_line.empty())
    return;
  camera_t *next = fd_line.front();
  if (next->fds_reserved > 0 || next->probe != nullptr || next->relay_pending || next->pipeline != nullptr ||
      !fd_budget_fits(next->fds_wanted))
    return;
  g_clear_handle_id(&next->retry_timer, g_source_remove);
  next->retry_timer = g_idle_add(camera_reconnect, next);
}

// Joins the line of cameras waiting for count descriptors (said once).
void wait_for_fds(camera_t *camera, int count, const char *not_done) {
  if (std::find(fd_line.begin(), fd_line.end(), camera) == fd_line.end())
    fd_line.push_back(camera);
  camera->fds_wanted = count;
  if (!camera->fds_short)
    g_message(
        "camera %s: %s: no file descriptors to spare (limit %" G_GUINT64_FORMAT
        "); raise the limit of open files (LimitNOFILE= in the unit, ulimit -n); trying again every 5 s",
        camera->name.c_str(), not_done, fd_budget_limit());
  camera->fds_short = true;
}

// Case-insensitive substring test: SDP encoding names ignore case.
bool contains_nocase(const char *haystack, const char *needle) {
  g_autofree gchar *h = g_ascii_strdown(haystack, -1);
  g_autofree gchar *n = g_ascii_strdown(needle, -1);
  return strstr(h, n) != nullptr;
}

std::string masked_url(const camera_t *camera) {
  return mask_credentials(camera->url);
}

// What the SDP handler hands to the main loop.
struct sdp_report_t {
  camera_t *camera;
  GstElement *element; // reference held by the report
  sdp_findings_t findings;
};

// rtspsrc adds the credentials to a request as it sends it (as one more
// Authorization header of the message itself), and sends the same message
// again when the camera answers 401 and there are credentials to try. A
// request that already carries credentials as it is about to be sent was
// therefore sent with them and refused: it is not sent again, and rtspsrc
// fails with the camera's 401. Each request rtspsrc starts anew follows an
// accepted answer and is sent, with credentials if the camera asks for them,
// so an element that has been relaying (or falls back from UDP to TCP) can
// always log in again; a wrong password costs one refused login per request.
gboolean login_allowed(GstElement * /*element*/, GstRTSPMessage *message, gpointer /*data*/) {
  gchar *credentials = nullptr;
  bool sent_with_credentials =
      gst_rtsp_message_get_header(message, GST_RTSP_HDR_AUTHORIZATION, &credentials, 0) == GST_RTSP_OK;
  return sent_with_credentials ? FALSE : TRUE;
}

// The connections an rtspsrc has opened before its first SETUP: each starts
// with an OPTIONS, and every redirect (RTSP 3xx) opens one more. rtspsrc
// follows redirects without end, several thousand requests a second when a
// camera sends it back where it came from.
struct redirects_t {
  std::mutex lock;
  std::vector<std::string> described; // locations asked for their SDP
  int connections = 0;
  bool reconnected = false; // a connection opened since the last DESCRIBE
  bool set_up = false;      // past the SDP: keep-alives are no redirects
  bool looped = false;      // said; every further request is refused
};

void free_redirects(gpointer data, GClosure * /*closure*/) {
  delete static_cast<redirects_t *>(data);
}

gboolean redirect_allowed(GstElement *element, GstRTSPMessage *message, gpointer data) {
  auto *redirects = static_cast<redirects_t *>(data);
  GstRTSPMethod method = GST_RTSP_INVALID;
  const gchar *uri = nullptr;
  if (gst_rtsp_message_parse_request(message, &method, &uri, nullptr) != GST_RTSP_OK)
    return TRUE;
  std::lock_guard<std::mutex> guard(redirects->lock);
  if (redirects->looped)
    return FALSE;
  if (redirects->set_up)
    return TRUE;
  bool loop = false;
  if (method == GST_RTSP_SETUP || method == GST_RTSP_PLAY) {
    redirects->set_up = true;
  } else if (method == GST_RTSP_OPTIONS) {
    redirects->reconnected = true;
    loop = ++redirects->connections > MAX_REDIRECTS + 1;
  } else if (method == GST_RTSP_DESCRIBE) {
    // Asked again after a redirect (not a login): the redirects go round.
    std::string location = uri != nullptr ? uri : "";
    auto &seen = redirects->described;
    loop = redirects->reconnected && std::find(seen.begin(), seen.end(), location) != seen.end();
    seen.push_back(location);
    redirects->reconnected = false;
  }
  if (!loop)
    return TRUE;
  redirects->looped = true;
  g_autoptr(GError) err = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
                                      "redirected too many times (RTSP 3xx): the redirects go round, or past "
                                      "%d locations",
                                      MAX_REDIRECTS);
  gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), err, nullptr));
  return FALSE;
}

// The probe only needs the SDP: refusing every stream spares the camera the
// SETUP of each (and the probe its UDP ports), and the teardown its session.
gboolean refuse_stream(GstElement * /*element*/, guint /*num*/, GstCaps * /*caps*/, gpointer /*data*/) {
  return FALSE;
}

void free_sdp_report(gpointer data) {
  auto *report = static_cast<sdp_report_t *>(data);
  gst_object_unref(report->element);
  delete report;
}

// Ends the watch on the probe element's messages.
void unwatch_probe(camera_t *camera) {
  g_clear_handle_id(&camera->probe_watch, g_source_remove);
  if (camera->probe_bus != nullptr) {
    if (camera->probe != nullptr)
      gst_element_set_bus(camera->probe, nullptr);
    gst_object_unref(camera->probe_bus);
    camera->probe_bus = nullptr;
  }
  if (camera->diagnosis != nullptr) {
    g_cancellable_cancel(camera->diagnosis);
    g_clear_object(&camera->diagnosis);
  }
}

void give_probe_fds(camera_t *camera) {
  if (camera->probe_fds > 0)
    camera_give_fds(camera, camera->probe_fds);
  camera->probe_fds = 0;
}

// Starts the relay; the probe's share, kept until now so that the camera
// keeps its turn for descriptors, goes once the relay has taken its own.
gboolean start_relay(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  create_hls_pipeline(camera);
  give_probe_fds(camera);
  return G_SOURCE_REMOVE;
}

// The camera answered: a failure logged before has ended.
void probe_recovered(camera_t *camera) {
  if (!camera->probe_fault.empty())
    g_message("camera %s: %s answers again", camera->name.c_str(), masked_url(camera).c_str());
  camera->probe_fault.clear();
  camera->failing_since = 0;
}

// The probe that found H.264 is closed and released: the relay starts 50 ms
// later (the camera gets a moment to free what the probe held).
void probe_released(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  if (!camera->relay_pending)
    return; // stopped meanwhile
  camera->relay_pending = false;
  g_clear_handle_id(&camera->retry_timer, g_source_remove);
  camera->retry_timer = g_timeout_add(50, start_relay, camera);
}

// Main-loop half of the SDP handler: the first report of the camera's current
// probe decides the outcome; anything later or from an older element is moot.
gboolean probe_conclude(gpointer data) {
  auto *report = static_cast<sdp_report_t *>(data);
  camera_t *camera = report->camera;
  if (camera->probe == nullptr || camera->probe != report->element)
    return G_SOURCE_REMOVE;

  // What this SDP offers is what the camera offers now: a camera that has
  // dropped its audio, or changed its video codec, is relayed as it is.
  camera->has_h264 = report->findings.has_h264;
  camera->audio_type = report->findings.audio_type;
  g_clear_handle_id(&camera->probe_timer, g_source_remove);
  unwatch_probe(camera);
  // A camera that answers DESCRIBE but refused the relay's login has not
  // recovered until the relay writes.
  if (!camera->relay_fault)
    probe_recovered(camera);
  g_signal_handlers_disconnect_by_data(camera->probe, camera);
  // The probe's reference passes to its teardown.
  GstElement *element = camera->probe;
  camera->probe = nullptr;
  // A camera to be relayed keeps the probe's share until the relay has
  // taken its own (start_relay).
  if (camera->has_h264 == 0) {
    leave_fd_line(camera);
    give_probe_fds(camera);
  }

  // The probe element goes to READY, and 50 ms later to NULL, off the main
  // loop. The relay connects once it is released: many cameras allow few
  // sessions at once, and one that frees its stream when the last client
  // leaves answers 503 while it does so.
  camera->relay_pending = camera->has_h264 != 0;
  release_element(element, true, camera->relay_pending ? probe_released : nullptr, camera);
  if (camera->has_h264 != 0) {
    camera->no_h264_said = 0;
  } else {
    // Said as the camera starts offering no H.264, and once an hour while it
    // goes on: it is probed every 5 s.
    gint64 now = g_get_monotonic_time();
    if (camera->no_h264_said == 0 || now - camera->no_h264_said >= NO_H264_REPEAT * G_USEC_PER_SEC) {
      g_message("no h264 stream: %s; retry in 5sec (camera %s)", masked_url(camera).c_str(),
                camera->name.c_str());
      camera->no_h264_said = now;
    }
    camera_schedule(camera, 5, camera_reconnect);
    camera_set_state(camera, "ERROR:NO_H264");
  }
  return G_SOURCE_REMOVE;
}

// Ends the probe element (stop, or failure of the attempt): it is stopped
// and released off the main loop.
void drop_probe(camera_t *camera) {
  g_clear_handle_id(&camera->probe_timer, g_source_remove);
  unwatch_probe(camera);
  if (camera->probe != nullptr) {
    g_signal_handlers_disconnect_by_data(camera->probe, camera);
    release_element(camera->probe, false, nullptr, nullptr);
    camera->probe = nullptr;
  }
  give_probe_fds(camera);
}

gboolean probe_retry(gpointer data);
void camera_wait(camera_t *camera, bool publish);

// Counts a failed attempt of the probe and says why, once per change of
// reason.
void note_failure(camera_t *camera, const std::string &reason, bool slow) {
  leave_fd_line(camera);
  camera->probe_failures++;
  if (camera->failing_since == 0)
    camera->failing_since = g_get_monotonic_time();
  if (reason != camera->probe_fault)
    g_message("camera %s: %s: %s; trying again %s", camera->name.c_str(), masked_url(camera).c_str(),
              reason.c_str(), slow ? "every 20 s" : "in a few seconds");
  camera->probe_fault = reason;
}

// The current attempt of the probe failed for reason: say so, stop the
// element and try again later.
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
  drop_probe(camera);
  camera_schedule(camera, delay, probe_retry);
}

// The camera's host and port as the url names them.
bool url_host_port(const std::string &url, std::string *host, guint16 *port) {
  GstRTSPUrl *parsed = nullptr;
  if (gst_rtsp_url_parse(url.c_str(), &parsed) != GST_RTSP_OK || parsed == nullptr)
    return false;
  bool ok = parsed->host != nullptr && parsed->host[0] != '\0';
  if (ok) {
    *host = parsed->host;
    guint16 p = 0;
    gst_rtsp_url_get_port(parsed, &p);
    *port = p;
  }
  gst_rtsp_url_free(parsed);
  return ok;
}

// Result of the connection test that tells why rtspsrc could not connect.
void diagnosis_done(GObject *source, GAsyncResult *result, gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  g_autoptr(GError) err = nullptr;
  g_autoptr(GSocketConnection) connection =
      g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &err);
  if (err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return; // the camera stopped or moved on
  g_clear_object(&camera->diagnosis);
  if (camera->probe == nullptr)
    return;
  std::string host;
  guint16 port = 0;
  url_host_port(camera->url, &host, &port);
  std::string where = host + ":" + std::to_string(port);
  std::string reason;
  if (err == nullptr)
    reason = "could not connect to " + where;
  else if (err->domain == G_RESOLVER_ERROR)
    reason = "host not found: " + host + " does not resolve";
  else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED))
    reason = "connection refused by " + where;
  else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE) ||
           g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE))
    reason = "host " + host + " unreachable";
  else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    reason = "timed out connecting to " + where;
  else
    reason = "could not connect to " + where + ": " + err->message;
  if (connection != nullptr)
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  probe_failed(camera, reason, probe_retry_t::soon);
}

// rtspsrc says only "Failed to connect" whether the host is unknown, the
// port refused or the network unreachable: a plain connection attempt of
// our own tells which.
void diagnose_connection(camera_t *camera) {
  static GSocketClient *client = [] {
    GSocketClient *c = g_socket_client_new();
    g_socket_client_set_timeout(c, DIAGNOSIS_TIMEOUT);
    g_socket_client_set_enable_proxy(c, FALSE);
    return c;
  }();
  std::string host;
  guint16 port = 0;
  url_host_port(camera->url, &host, &port); // a location probe_start accepted
  camera->diagnosis = g_cancellable_new();
  g_socket_client_connect_to_host_async(client, host.c_str(), port, camera->diagnosis, diagnosis_done,
                                        camera);
}

gboolean probe_bus_handler(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_warning(message, &err, &debug);
    g_debug("camera %s: probe: %s (%s)", camera->name.c_str(), err->message,
            mask_credentials(debug != nullptr ? debug : "").c_str());
    return G_SOURCE_CONTINUE;
  }
  // After the SDP, the element fails on purpose: the probe refuses every
  // stream.
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || camera->probe == nullptr ||
      GST_MESSAGE_SRC(message) != GST_OBJECT(camera->probe) || camera->diagnosis != nullptr ||
      g_object_get_data(G_OBJECT(camera->probe), SDP_KEY) != nullptr)
    return G_SOURCE_CONTINUE;
  {
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(message, &err, &debug);
    g_debug("camera %s: probe: %s (%s)", camera->name.c_str(), err->message,
            mask_credentials(debug != nullptr ? debug : "").c_str());
  }
  probe_failure_t failure = probe_failure(message);
  switch (failure.retry) {
  case probe_retry_t::restart:
    // rtspsrc's own time-out, a moment before the probe's: the same thing.
    g_clear_handle_id(&camera->probe_timer, g_source_remove);
    rtspsrc_connect_timeout(camera->probe);
    break;
  case probe_retry_t::diagnose:
    diagnose_connection(camera);
    break;
  default:
    probe_failed(camera, failure.reason, failure.retry);
    break;
  }
  return G_SOURCE_CONTINUE;
}

bool take_probe_fds(camera_t *camera);

// Runs on the thread that posts: once a probe element that has had its SDP
// says its opening has ended (it fails on purpose, every stream refused),
// the main loop concludes.
GstBusSyncReply probe_bus_sync(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_PROGRESS || !GST_IS_ELEMENT(GST_MESSAGE_SRC(message)))
    return GST_BUS_PASS;
  GstProgressType type = GST_PROGRESS_TYPE_START;
  g_autofree gchar *code = nullptr;
  gst_message_parse_progress(message, &type, &code, nullptr);
  if (g_strcmp0(code, "open") != 0 || type == GST_PROGRESS_TYPE_START || type == GST_PROGRESS_TYPE_CONTINUE)
    return GST_BUS_PASS;
  auto *element = GST_ELEMENT(GST_MESSAGE_SRC(message));
  auto *findings = static_cast<sdp_findings_t *>(g_object_steal_data(G_OBJECT(element), FINDINGS_KEY));
  if (findings == nullptr)
    return GST_BUS_PASS;
  auto *report =
      new sdp_report_t{static_cast<camera_t *>(data), GST_ELEMENT(gst_object_ref(element)), *findings};
  delete findings;
  g_idle_add_full(G_PRIORITY_DEFAULT, probe_conclude, report, free_sdp_report);
  return GST_BUS_PASS;
}

// Starts an attempt of the probe with a new rtspsrc: it connects and asks
// for the SDP; the 20 s timer replaces it while no answer comes.
void probe_start(camera_t *camera) {
  camera->probe_started = g_get_monotonic_time();
  if (!is_rtsp_location(camera->url)) {
    probe_failed(camera, "not an rtsp:// location", probe_retry_t::next_period);
    return;
  }
  GstElement *element = gst_element_factory_make("rtspsrc", nullptr);
  if (element == nullptr) {
    g_message("camera_connect: cannot create rtspsrc for %s; retry in 5sec (camera %s)",
              masked_url(camera).c_str(), camera->name.c_str());
    give_probe_fds(camera);
    camera_schedule(camera, 5, camera_reconnect);
    return;
  }
  gst_object_ref_sink(element);
  gst_object_set_name(GST_OBJECT(element), ("probe of camera " + camera->name).c_str());
  g_object_set_data(G_OBJECT(element), CAMERA_KEY, camera);
  g_object_set(element, "location", camera->url.c_str(), "timeout", static_cast<guint64>(udp_timeout),
               "tcp-timeout", static_cast<guint64>(tcp_timeout), nullptr);
  if (camera->auth != 0)
    g_object_set(element, "user-id", camera->user.c_str(), "user-pw", camera->pass.c_str(), nullptr);
  if (force_tcp != 0)
    g_object_set(element, "protocols", GST_RTSP_LOWER_TRANS_TCP, nullptr);
  g_signal_connect(element, "on-sdp", G_CALLBACK(rtspsrc_on_sdp), nullptr);
  g_signal_connect(element, "select-stream", G_CALLBACK(refuse_stream), nullptr);
  limit_redirects(element);
  limit_logins(element);

  camera->probe = element;
  camera->probe_bus = gst_bus_new();
  gst_bus_set_sync_handler(camera->probe_bus, probe_bus_sync, camera, nullptr);
  gst_element_set_bus(element, camera->probe_bus);
  camera->probe_watch = gst_bus_add_watch(camera->probe_bus, probe_bus_handler, camera);
  camera->probe_timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, PROBE_PERIOD, rtspsrc_connect_timeout,
                                                   gst_object_ref(element), gst_object_unref);
  gst_element_set_state(element, GST_STATE_PAUSED);
}

// A camera that keeps failing is asked again without starting anew: its
// directory is checked as a relay's is. One no longer at its path (removed,
// replaced, a link) is let go of: DICONNECTED in the directory held, and the
// camera starts again in 5 s.
bool directory_gone(camera_t *camera) {
  if (camera_directory_in_place(camera))
    return false;
  camera_wait(camera, true);
  return true;
}

gboolean probe_retry(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  camera->retry_timer = 0;
  if (camera->probe != nullptr || directory_gone(camera))
    return G_SOURCE_REMOVE;
  if (!take_probe_fds(camera)) {
    camera_wait(camera, true);
    return G_SOURCE_REMOVE;
  }
  g_debug("camera %s: probing %s again", camera->name.c_str(), masked_url(camera).c_str());
  probe_start(camera);
  return G_SOURCE_REMOVE;
}

// Reports a problem of the camera's directory once per change.
void directory_fault(camera_t *camera, const std::string &text) {
  if (camera_directory_fault(camera, text))
    g_message("camera %s: %s", camera->name.c_str(), text.c_str());
}

// Whether name (in dirfd, not followed) is the very file fd has open.
bool same_file(int fd, int dirfd, const char *name) {
  struct stat held {};
  struct stat now {};
  return fd >= 0 && fstat(fd, &held) == 0 && fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// What makes the camera's path unusable, for a failure err of opening it as
// a directory.
std::string directory_problem(const std::string &dir, int err) {
  if (err == ELOOP)
    return dir + " is a symbolic link, which is never followed; trying again every 5 s";
  return "cannot write into " + dir + ": " + g_strerror(err);
}

// Lets go of the directory the camera holds (its descriptor and its lock):
// a state file there that claims a connection is withdrawn first, as the
// camera goes on elsewhere or not at all.
void close_directory(camera_t *camera) {
  if (camera->dir_fd < 0)
    return;
  struct stat st {};
  if ((camera->state == "CONNECTED" || camera->state == "CONNECTING") && fstat(camera->dir_fd, &st) == 0 &&
      st.st_nlink > 0)
    camera_set_state(camera, "DICONNECTED");
  if (camera->lock_fd >= 0)
    close(camera->lock_fd);
  close(camera->dir_fd);
  camera->lock_fd = -1;
  camera->dir_fd = -1;
  camera->store.dirfd = -1;
  fd_budget_give(FDS_PER_DIRECTORY);
}

enum class dir_status_t { ready, held, failed };

// Makes the camera's directory dir, opens it (never through a link) and
// takes its lock, for the life of the process: two instances writing one
// directory would delete each other's segments. A lock whose holder has
// died is free (the kernel drops it).
dir_status_t take_directory(camera_t *camera, const std::string &dir) {
  if (camera->dir_fd >= 0) {
    // Still the very directory, and its lock file? (The directory may have
    // been removed and made again, or replaced; or basedir moved.)
    if (dir == camera->dir && same_file(camera->dir_fd, AT_FDCWD, dir.c_str()) &&
        same_file(camera->lock_fd, camera->dir_fd, LOCK_NAME))
      return dir_status_t::ready;
    close_directory(camera);
  }
  camera->dir = dir;
  std::string lock_path = dir + "/" + LOCK_NAME;
  if (g_mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    directory_fault(camera, "cannot create " + dir + ": " + g_strerror(errno));
    return dir_status_t::failed;
  }
  // The directory's descriptor and the lock file.
  if (!fd_budget_take(FDS_PER_DIRECTORY)) {
    directory_fault(camera, "no file descriptor to spare for " + lock_path);
    return dir_status_t::failed;
  }
  int dir_fd = open_directory_at(AT_FDCWD, dir);
  if (dir_fd < 0) {
    int err = errno;
    fd_budget_give(FDS_PER_DIRECTORY);
    directory_fault(camera, directory_problem(dir, err));
    return dir_status_t::failed;
  }
  auto refuse = [&](const std::string &text) {
    close(dir_fd);
    fd_budget_give(FDS_PER_DIRECTORY);
    directory_fault(camera, text);
    return dir_status_t::failed;
  };
  // The lock file is written (the process id) but never created through a
  // link, nor opened when it is anything but a file of its own.
  int fd = openat(dir_fd, LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (fstatat(dir_fd, LOCK_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return refuse("cannot write into " + dir + ": " + g_strerror(err));
    if (S_ISLNK(st.st_mode))
      return refuse("cannot open " + lock_path +
                    ": it is a symbolic link, which is never followed; trying again every 5 s");
    return refuse("cannot open " + lock_path + ": " + g_strerror(err));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return refuse("cannot open " + lock_path + ": not a file of its own (" +
                  (S_ISREG(st.st_mode) ? "it has other hard links" : "not a regular file") +
                  "); trying again every 5 s");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder(32, '\0');
    ssize_t n = pread(fd, holder.data(), holder.size(), 0);
    holder.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!holder.empty() && g_ascii_isspace(holder.back()))
      holder.pop_back();
    close(fd);
    if (err == EWOULDBLOCK) {
      refuse(dir + " is in use by process " + (holder.empty() ? "?" : holder) +
             " (another vidstow); trying again every 5 s");
      return dir_status_t::held;
    }
    return refuse("cannot lock " + lock_path + ": " + g_strerror(err));
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    g_debug("camera %s: cannot write the process id into %s", camera->name.c_str(), lock_path.c_str());
  camera->dir_fd = dir_fd;
  camera->lock_fd = fd;
  camera_directory_usable(camera);
  return dir_status_t::ready;
}

// The camera's playlist continues what its directory holds, with the
// settings in force now.
void open_store(camera_t *camera) {
  gint64 now = g_get_real_time();
  if (camera->store.dir != camera->dir) {
    for (const auto &note :
         store_open(&camera->store, camera->dir_fd, camera->dir, target_duration, max_files, now))
      g_message("camera %s: %s", camera->name.c_str(), note.c_str());
  } else {
    // The same path: the playlist goes on, in the directory now held (it
    // may have been made again).
    camera->store.dirfd = camera->dir_fd;
    store_configure(&camera->store, target_duration, max_files);
  }
}

// The camera cannot start now: it is tried again in 5 s, like a relay that
// failed.
void camera_wait(camera_t *camera, bool publish) {
  if (publish)
    camera_set_state(camera, "DICONNECTED");
  camera_schedule(camera, 5, camera_reconnect);
}

// Descriptors for a probe; false when there are none to spare.
bool take_probe_fds(camera_t *camera) {
  if (camera->probe_fds > 0)
    return true;
  // While cameras wait for descriptors, a camera that has not been failing
  // probes with the relay's share, which its relay takes over: the cameras
  // woken after it cannot take the room its relay needs meanwhile.
  int share = camera->failing_since == 0 && !fd_line.empty() ? FDS_PER_RELAY : FDS_PER_PROBE;
  if (!camera_take_fds(camera, share, "not started"))
    return false;
  camera->probe_fds = share;
  return true;
}

} // namespace

sdp_findings_t classify_sdp(const GstSDPMessage *sdp, sdp_findings_t prior) {
  sdp_findings_t found = prior;
  guint n = gst_sdp_message_medias_len(sdp);
  for (guint i = 0; i < n; i++) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
    const gchar *rtpmap = gst_sdp_media_get_attribute_val(media, "rtpmap");
    const gchar *type = gst_sdp_media_get_media(media);
    if (rtpmap == nullptr || type == nullptr)
      continue;
    if (strcmp(type, "video") == 0) {
      if (contains_nocase(rtpmap, "H264"))
        found.has_h264 = 1;
    } else if (strcmp(type, "audio") == 0) {
      if (contains_nocase(rtpmap, "MPEG-LATM") || contains_nocase(rtpmap, "MP4A-LATM"))
        found.audio_type = AUDIO_MPEG_LATM;
      else if (contains_nocase(rtpmap, "MPEG4-GENERIC"))
        found.audio_type = AUDIO_MPEG4_GENERIC;
    }
  }
  return found;
}

void camera_set_state(camera_t *camera, const char *word) {
  // The directory the camera holds; without one (it could not be taken),
  // the camera's path, opened for this write only and never through a
  // link.
  std::string dir = camera->dir.empty() ? basedir + "/" + camera->name : camera->dir;
  std::string path = dir + "/state";
  int dir_fd = camera->dir_fd;
  int opened = -1;
  if (dir_fd < 0)
    dir_fd = opened = open_directory_at(AT_FDCWD, dir);
  // A directory whose lock file is another than the one held may be another
  // vidstow's by now: its state file is that one's to write.
  struct stat lock {};
  bool own = camera->lock_fd < 0 || same_file(camera->lock_fd, dir_fd, LOCK_NAME) ||
             (fstatat(dir_fd, LOCK_NAME, &lock, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
  bool written = !own || (dir_fd >= 0 && write_file_at(dir_fd, "state", std::string(word) + "\n", nullptr));
  if (opened >= 0)
    close(opened);
  if (written) {
    camera->state_fault.clear();
  } else if (camera->state_fault != path) {
    // Said once, until a write succeeds again.
    fprintf(stderr, "%s: cannot open %s\n", "camera_set_state", path.c_str());
    camera->state_fault = path;
  }
  if (camera->state != word) {
    camera->state = word;
    camera->state_since = g_get_real_time();
    if (camera_state_changed != nullptr)
      camera_state_changed(camera);
  }
}

bool camera_directory_in_place(camera_t *camera) {
  if (camera->dir_fd < 0)
    return true;
  struct stat st {};
  std::string text;
  if (same_file(camera->dir_fd, AT_FDCWD, camera->dir.c_str())) {
    if (same_file(camera->lock_fd, camera->dir_fd, LOCK_NAME))
      return true;
    // Without its lock file the directory is free for another vidstow.
    text = camera->dir + "/" + LOCK_NAME +
           " was removed or replaced; the camera starts again, taking its lock anew";
  } else if (lstat(camera->dir.c_str(), &st) != 0)
    text = camera->dir + " has disappeared; trying again every 5 s";
  else if (S_ISLNK(st.st_mode))
    text = directory_problem(camera->dir, ELOOP);
  else if (!S_ISDIR(st.st_mode))
    text = directory_problem(camera->dir, ENOTDIR);
  else
    text = camera->dir + " was replaced by another directory; the camera starts again in it";
  directory_fault(camera, text);
  return false;
}

bool camera_directory_fault(camera_t *camera, const std::string &text) {
  bool changed = camera->dir_fault != text;
  camera->dir_fault = text;
  return changed;
}

void camera_directory_usable(camera_t *camera) {
  if (!camera->dir_fault.empty())
    g_message("camera %s: %s is usable again", camera->name.c_str(), camera->dir.c_str());
  camera->dir_fault.clear();
}

bool camera_take_fds(camera_t *camera, int count, const char *not_done) {
  if (camera->probe_fds >= count && camera->probe == nullptr) {
    // The relay takes over the share its probe took for it.
    camera->probe_fds = 0;
    return true;
  }
  // A camera holding a share (its probe's, as its relay starts) has its turn.
  bool turn = camera->fds_reserved > 0 || fd_line.empty() || fd_line.front() == camera;
  if (!turn || !fd_budget_take(count)) {
    wait_for_fds(camera, count, not_done);
    return false;
  }
  camera->fds_reserved += count;
  if (count >= camera->fds_wanted) {
    leave_fd_line(camera);
    wake_fd_line();
  }
  return true;
}

void camera_give_fds(camera_t *camera, int count) {
  if (camera->fds_reserved >= count) {
    fd_budget_give(count);
    camera->fds_reserved -= count;
    wake_fd_line();
  }
}

void camera_schedule(camera_t *camera, guint seconds, GSourceFunc step) {
  g_clear_handle_id(&camera->retry_timer, g_source_remove);
  camera->retry_timer = g_timeout_add_seconds(seconds, step, camera);
}

probe_failure_t probe_failure(GstMessage *message) {
  g_autoptr(GError) err = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error(message, &err, &debug);
  const GstStructure *details = nullptr;
  gst_message_parse_error_details(message, &details);
  guint status = 0;
  const gchar *status_text = nullptr;
  if (details != nullptr) {
    gst_structure_get_uint(details, "rtsp-status-code", &status);
    status_text = gst_structure_get_string(details, "rtsp-status-reason");
  }
  std::string said = status_text != nullptr ? status_text : "";
  std::string text = debug != nullptr ? debug : "";
  // The answers to SETUP and PLAY come without details, only as "Error
  // (401): Unauthorized" in the debug text.
  size_t code_at = text.find("Error (");
  if (status == 0 && code_at != std::string::npos) {
    status = static_cast<guint>(g_ascii_strtoull(text.c_str() + code_at + 7, nullptr, 10));
    size_t reason_at = text.find("): ", code_at);
    if (reason_at != std::string::npos)
      said = text.substr(reason_at + 3, text.find('\n', reason_at) - reason_at - 3);
  }
  // Logins wait for the next period: many cameras lock an account after a
  // few failed logins.
  if (status == 401 || g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_AUTHORIZED))
    return {"wrong or missing credentials (RTSP 401 Unauthorized)", probe_retry_t::next_period};
  if (status == 403)
    return {"access forbidden (RTSP 403 Forbidden): wrong credentials, or no right to this stream",
            probe_retry_t::next_period};
  if (status == 404)
    return {"unknown path (RTSP 404 Not Found): check the path in the url"};
  if (status >= 300)
    return {"the camera answered RTSP " + std::to_string(status) + (said.empty() ? "" : " " + said)};
  if (text.find("Failed to connect") != std::string::npos ||
      text.find("Could not connect to server") != std::string::npos)
    return {"", probe_retry_t::diagnose};
  if (text.find("Connection closed") != std::string::npos || text.find("end-of-file") != std::string::npos ||
      text.find("EOF") != std::string::npos)
    return {"connection closed by the camera"};
  if (text.find("Timeout while waiting for server response") != std::string::npos)
    return {TIMED_OUT, probe_retry_t::restart};
  if (text.find("Parse error") != std::string::npos)
    return {"the camera's answer is not RTSP (parse error)"};
  // The last line of the debug text says what failed, after the location
  // of the code that said it.
  size_t newline = text.rfind('\n');
  std::string detail = text.substr(newline == std::string::npos ? 0 : newline + 1);
  return {std::string(err->message) + (detail.empty() ? "" : " (" + mask_credentials(detail) + ")")};
}

bool is_rtsp_location(const std::string &url) {
  g_autofree gchar *protocol = gst_uri_get_protocol(url.c_str());
  if (protocol == nullptr)
    return false;
  static const char *const accepted[] = {"rtsp",  "rtspu",  "rtspt",  "rtsph",
                                         "rtsps", "rtspsu", "rtspst", "rtspsh"};
  bool known = false;
  for (const char *name : accepted)
    known = known || g_ascii_strcasecmp(protocol, name) == 0;
  std::string host;
  guint16 port = 0;
  return known && url_host_port(url, &host, &port);
}

void limit_logins(GstElement *rtspsrc) {
  g_signal_connect(rtspsrc, "before-send", G_CALLBACK(login_allowed), nullptr);
}

void camera_login_refused(camera_t *camera, const std::string &reason) {
  note_failure(camera, reason, true);
  camera->relay_fault = true;
  camera_schedule(camera, PROBE_PERIOD, camera_reconnect);
}

void camera_relaying(camera_t *camera) {
  if (camera->relay_fault) {
    camera->relay_fault = false;
    probe_recovered(camera);
  }
}

void limit_redirects(GstElement *rtspsrc) {
  g_signal_connect_data(rtspsrc, "before-send", G_CALLBACK(redirect_allowed), new redirects_t{},
                        free_redirects, static_cast<GConnectFlags>(0));
}

void camera_connect(camera_t *camera) {
  g_debug("%s: %s (camera %s)", "camera_connect", masked_url(camera).c_str(), camera->name.c_str());
  g_clear_handle_id(&camera->retry_timer, g_source_remove);
  if (camera->stopping) {
    // The last relay is still being stopped; its segmenter owns the store.
    camera_schedule(camera, 1, camera_reconnect);
    return;
  }
  dir_status_t dir = take_directory(camera, basedir + "/" + camera->name);
  if (dir != dir_status_t::ready) {
    // Another instance's directory is left alone, its state file too. The
    // camera asks for descriptors no more until it can start.
    leave_fd_line(camera);
    camera_wait(camera, dir == dir_status_t::failed);
    return;
  }
  open_store(camera);
  if (camera->store.dirty) {
    std::string why;
    if (!store_write(&camera->store, &why, g_get_real_time()))
      g_message("camera %s: cannot write %s/playlist.m3u8: %s", camera->name.c_str(), camera->dir.c_str(),
                why.c_str());
  }
  if (!take_probe_fds(camera)) {
    camera_wait(camera, true);
    return;
  }
  camera_set_state(camera, "CONNECTING");
  probe_start(camera);
}

gboolean camera_reconnect(gpointer data) {
  auto *camera = static_cast<camera_t *>(data);
  camera->retry_timer = 0;
  g_debug("%s (camera %s)", "camera_reconnect", camera->name.c_str());
  camera_connect(camera);
  return FALSE;
}

void camera_stop(camera_t *camera) {
  g_clear_handle_id(&camera->retry_timer, g_source_remove);
  leave_fd_line(camera);
  camera->relay_pending = false;
  drop_probe(camera);
  pipeline_stop(camera);
}

void camera_release_directory(camera_t *camera) {
  // A relay still stopping writes into the directory until it has: the
  // lock goes with it then (see pipeline_released).
  if (camera->stopping)
    return;
  close_directory(camera);
  camera->store.dir.clear();
}

void rtspsrc_on_sdp(GstElement *element, GstSDPMessage *sdp, gpointer /*data*/) {
  // Runs on the element's streaming thread, in the middle of its opening:
  // record what the SDP offers; the main loop hears of it once the element
  // has finished opening (probe_bus_sync). Stopping an rtspsrc while it
  // builds its streams from the SDP races with it.
  g_object_set_data(G_OBJECT(element), SDP_KEY, GINT_TO_POINTER(1));
  auto *findings = new sdp_findings_t(classify_sdp(sdp, sdp_findings_t{}));
  g_object_set_data_full(G_OBJECT(element), FINDINGS_KEY, findings,
                         [](gpointer f) { delete static_cast<sdp_findings_t *>(f); });
}

gboolean rtspsrc_connect_timeout(gpointer data) {
  auto *element = static_cast<GstElement *>(data);
  g_autofree gchar *location = nullptr;
  g_object_get(element, "location", &location, nullptr);
  g_debug("%s: location=%s, retry...", "rtspsrc_connect_timeout",
          mask_credentials(location != nullptr ? location : "").c_str());
  auto *camera = static_cast<camera_t *>(g_object_get_data(G_OBJECT(element), CAMERA_KEY));
  if (camera == nullptr || camera->probe != element)
    return FALSE;
  // No answer in a whole probe period.
  note_failure(camera, TIMED_OUT, true);
  // The element is replaced rather than restarted in place: stopping it
  // waits for its connection, which the peer may hold (off the main loop).
  camera->probe_timer = 0; // this source ends by returning FALSE
  drop_probe(camera);
  if (directory_gone(camera))
    return FALSE;
  if (take_probe_fds(camera))
    probe_start(camera);
  else
    camera_wait(camera, true);
  return FALSE;
}
