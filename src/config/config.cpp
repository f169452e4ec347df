/*
 * Turns a key file into a config_t: the settings of group "generic" and one camera for each other
 * group that passes its checks. read_config drives the small readers, which keep the default for a
 * missing key and say on stderr why a present one is refused. A bad value in "generic" fails the
 * whole load, while a bad camera group is skipped or loses just the key at fault. The functions
 * after read_config work on the settings and cameras it fills: they derive file counts, settle the
 * transport and compare two configurations. parse_duration and parse_size serve the loader through
 * one shared scaler, and mask_credentials stands alone, hiding passwords in text.
 */
#include "config/config.h"

#include <gio/gio.h>

#include <algorithm>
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
  // On an error v is 0, which would pass where min is 0, so err has to be tested as well as the
  // range.
  if (err != nullptr || v < min) {
    // The raw text is fetched again because v no longer shows what was typed, for instance after a
    // word or a number too large for an int.
    g_autofree gchar *raw = g_key_file_get_value(kf, GENERIC, key, nullptr);
    fprintf(stderr, "load_config: %s: [generic] %s=%s is invalid: must be a whole number of at least %d\n",
            path, key, raw != nullptr ? raw : "", min);
    return false;
  }
  *value = v;
  return true;
}

// A missing key and an empty one both come back as "", so a caller that must keep a default for a
// missing key asks g_key_file_has_key first.
std::string string_key(GKeyFile *kf, const char *group, const char *key) {
  g_autofree gchar *v = g_key_file_get_string(kf, group, key, nullptr);
  return v != nullptr ? std::string(v) : std::string();
}

// Reads an optional key of group (a duration or a size, by parse); a
// missing key keeps *value. what names the accepted form in the message.
template <typename T, typename P>
bool read_optional(GKeyFile *kf, const char *path, const char *group, const char *key, P parse,
                   const char *what, T *value) {
  if (!g_key_file_has_key(kf, group, key, nullptr))
    return true;
  std::string raw = string_key(kf, group, key);
  // The parser must leave *value alone when it fails: read_config goes on after a bad retention of
  // a camera and relies on the old value still being there.
  if (parse(raw, value))
    return true;
  fprintf(stderr, "load_config: %s: [%s] %s=%s is invalid: must be %s\n", path, group, key, raw.c_str(),
          what);
  return false;
}

const char *const DURATION_FORM = "a whole number followed by d, h, m or s (e.g. 7d, 36h, 90m)";
const char *const SIZE_FORM = "a whole number of bytes, or followed by K, M, G or T (e.g. 50G)";

// A whole number followed by a unit of mult; false when it does not fit.
bool parse_scaled(const std::string &text, uint64_t *value, uint64_t (*unit)(char)) {
  size_t digits = 0;
  while (digits < text.size() && g_ascii_isdigit(text[digits]))
    digits++;
  // At least one digit and at most one character after the digits: "-5", "7 d" and "10MB" are all
  // refused.
  if (digits == 0 || text.size() - digits > 1)
    return false;
  // Text without a unit asks for the unit '\0', and the callback answers 0 for a unit it does not
  // know. So "90" is a size of 90 bytes but no duration.
  uint64_t mult = digits == text.size() ? unit('\0') : unit(text[digits]);
  if (mult == 0)
    return false;
  // The product is capped at G_MAXINT64 although the result is unsigned, so that callers can cast
  // it to int64_t. The test divides instead of multiplying, as the product itself could wrap:
  // 106751991d still fits in microseconds, 106751992d does not. n is tested for 0 first to avoid
  // dividing by it.
  guint64 n = 0;
  if (!g_ascii_string_to_unsigned(text.substr(0, digits).c_str(), 10, 0, G_MAXUINT64, &n, nullptr) ||
      (n != 0 && mult > G_MAXINT64 / n))
    return false;
  *value = n * mult;
  return true;
}

// A camera's name must be exactly one directory below basedir.
const char *bad_name_reason(const std::string &name) {
  // Returns a literal that nobody frees, or nullptr for a usable name. The name is joined to
  // basedir as it stands, so "..", or a name with a slash, would lead to some other directory.
  if (name.empty())
    return "the name is empty";
  if (name == "." || name == "..")
    return "the name cannot be a directory of its own";
  if (name.find('/') != std::string::npos)
    return "the name contains '/'";
  // The name is shown by the web server (JSON, URLs) and the metrics, which
  // carry UTF-8 only: one that is not would show as another name there.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    return "the name is not valid UTF-8 (rename the group, and its directory to match)";
  return nullptr;
}

// A group's name as it can be shown: bytes that are not UTF-8 as \xNN.
std::string shown_name(const std::string &name) {
  std::string out;
  const char *at = name.data();
  const char *end = at + name.size();
  while (at < end) {
    const char *valid_end = nullptr;
    // valid_end is set to the first byte that is not valid, or to end when the rest is good. The
    // good stretch is copied, one bad byte is escaped, and the scan resumes just after it, so each
    // round moves forward.
    g_utf8_validate(at, end - at, &valid_end);
    out.append(at, valid_end);
    if (valid_end == end)
      break;
    // Room for the backslash, the x, two hex digits and the closing NUL.
    char hex[5];
    g_snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*valid_end));
    out += hex;
    at = valid_end + 1;
  }
  return out;
}

// Reads the web server's keys of group "generic"; false after saying why.
bool read_http_keys(GKeyFile *kf, const char *path, config_t *config) {
  http_settings_t &http = config->settings.http;
  http.listen = string_key(kf, GENERIC, "http-listen");
  // Unlike the keys around it, this one is read only when present, so that a missing key keeps the
  // default while an empty one replaces it.
  if (g_key_file_has_key(kf, GENERIC, "http-cors", nullptr))
    http.cors = string_key(kf, GENERIC, "http-cors");
  http.user = string_key(kf, GENERIC, "http-user");
  http.pass = string_key(kf, GENERIC, "http-pass");
  if (!http.listen.empty()) {
    // The last colon parts host from port, since an IPv6 address has colons of its own:
    // "[::1]:8080" gives "[::1]" and "8080", and the brackets then come off for the address check.
    // Without a colon both parts stay empty and the value is refused. The parts serve the check
    // alone; http.listen keeps the text as written.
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
  // A list separated by commas or white space.
  g_auto(GStrv) proxies =
      g_regex_split_simple("[\\s,]+", string_key(kf, GENERIC, "http-trusted-proxies").c_str(),
                           static_cast<GRegexCompileFlags>(0), static_cast<GRegexMatchFlags>(0));
  for (gchar **p = proxies; p != nullptr && *p != nullptr; p++) {
    // The split yields empty pieces for a missing key or for separators at either end; they are
    // not errors.
    if (**p == '\0')
      continue;
    // The mask is built just to check the syntax and freed at once; the list stores the text.
    g_autoptr(GInetAddressMask) mask = g_inet_address_mask_new_from_string(*p, nullptr);
    if (mask == nullptr) {
      fprintf(stderr,
              "load_config: %s: [generic] http-trusted-proxies: %s is invalid: must be an IP address or "
              "ADDRESS/BITS\n",
              path, *p);
      return false;
    }
    http.trusted_proxies.emplace_back(*p);
  }
  if ((http.user.empty()) != (http.pass.empty())) {
    fprintf(stderr, "load_config: %s: [generic] http-user and http-pass go together: set both or neither\n",
            path);
    return false;
  }
  if (g_key_file_has_key(kf, GENERIC, "part-duration", nullptr)) {
    g_autoptr(GError) err = nullptr;
    double v = g_key_file_get_double(kf, GENERIC, "part-duration", &err);
    // The range is written as a negated "inside" test so that NaN, which fails each comparison, is
    // refused too. The upper bound also depends on target_duration: with a target of 1 s, 0.5 is
    // the most allowed.
    if (err != nullptr || !(v >= 0.1 && v <= 1.0) || v > config->settings.target_duration / 2.0) {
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

// Returns 0 on success and -1 after printing the reason. *config is reset first and filled step by
// step, so after -1 it holds a mixture of defaults and values already read, not the caller's
// former configuration.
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
  // One test covers both steps: the parse runs only when the read succeeded, so err holds the
  // failure of whichever step went wrong.
  if (err != nullptr) {
    fprintf(stderr, "%s: %s, %s\n", "load_config", path, err->message);
    return -1;
  }

  if (g_key_file_has_key(kf, GENERIC, "basedir", nullptr))
    config->settings.basedir = string_key(kf, GENERIC, "basedir");
  if (g_key_file_has_key(kf, GENERIC, "metrics-file", nullptr))
    config->settings.metrics_file = string_key(kf, GENERIC, "metrics-file");
  // The chain stops at the first bad key, so one message is printed per load. read_http_keys must
  // stay after target-duration, because it checks part-duration against the value just read.
  if (!read_generic_int(kf, path, "target-duration", 1, &config->settings.target_duration) ||
      !read_generic_int(kf, path, "max-files", 0, &config->settings.max_files) ||
      !read_generic_int(kf, path, "playlist-length", 1, &config->settings.playlist_length) ||
      !read_generic_int(kf, path, "pin-threads", 0, &config->settings.pin_threads) ||
      !read_generic_int(kf, path, "takeover-after", 0, &config->settings.takeover_after) ||
      !read_generic_int(kf, path, "give-back-after", 0, &config->settings.give_back_after) ||
      !read_http_keys(kf, path, config))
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
  settings_t &set = config->settings;
  if (g_key_file_has_key(kf, GENERIC, "transport", nullptr)) {
    std::string raw = string_key(kf, GENERIC, "transport");
    if (raw == "auto") {
      set.transport = transport_t::automatic;
    } else if (raw == "udp") {
      set.transport = transport_t::udp;
    } else if (raw == "tcp") {
      set.transport = transport_t::tcp;
    } else {
      fprintf(stderr, "load_config: %s: [generic] transport=%s is invalid: must be udp, tcp or auto\n", path,
              raw.c_str());
      return -1;
    }
  }
  if (!read_optional(kf, path, GENERIC, "keep-for", parse_duration, DURATION_FORM, &set.keep_for) ||
      !read_optional(kf, path, GENERIC, "keep-size", parse_size, SIZE_FORM, &set.keep_size))
    return -1;
  if (g_key_file_has_key(kf, GENERIC, "min-free", nullptr)) {
    std::string raw = string_key(kf, GENERIC, "min-free");
    bool ok = false;
    // The last character decides the form: "5%" sets min_free_percent to 5, while "5G" goes to
    // parse_size and sets min_free. Just one of the two is written, and the other keeps its
    // default.
    if (!raw.empty() && raw.back() == '%') {
      std::string number = raw.substr(0, raw.size() - 1);
      guint64 percent = 0;
      ok = g_ascii_string_to_unsigned(number.c_str(), 10, 0, 99, &percent, nullptr);
      set.min_free_percent = static_cast<int32_t>(percent);
    } else {
      ok = parse_size(raw, &set.min_free);
    }
    if (!ok) {
      fprintf(stderr,
              "load_config: %s: [generic] min-free=%s is invalid: must be a percentage below 100%% "
              "(e.g. 5%%) or %s\n",
              path, raw.c_str(), SIZE_FORM);
      return -1;
    }
  }

  gsize n_groups = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(kf, &n_groups);
  // GKeyFile merges groups of the same name, so a name gives at most one camera.
  for (gsize i = 0; i < n_groups; i++) {
    const char *group = groups[i];
    if (strcmp(group, GENERIC) == 0)
      continue;
    // A camera that cannot work is left out; the others run.
    std::string name = group;
    std::string url = string_key(kf, group, "url");
    const char *reason = bad_name_reason(name);
    // Uses the basedir read above, so the length limit is tested on the path that this
    // configuration really gives.
    std::string state_path = config->settings.basedir + "/" + name + "/state";
    if (reason == nullptr && url.empty())
      reason = "it has no url";
    if (reason == nullptr && state_path.size() > PATH_LIMIT)
      reason = "its state file path would exceed 255 characters";
    if (reason != nullptr) {
      fprintf(stderr, "load_config: %s: camera [%s] skipped: %s; the other cameras run\n", path,
              shown_name(name).c_str(), reason);
      continue;
    }
    // The camera is appended before its optional keys are read: from here on a bad key costs the
    // camera that key, not its place. cam points into the container and is used only within this
    // round, as a later append may move the elements.
    config->cameras.emplace_back();
    camera_conf_t *cam = &config->cameras.back();
    cam->name = name;
    cam->url = url;

    g_autoptr(GError) auth_err = nullptr;
    cam->auth = g_key_file_get_integer(kf, group, "auth", &auth_err);
    // A missing auth is an error to GLib too, but an ordinary case here, so only a value that is
    // no number is reported. In both cases the call returns 0, and user and pass are then left
    // unread.
    if (auth_err != nullptr && auth_err->code == G_KEY_FILE_ERROR_INVALID_VALUE) {
      g_autofree gchar *raw = g_key_file_get_value(kf, group, "auth", nullptr);
      fprintf(stderr, "load_config: %s: camera [%s]: auth=%s is not a number; credentials will not be sent\n",
              path, group, raw != nullptr ? raw : "");
    }
    if (cam->auth != 0) {
      cam->user = string_key(kf, group, "user");
      cam->pass = string_key(kf, group, "pass");
    }
    // A retention that cannot be read leaves the camera on the defaults,
    // said: its recording must not be lost to a typing error.
    if (!read_optional(kf, path, group, "keep-for", parse_duration, DURATION_FORM, &cam->keep_for))
      fprintf(stderr, "load_config: %s: camera [%s] keeps the [generic] keep-for\n", path, group);
    // Read into a local of the parser's unsigned type, as cam->keep_size is signed. The field is
    // assigned only when the key is present, so that a missing key does not turn into a limit of
    // 0.
    uint64_t size = 0;
    if (!read_optional(kf, path, group, "keep-size", parse_size, SIZE_FORM, &size))
      fprintf(stderr, "load_config: %s: camera [%s] keeps the [generic] keep-size\n", path, group);
    else if (g_key_file_has_key(kf, group, "keep-size", nullptr))
      cam->keep_size = static_cast<int64_t>(size);
  }
  return 0;
}

// A camera's directory lies under basedir, and its playlist store is opened with a target duration
// and a window. A difference in any other setting gives false.
bool settings_restart_cameras(const settings_t &from, const settings_t &to) {
  return from.basedir != to.basedir || from.target_duration != to.target_duration ||
         from.playlist_length != to.playlist_length;
}

// force_tcp outranks transport: with it set, even transport=udp counts as TCP only.
// settings_udp_only asks here first, so the two are never both true, and with automatic and no
// force_tcp both are false.
bool settings_tcp_only(const settings_t &settings) {
  return settings.force_tcp != 0 || settings.transport == transport_t::tcp;
}

bool settings_udp_only(const settings_t &settings) {
  return !settings_tcp_only(settings) && settings.transport == transport_t::udp;
}

// A playlist shorter than 4 is counted as 4 files, so the sums built on this have a floor.
int32_t window_files(int32_t playlist_length) {
  return std::max(playlist_length, 4);
}

int32_t grace_files(int32_t playlist_length) {
  return window_files(playlist_length) + 1;
}

// The least is the window plus the grace: a playlist_length of 6 gives 6 + 7 = 13, one of 2 gives
// 4 + 5 = 9. A positive max_files below that is raised to it, and 0 is passed on as 0. A negative
// one cannot come from the file, where read_config wants at least 0; it gives 0 when retained is
// true and the least otherwise.
int32_t kept_files(const settings_t &settings, bool retained) {
  int32_t least = window_files(settings.playlist_length) + grace_files(settings.playlist_length);
  if (settings.max_files < 0)
    return retained ? 0 : least;
  if (settings.max_files == 0)
    return 0;
  return std::max(settings.max_files, least);
}

// With a playlist_length of 6, a max_files of 10 is raised to 13 and gives true, while 13 or more
// stands as set and gives false.
bool max_files_raised(const settings_t &settings) {
  return settings.max_files > 0 && kept_files(settings, false) != settings.max_files;
}

// The result is in microseconds: "36h" becomes 129600000000. *us is written on success only, and
// the cast cannot overflow because parse_scaled stops at G_MAXINT64.
bool parse_duration(const std::string &text, int64_t *us) {
  uint64_t value = 0;
  if (!parse_scaled(text, &value, [](char unit) -> uint64_t {
        switch (unit) {
        case 'd':
          return uint64_t{86400} * G_USEC_PER_SEC;
        case 'h':
          return uint64_t{3600} * G_USEC_PER_SEC;
        case 'm':
          return uint64_t{60} * G_USEC_PER_SEC;
        case 's':
          return G_USEC_PER_SEC;
        default:
          return 0;
        }
      }))
    return false;
  *us = static_cast<int64_t>(value);
  return true;
}

// Units are powers of 1024: "50G" is 53687091200 bytes. They are case-sensitive except for K,
// which may be written small.
bool parse_size(const std::string &text, uint64_t *bytes) {
  return parse_scaled(text, bytes, [](char unit) -> uint64_t {
    switch (unit) {
    case '\0':
      return 1;
    case 'K':
    case 'k':
      return uint64_t{1} << 10;
    case 'M':
      return uint64_t{1} << 20;
    case 'G':
      return uint64_t{1} << 30;
    case 'T':
      return uint64_t{1} << 40;
    default:
      return 0;
    }
  });
}

// The name and the retention keys are not compared. For cameras read with auth 0, user and pass
// were never loaded, so a change of those keys in the file does not make the source differ.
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
    // The last '@' before the end of the authority is taken, so a password that itself contains
    // '@' is hidden whole. One found before start belongs to earlier text and is ignored below.
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text, pos, start - pos);
    if (at != std::string::npos && at >= start) {
      size_t colon = text.find(':', start);
      size_t user_end = (colon != std::string::npos && colon < at) ? colon : at;
      out.append(text, start, user_end - start);
      if (user_end < at)
        out.append(":***");
      // Copying resumes at the '@' itself, which skips the password and keeps the host. In both
      // branches pos ends up past the "://" just found, so the loop cannot meet it again.
      pos = at;
    } else {
      pos = start;
    }
  }
  out.append(text, pos, std::string::npos);
  return out;
}
