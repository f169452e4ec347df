#include "config/config.h"

#include <cstdio>
#include <cstring>

std::string conf_file = "/etc/hls.conf";
std::string basedir = "/tmp/hls";
int32_t target_duration = 1;
int32_t max_files = 5;
std::string metrics_file;
int32_t pin_threads = 0;
int32_t force_tcp = 0;
const int32_t latency = 50;
const int64_t udp_timeout = 20000000;
const int64_t tcp_timeout = 20000000;
GList *camera_list = nullptr;
http_settings_t http_settings;

namespace {

const char *const GENERIC = "generic";

void free_camera(gpointer data) {
  delete static_cast<camera_t *>(data);
}

// Reads an optional integer key of group "generic". A missing key keeps
// *value; a present key must be a whole number of at least min.
bool read_generic_int(GKeyFile *kf, const char *path, const char *key, int32_t min, int32_t *value) {
  if (!g_key_file_has_key(kf, GENERIC, key, nullptr))
    return true;
  g_autoptr(GError) err = nullptr;
  gint v = g_key_file_get_integer(kf, GENERIC, key, &err);
  if (err != nullptr || v < min) {
    g_autofree gchar *raw = g_key_file_get_value(kf, GENERIC, key, nullptr);
    fprintf(stderr, "load_config: %s: [generic] %s=%s is invalid: must be a whole number of at least %d\n",
            path, key, raw != nullptr ? raw : "", min);
    return false;
  }
  *value = v;
  return true;
}

std::string string_key(GKeyFile *kf, const char *group, const char *key) {
  g_autofree gchar *v = g_key_file_get_string(kf, group, key, nullptr);
  return v != nullptr ? std::string(v) : std::string();
}

// A camera's name must be exactly one directory below basedir.
const char *bad_name_reason(const std::string &name) {
  if (name.empty())
    return "the name is empty";
  if (name == "." || name == "..")
    return "the name cannot be a directory of its own";
  if (name.find('/') != std::string::npos)
    return "the name contains '/'";
  return nullptr;
}

// Reads the web server's keys of group "generic"; false after saying why.
bool read_http_keys(GKeyFile *kf, const char *path, config_t *config) {
  http_settings_t &http = config->http;
  http.listen = string_key(kf, GENERIC, "http-listen");
  if (g_key_file_has_key(kf, GENERIC, "http-cors", nullptr))
    http.cors = string_key(kf, GENERIC, "http-cors");
  http.user = string_key(kf, GENERIC, "http-user");
  http.pass = string_key(kf, GENERIC, "http-pass");
  if (!http.listen.empty()) {
    size_t colon = http.listen.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : http.listen.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : http.listen.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    guint64 number = 0;
    if (!g_hostname_is_ip_address(host.c_str()) ||
        !g_ascii_string_to_unsigned(port.c_str(), 10, 1, 65535, &number, nullptr)) {
      fprintf(stderr,
              "load_config: %s: [generic] http-listen=%s is invalid: must be ADDRESS:PORT, an IP address "
              "(IPv6 in brackets) and a port from 1 to 65535\n",
              path, http.listen.c_str());
      return false;
    }
  }
  if ((http.user.empty()) != (http.pass.empty())) {
    fprintf(stderr, "load_config: %s: [generic] http-user and http-pass go together: set both or neither\n",
            path);
    return false;
  }
  if (g_key_file_has_key(kf, GENERIC, "part-duration", nullptr)) {
    g_autoptr(GError) err = nullptr;
    double v = g_key_file_get_double(kf, GENERIC, "part-duration", &err);
    if (err != nullptr || !(v >= 0.1 && v <= 1.0) || v > config->target_duration / 2.0) {
      g_autofree gchar *raw = g_key_file_get_value(kf, GENERIC, "part-duration", nullptr);
      fprintf(
          stderr,
          "load_config: %s: [generic] part-duration=%s is invalid: must be seconds from 0.1 to 1, at most "
          "half of target-duration\n",
          path, raw != nullptr ? raw : "");
      return false;
    }
    http.part_duration = v;
  }
  return true;
}

} // namespace

int read_config(const char *path, config_t *config) {
  *config = config_t{};
  // Read the text first: a file saved with a UTF-8 byte-order mark (as some
  // editors do) is read as if it had none.
  g_autoptr(GError) err = nullptr;
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  g_autoptr(GKeyFile) kf = g_key_file_new();
  if (g_file_get_contents(path, &text, &length, &err)) {
    std::string data(text, length);
    const std::string bom = "\xEF\xBB\xBF";
    if (data.compare(0, bom.size(), bom) == 0)
      data.erase(0, bom.size());
    g_key_file_load_from_data(kf, data.c_str(), data.size(), G_KEY_FILE_NONE, &err);
  }
  if (err != nullptr) {
    fprintf(stderr, "%s: %s, %s\n", "load_config", path, err->message);
    return -1;
  }

  if (g_key_file_has_key(kf, GENERIC, "basedir", nullptr))
    config->basedir = string_key(kf, GENERIC, "basedir");
  if (g_key_file_has_key(kf, GENERIC, "metrics-file", nullptr))
    config->metrics_file = string_key(kf, GENERIC, "metrics-file");
  if (!read_generic_int(kf, path, "target-duration", 1, &config->target_duration) ||
      !read_generic_int(kf, path, "max-files", 0, &config->max_files) ||
      !read_generic_int(kf, path, "pin-threads", 0, &config->pin_threads) ||
      !read_http_keys(kf, path, config))
    return -1;

  gsize n_groups = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, &n_groups);
  for (gsize i = 0; i < n_groups; i++) {
    const char *group = groups[i];
    if (strcmp(group, GENERIC) == 0)
      continue;
    // A camera that cannot work is left out; the others run.
    std::string name = group;
    std::string url = string_key(kf, group, "url");
    const char *reason = bad_name_reason(name);
    std::string state_path = config->basedir + "/" + name + "/state";
    if (reason == nullptr && url.empty())
      reason = "it has no url";
    if (reason == nullptr && state_path.size() > PATH_LIMIT)
      reason = "its state file path would exceed 255 characters";
    if (reason != nullptr) {
      fprintf(stderr, "load_config: %s: camera [%s] skipped: %s; the other cameras run\n", path, group,
              reason);
      continue;
    }
    auto *cam = new camera_t();
    config->cameras = g_list_append(config->cameras, cam);
    cam->name = name;
    cam->url = url;

    g_autoptr(GError) auth_err = nullptr;
    cam->auth = g_key_file_get_integer(kf, group, "auth", &auth_err);
    if (auth_err != nullptr && auth_err->code == G_KEY_FILE_ERROR_INVALID_VALUE) {
      g_autofree gchar *raw = g_key_file_get_value(kf, group, "auth", nullptr);
      fprintf(stderr, "load_config: %s: camera [%s]: auth=%s is not a number; credentials will not be sent\n",
              path, group, raw != nullptr ? raw : "");
    }
    if (cam->auth != 0) {
      cam->user = string_key(kf, group, "user");
      cam->pass = string_key(kf, group, "pass");
    }
  }
  return 0;
}

void free_config_cameras(config_t *config) {
  g_list_free_full(config->cameras, free_camera);
  config->cameras = nullptr;
}

int load_config(const char *path) {
  config_t config;
  if (read_config(path, &config) < 0)
    return -1;
  basedir = config.basedir;
  target_duration = config.target_duration;
  max_files = config.max_files;
  metrics_file = config.metrics_file;
  pin_threads = config.pin_threads;
  http_settings = config.http;
  camera_list = g_list_concat(camera_list, config.cameras);
  return 0;
}

void free_camera_list() {
  g_list_free_full(camera_list, free_camera);
  camera_list = nullptr;
}

std::string mask_credentials(const std::string &text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string::npos)
      break;
    size_t start = scheme + 3;
    size_t end = text.find_first_of("/?# \t\r\n\"'", start);
    if (end == std::string::npos)
      end = text.size();
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text, pos, start - pos);
    if (at != std::string::npos && at >= start) {
      size_t colon = text.find(':', start);
      size_t user_end = (colon != std::string::npos && colon < at) ? colon : at;
      out.append(text, start, user_end - start);
      if (user_end < at)
        out.append(":***");
      pos = at;
    } else {
      pos = start;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}
