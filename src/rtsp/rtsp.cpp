#include "rtsp/rtsp.h"

#include <gst/rtsp/gstrtspmessage.h>
#include <gst/rtsp/gstrtspurl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"

const char *const TIMED_OUT = "timed out: no answer in 20 s";

namespace {

// Redirects an rtspsrc may follow before it has set up a stream.
constexpr int MAX_REDIRECTS = 5;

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

} // namespace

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

void limit_redirects(GstElement *rtspsrc) {
  g_signal_connect_data(rtspsrc, "before-send", G_CALLBACK(redirect_allowed), new redirects_t{},
                        free_redirects, static_cast<GConnectFlags>(0));
}
