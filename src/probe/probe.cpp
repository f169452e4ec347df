#include "probe/probe.h"

#include "config/config.h"
#include "rtsp/session.h"

namespace {

using probe_ref = std::weak_ptr<probe_t>;

void free_ref(gpointer data) {
  delete static_cast<probe_ref *>(data);
}

} // namespace

// One attempt. Main loop only; the sources that reach it hold a weak
// reference, so an attempt its owner has let go of is simply gone for them.
struct probe_t {
  probe_request_t request;
  probe_events_t events{};
  gpointer user = nullptr;
  std::weak_ptr<probe_t> self;

  guint timer = 0; // the attempt's time-out, 0 when none
  // The session whose DESCRIBE is the probe, kept for the relay once it has
  // found H.264 (probe_take_session); none once the attempt has failed.
  std::shared_ptr<rtsp_handover_t> handover;

  probe_t() = default;
  probe_t(const probe_t &) = delete;
  probe_t &operator=(const probe_t &) = delete;
  ~probe_t() { g_clear_handle_id(&timer, g_source_remove); }
};

namespace {

// The attempt failed: its session goes, and the owner hears why.
void fail(const std::shared_ptr<probe_t> &probe, const std::string &reason, probe_retry_t retry) {
  g_clear_handle_id(&probe->timer, g_source_remove);
  probe->handover.reset();
  probe->events.failed(probe->user, reason, retry);
}

// No answer in a whole probe period (the time-out, or the session's own a
// moment before it): the attempt fails, to be replaced by a new one.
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

// The session's DESCRIBE answered: what it offers goes up; with H.264 the
// session waits for the relay, which its owner hears it may take from the
// main loop.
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
  bool wait = probe->events.found(probe->user, findings);
  // The owner may have let go of the probe (no H.264).
  if (wait && self.lock() != nullptr)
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

std::shared_ptr<probe_t> probe_start(const probe_request_t &request, const probe_events_t &events,
                                     gpointer user) {
  auto probe = std::make_shared<probe_t>();
  probe->request = request;
  probe->events = events;
  probe->user = user;
  probe->self = probe;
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
  probe->handover->route->noted = [raw](const std::string &note) {
    g_message("[rtsp] %s (camera %s)", note.c_str(), raw->request.name.c_str());
  };
  probe->handover->session = rtsp_session_start(options, rtsp_routed_callbacks(probe->handover->route));
  probe->timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, PROBE_PERIOD, on_timeout,
                                            new probe_ref(probe), free_ref);
  return probe;
}

bool probe_asking(const probe_t *probe) {
  return probe != nullptr && probe->handover != nullptr && probe->handover->sdp == nullptr;
}

bool probe_timer_pending(const probe_t *probe) {
  return probe != nullptr && probe->timer != 0;
}

void probe_expire(const std::shared_ptr<probe_t> &probe) {
  if (!probe_asking(probe.get()))
    return;
  g_clear_handle_id(&probe->timer, g_source_remove);
  time_out(probe);
}
