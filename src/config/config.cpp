#include "config/config.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const GENERIC = "generic";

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
    config->settings.basedir = string_key(kf, GENERIC, "basedir");
  if (g_key_file_has_key(kf, GENERIC, "metrics-file", nullptr))
    config->settings.metrics_file = string_key(kf, GENERIC, "metrics-file");
  if (!read_generic_int(kf, path, "target-duration", 1, &config->settings.target_duration) ||
      !read_generic_int(kf, path, "max-files", 0, &config->settings.max_files) ||
      !read_generic_int(kf, path, "pin-threads", 0, &config->settings.pin_threads) ||
      !read_generic_int(kf, path, "takeover-after", 0, &config->settings.takeover_after) ||
      !read_generic_int(kf, path, "give-back-after", 0, &config->settings.give_back_after))
    return -1;
  if (g_key_file_has_key(kf, GENERIC, "shard", nullptr)) {
    std::string raw = string_key(kf, GENERIC, "shard");
    if (!shard_parse(raw, &config->settings.shard)) {
      fprintf(stderr,
              "load_config: %s: [generic] shard=%s is invalid: must be I/N, whole numbers with 0 <= I < N\n",
              path, raw.c_str());
      return -1;
    }
  }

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
    std::string state_path = config->settings.basedir + "/" + name + "/state";
    if (reason == nullptr && url.empty())
      reason = "it has no url";
    if (reason == nullptr && state_path.size() > PATH_LIMIT)
      reason = "its state file path would exceed 255 characters";
    if (reason != nullptr) {
      fprintf(stderr, "load_config: %s: camera [%s] skipped: %s; the other cameras run\n", path, group,
              reason);
      continue;
    }
    config->cameras.emplace_back();
    camera_conf_t *cam = &config->cameras.back();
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

bool settings_restart_cameras(const settings_t &from, const settings_t &to) {
  return from.basedir != to.basedir || from.target_duration != to.target_duration ||
         from.max_files != to.max_files;
}

bool same_source(const camera_conf_t &a, const camera_conf_t &b) {
  return a.url == b.url && a.auth == b.auth && a.user == b.user && a.pass == b.pass;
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
