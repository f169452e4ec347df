#include "probe/probe.h"

#include <gio/gio.h>
#include <gst/rtsp/gstrtsptransport.h>

#include "config/config.h"
#include "release/release.h"
#include "rtsp/session.h"

namespace {

// Set on a probe element once its SDP has arrived (from its streaming
// thread; GObject data is thread-safe).
const char *const SDP_KEY = "vidstow-sdp";
// What the SDP offered, kept on the element until it has finished opening.
const char *const FINDINGS_KEY = "vidstow-findings";

// How long a connection test after a failed probe may take.
constexpr guint DIAGNOSIS_TIMEOUT = 5;

using probe_ref = std::weak_ptr<probe_t>;

void free_ref(gpointer data) {
  delete static_cast<probe_ref *>(data);
}

} // namespace

// One attempt. Main loop only; the callbacks that reach it from elsewhere
// (sources, the bus, the element's release) hold a weak reference, so an
// attempt its owner has let go of is simply gone for them.
struct probe_t {
  probe_request_t request;
  probe_events_t events{};
  gpointer user = nullptr;
  std::weak_ptr<probe_t> self;

  // The rtspsrc of the attempt (owned), or none once the attempt has reached
  // its outcome, and the watch on its messages.
  GstElement *element = nullptr;
  GstBus *bus = nullptr;
  guint watch = 0;
  guint timer = 0;                   // the attempt's time-out, 0 when none
  GCancellable *diagnosis = nullptr; // connection test after a failed attempt
  // With the receiver of our own: the session whose DESCRIBE is the probe,
  // kept for the relay once it has found H.264 (probe_take_session).
  std::shared_ptr<rtsp_handover_t> handover;

  probe_t() = default;
  probe_t(const probe_t &) = delete;
  probe_t &operator=(const probe_t &) = delete;
  ~probe_t();
};

namespace {

// What the SDP handler hands to the main loop.
struct sdp_report_t {
  probe_ref probe;
  GstElement *element; // reference held by the report
  sdp_findings_t findings;
};

void free_sdp_report(gpointer data) {
  auto *report = static_cast<sdp_report_t *>(data);
  gst_object_unref(report->element);
  delete report;
}

// The probe only needs the SDP: refusing every stream spares the camera the
// SETUP of each (and the probe its UDP ports), and the teardown its session.
gboolean refuse_stream(GstElement * /*element*/, guint /*num*/, GstCaps * /*caps*/, gpointer /*data*/) {
  return FALSE;
}

// Ends the watch on the element's messages and any connection test.
void unwatch(probe_t *probe) {
  g_clear_handle_id(&probe->timer, g_source_remove);
  g_clear_handle_id(&probe->watch, g_source_remove);
  if (probe->bus != nullptr) {
    if (probe->element != nullptr)
      gst_element_set_bus(probe->element, nullptr);
    gst_object_unref(probe->bus);
    probe->bus = nullptr;
  }
  if (probe->diagnosis != nullptr) {
    g_cancellable_cancel(probe->diagnosis);
    g_clear_object(&probe->diagnosis);
  }
}

// Ends the element: it is stopped and released off the main loop.
void drop_element(probe_t *probe) {
  unwatch(probe);
  probe->handover.reset();
  if (probe->element != nullptr) {
    release_element(probe->element, false, nullptr, nullptr);
    probe->element = nullptr;
  }
}

// The attempt failed: the element goes, and the owner hears why.
void fail(const std::shared_ptr<probe_t> &probe, const std::string &reason, probe_retry_t retry) {
  drop_element(probe.get());
  probe->events.failed(probe->user, reason, retry);
}

// No answer in a whole probe period (the time-out, or rtspsrc's own a
// moment before it): the attempt fails, to be replaced rather than
// restarted in place, as stopping the element waits for its connection.
void time_out(const std::shared_ptr<probe_t> &probe) {
  g_debug("%s: location=%s, retry...", "rtspsrc_connect_timeout",
          mask_credentials(probe->request.url).c_str());
  fail(probe, TIMED_OUT, probe_retry_t::restart);
}

gboolean on_timeout(gpointer data) {
  std::shared_ptr<probe_t> probe = static_cast<probe_ref *>(data)->lock();
  if (probe == nullptr)
    return G_SOURCE_REMOVE;
  probe->timer = 0; // this source ends by returning G_SOURCE_REMOVE
  time_out(probe);
  return G_SOURCE_REMOVE;
}

// The element that found the SDP is released: its owner may connect again.
void element_released(gpointer data) {
  std::unique_ptr<probe_ref> ref(static_cast<probe_ref *>(data));
  std::shared_ptr<probe_t> probe = ref->lock();
  if (probe != nullptr)
    probe->events.released(probe->user);
}

// Main-loop half of the SDP handler: the first report of the current
// element decides the outcome; anything later or from an older element is
// moot.
gboolean conclude(gpointer data) {
  auto *report = static_cast<sdp_report_t *>(data);
  std::shared_ptr<probe_t> probe = report->probe.lock();
  if (probe == nullptr || probe->element == nullptr || probe->element != report->element)
    return G_SOURCE_REMOVE;
  unwatch(probe.get());
  GstElement *element = probe->element;
  probe->element = nullptr;
  // The element goes to READY, and 50 ms later to NULL, off the main loop;
  // its owner hears when it is gone if it waits for that (and only then is
  // the element waited for as the service stops).
  bool wait = probe->events.found(probe->user, report->findings);
  if (wait)
    release_element(element, true, element_released, new probe_ref(probe));
  else
    release_element(element, true, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Result of the connection test that tells why rtspsrc could not connect.
void diagnosis_done(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<probe_ref> ref(static_cast<probe_ref *>(data));
  g_autoptr(GError) err = nullptr;
  g_autoptr(GSocketConnection) connection =
      g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &err);
  if (err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return; // the probe stopped or moved on
  std::shared_ptr<probe_t> probe = ref->lock();
  if (connection != nullptr)
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
  if (probe == nullptr)
    return;
  g_clear_object(&probe->diagnosis);
  if (probe->element == nullptr)
    return;
  std::string host;
  guint16 port = 0;
  url_host_port(probe->request.url, &host, &port);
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
  fail(probe, reason, probe_retry_t::soon);
}

// rtspsrc says only "Failed to connect" whether the host is unknown, the
// port refused or the network unreachable: a plain connection attempt of
// our own tells which. The client is made once and used on the main loop.
void diagnose_connection(probe_t *probe) {
  static GSocketClient *client = [] {
    GSocketClient *c = g_socket_client_new();
    g_socket_client_set_timeout(c, DIAGNOSIS_TIMEOUT);
    g_socket_client_set_enable_proxy(c, FALSE);
    return c;
  }();
  std::string host;
  guint16 port = 0;
  url_host_port(probe->request.url, &host, &port); // a location the owner accepted
  probe->diagnosis = g_cancellable_new();
  g_socket_client_connect_to_host_async(client, host.c_str(), port, probe->diagnosis, diagnosis_done,
                                        new probe_ref(probe->self));
}

gboolean bus_handler(GstBus * /*bus*/, GstMessage *message, gpointer data) {
  std::shared_ptr<probe_t> probe = static_cast<probe_ref *>(data)->lock();
  if (probe == nullptr)
    return G_SOURCE_REMOVE;
  const std::string &name = probe->request.name;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_warning(message, &err, &debug);
    g_debug("camera %s: probe: %s (%s)", name.c_str(), err->message,
            mask_credentials(debug != nullptr ? debug : "").c_str());
    return G_SOURCE_CONTINUE;
  }
  // After the SDP, the element fails on purpose: the probe refuses every
  // stream.
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || probe->element == nullptr ||
      GST_MESSAGE_SRC(message) != GST_OBJECT(probe->element) || probe->diagnosis != nullptr ||
      g_object_get_data(G_OBJECT(probe->element), SDP_KEY) != nullptr)
    return G_SOURCE_CONTINUE;
  {
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(message, &err, &debug);
    g_debug("camera %s: probe: %s (%s)", name.c_str(), err->message,
            mask_credentials(debug != nullptr ? debug : "").c_str());
  }
  probe_failure_t failure = probe_failure(message);
  switch (failure.retry) {
  case probe_retry_t::restart:
    // rtspsrc's own time-out, a moment before the probe's: the same thing.
    time_out(probe);
    break;
  case probe_retry_t::diagnose:
    diagnose_connection(probe.get());
    break;
  default:
    fail(probe, failure.reason, failure.retry);
    break;
  }
  return G_SOURCE_CONTINUE;
}

// Runs on the thread that posts: once a probe element that has had its SDP
// says its opening has ended (it fails on purpose, every stream refused),
// the main loop concludes.
GstBusSyncReply bus_sync(GstBus * /*bus*/, GstMessage *message, gpointer data) {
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
  // Only a copy of the weak reference here: the probe itself is the main
  // loop's to keep alive or end.
  auto *report =
      new sdp_report_t{*static_cast<probe_ref *>(data), GST_ELEMENT(gst_object_ref(element)), *findings};
  delete findings;
  g_idle_add_full(G_PRIORITY_DEFAULT, conclude, report, free_sdp_report);
  return GST_BUS_PASS;
}

// The session's DESCRIBE answered: what it offers goes up; with H.264 the
// session waits for the relay, and the probe is released at once.
gboolean session_released(gpointer data) {
  std::shared_ptr<probe_t> probe = static_cast<probe_ref *>(data)->lock();
  if (probe != nullptr)
    probe->events.released(probe->user);
  return G_SOURCE_REMOVE;
}

void session_described(probe_t *probe, const GstSDPMessage *sdp) {
  g_clear_handle_id(&probe->timer, g_source_remove);
  sdp_findings_t findings = classify_sdp(sdp, sdp_findings_t{});
  gst_sdp_message_copy(sdp, &probe->handover->sdp);
  std::weak_ptr<probe_t> self = probe->self;
  probe->events.found(probe->user, findings);
  // The owner may have let go of the probe (no H.264).
  if (findings.has_h264 != 0 && self.lock() != nullptr)
    g_idle_add_full(G_PRIORITY_DEFAULT, session_released, new probe_ref(self), free_ref);
}

void session_failed(probe_t *probe, rtsp_failure_t kind, const std::string &reason) {
  std::shared_ptr<probe_t> self = probe->self.lock();
  if (self == nullptr)
    return;
  // A refused login is said with the status' own words first, as ever.
  const char *status = nullptr;
  if (kind == rtsp_failure_t::login)
    status = reason.find("401") != std::string::npos ? "Unauthorized" : "Forbidden";
  if (status != nullptr)
    g_debug("camera %s: probe: %s (%s)", probe->request.name.c_str(), status, reason.c_str());
  else
    g_debug("camera %s: probe: %s", probe->request.name.c_str(), reason.c_str());
  switch (kind) {
  case rtsp_failure_t::login:
    fail(self, reason, probe_retry_t::next_period);
    break;
  case rtsp_failure_t::timeout:
    time_out(self);
    break;
  default:
    fail(self, reason, probe_retry_t::soon);
    break;
  }
}

std::shared_ptr<probe_t> session_probe_start(const std::shared_ptr<probe_t> &probe) {
  const probe_request_t &request = probe->request;
  rtsp_options_t options;
  options.url = request.url;
  if (request.auth != 0) {
    options.user = request.user;
    options.pass = request.pass;
  }
  options.tcp = request.force_tcp != 0;
  options.answer_timeout = static_cast<int>(PROBE_PERIOD);
  probe->handover = std::make_shared<rtsp_handover_t>();
  probe->handover->route = std::make_shared<rtsp_callbacks_t>();
  probe_t *raw = probe.get();
  probe->handover->route->described = [raw](const GstSDPMessage *sdp) { session_described(raw, sdp); };
  probe->handover->route->failed = [raw](rtsp_failure_t kind, const std::string &reason) {
    session_failed(raw, kind, reason);
  };
  probe->handover->route->ended = [raw](const std::string &reason) {
    session_failed(raw, rtsp_failure_t::closed, reason);
  };
  probe->handover->session = rtsp_session_start(options, rtsp_routed_callbacks(probe->handover->route));
  probe->timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, PROBE_PERIOD, on_timeout,
                                            new probe_ref(probe), free_ref);
  return probe;
}

} // namespace

std::shared_ptr<rtsp_handover_t> probe_take_session(const std::shared_ptr<probe_t> &probe) {
  if (probe == nullptr || probe->handover == nullptr || probe->handover->sdp == nullptr)
    return nullptr;
  std::shared_ptr<rtsp_handover_t> handover = std::move(probe->handover);
  probe->handover.reset();
  // Until the relay sets its own, the session reports to no one.
  *handover->route = rtsp_callbacks_t{};
  return handover;
}

probe_t::~probe_t() {
  drop_element(this);
}

std::shared_ptr<probe_t> probe_start(const probe_request_t &request, const probe_events_t &events,
                                     gpointer user) {
  if (rtsp_own_receiver()) {
    auto probe = std::make_shared<probe_t>();
    probe->request = request;
    probe->events = events;
    probe->user = user;
    probe->self = probe;
    return session_probe_start(probe);
  }
  GstElement *element = gst_element_factory_make("rtspsrc", nullptr);
  if (element == nullptr)
    return nullptr;
  auto probe = std::make_shared<probe_t>();
  probe->request = request;
  probe->events = events;
  probe->user = user;
  probe->self = probe;
  gst_object_ref_sink(element);
  gst_object_set_name(GST_OBJECT(element), ("probe of camera " + request.name).c_str());
  g_object_set(element, "location", request.url.c_str(), "timeout", static_cast<guint64>(request.udp_timeout),
               "tcp-timeout", static_cast<guint64>(request.tcp_timeout), nullptr);
  if (request.auth != 0)
    g_object_set(element, "user-id", request.user.c_str(), "user-pw", request.pass.c_str(), nullptr);
  if (request.force_tcp != 0)
    g_object_set(element, "protocols", GST_RTSP_LOWER_TRANS_TCP, nullptr);
  g_signal_connect(element, "on-sdp", G_CALLBACK(rtspsrc_on_sdp), nullptr);
  g_signal_connect(element, "select-stream", G_CALLBACK(refuse_stream), nullptr);
  limit_redirects(element);
  limit_logins(element);

  probe->element = element;
  probe->bus = gst_bus_new();
  gst_bus_set_sync_handler(probe->bus, bus_sync, new probe_ref(probe), free_ref);
  gst_element_set_bus(element, probe->bus);
  probe->watch =
      gst_bus_add_watch_full(probe->bus, G_PRIORITY_DEFAULT, bus_handler, new probe_ref(probe), free_ref);
  probe->timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, PROBE_PERIOD, on_timeout,
                                            new probe_ref(probe), free_ref);
  gst_element_set_state(element, GST_STATE_PAUSED);
  return probe;
}

GstElement *probe_element(const probe_t *probe) {
  return probe != nullptr ? probe->element : nullptr;
}

bool probe_timer_pending(const probe_t *probe) {
  return probe != nullptr && probe->timer != 0;
}

void probe_expire(const std::shared_ptr<probe_t> &probe) {
  if (probe->element == nullptr)
    return;
  g_clear_handle_id(&probe->timer, g_source_remove);
  time_out(probe);
}

void rtspsrc_on_sdp(GstElement *element, GstSDPMessage *sdp, gpointer /*data*/) {
  // Runs on the element's streaming thread, in the middle of its opening:
  // record what the SDP offers; the main loop hears of it once the element
  // has finished opening (bus_sync). Stopping an rtspsrc while it builds its
  // streams from the SDP races with it.
  g_object_set_data(G_OBJECT(element), SDP_KEY, GINT_TO_POINTER(1));
  auto *findings = new sdp_findings_t(classify_sdp(sdp, sdp_findings_t{}));
  g_object_set_data_full(G_OBJECT(element), FINDINGS_KEY, findings,
                         [](gpointer f) { delete static_cast<sdp_findings_t *>(f); });
}
