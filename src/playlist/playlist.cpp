// The media playlist of a camera directory.
//
// playlist_render writes exactly this text (LF line ends, no trailing
// spaces, never EXT-X-ENDLIST: the playlist of a camera never ends):
//
//   #EXTM3U
//   #EXT-X-VERSION:3
//   #EXT-X-TARGETDURATION:<target_duration>
//   #EXT-X-MEDIA-SEQUENCE:<sequence of the first entry; next_sequence when empty>
//   #EXT-X-DISCONTINUITY-SEQUENCE:<discontinuity_sequence>
//
// then for each entry, oldest first:
//
//   #EXT-X-DISCONTINUITY                               when marked
//   #EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:33.123Z  when known: UTC, milliseconds truncated
//   #EXTINF:<seconds with exactly three decimals>,
//   <uri>
//
// Durations are kept in whole milliseconds, and the target duration is
// raised from the same millisecond value that is written, rounded half up,
// so that no listed EXTINF rounded to the nearest second exceeds it.
// Numbers are formatted and read without the C locale's help, so the text
// does not depend on the process's LC_NUMERIC.
#include "playlist/playlist.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

namespace {

// Longest duration of a segment that is kept (about 31 years); longer ones
// are clamped on adding and refused on reading, so that milliseconds and the
// target duration stay within their types.
constexpr double MAX_DURATION = 1e9;

constexpr std::string_view SEGMENT_PREFIX = "segment";
constexpr std::string_view SEGMENT_SUFFIX = ".ts";
constexpr size_t SEGMENT_MIN_DIGITS = 5;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back()))
    text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isdigit(c); });
}

// A decimal number without sign, e.g. "42" or "007".
bool read_unsigned(std::string_view text, uint64_t *value) {
  if (!all_digits(text))
    return false;
  guint64 v = 0;
  if (!g_ascii_string_to_unsigned(std::string(text).c_str(), 10, 0, G_MAXUINT64, &v, nullptr))
    return false;
  *value = v;
  return true;
}

// A duration in whole milliseconds: negative and NaN count as 0, durations
// beyond MAX_DURATION as MAX_DURATION.
long long duration_ms(double seconds) {
  if (!(seconds > 0))
    return 0;
  return std::llround(std::min(seconds, MAX_DURATION) * 1000);
}

// The duration rounded half up to whole seconds.
int whole_seconds(long long ms) {
  return static_cast<int>((ms + 500) / 1000);
}

std::string format_duration(double seconds) {
  long long ms = duration_ms(seconds);
  g_autofree gchar *text = g_strdup_printf("%lld.%03lld", ms / 1000, ms % 1000);
  return text;
}

// "2026-12-16T05:12:33.123Z"; empty when the instant is not representable.
std::string format_date(gint64 us) {
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
  if (time == nullptr)
    return {};
  g_autofree gchar *seconds = g_date_time_format(time, "%Y-%m-%dT%H:%M:%S");
  if (seconds == nullptr)
    return {};
  g_autofree gchar *text =
      g_strdup_printf("%s.%03dZ", seconds, static_cast<int>((us % G_USEC_PER_SEC) / 1000));
  return text;
}

// An ISO 8601 date and time with Z or an offset, as µs since the epoch;
// -1 when it cannot be read or lies before the epoch.
gint64 read_date(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return -1;
  g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(std::string(text).c_str(), nullptr);
  if (time == nullptr)
    return -1;
  gint64 us = g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
  return us >= 0 ? us : -1;
}

// The duration of an EXTINF value ("<seconds>,[<title>]"): a decimal
// number such as "2", "2.0" or "1.9999999999999998", finite, not negative.
bool read_extinf(std::string_view value, double *seconds) {
  std::string_view number = trim(value.substr(0, value.find(',')));
  bool digit = false;
  bool point = false;
  for (char c : number) {
    if (g_ascii_isdigit(c)) {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digit)
    return false;
  double d = g_ascii_strtod(std::string(number).c_str(), nullptr);
  if (!std::isfinite(d) || d < 0 || d > MAX_DURATION)
    return false;
  *seconds = d;
  return true;
}

// The lines of a text without their line ends and surrounding blanks.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(trim(text.substr(0, end)));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// What the tags read so far say about the next segment.
struct pending_t {
  size_t extinf_line = 0; // line of its EXTINF; 0: none yet
  double duration = 0;
  gint64 program_date_us = -1;
  bool discontinuity = false;
};

std::string at_line(size_t line, const std::string &what) {
  return "line " + std::to_string(line) + ": " + what;
}

} // namespace

std::string segment_name(uint64_t number) {
  g_autofree gchar *name = g_strdup_printf("segment%05" G_GUINT64_FORMAT ".ts", guint64{number});
  return name;
}

bool parse_segment_name(const std::string &name, uint64_t *number) {
  std::string_view text = name;
  if (text.size() < SEGMENT_PREFIX.size() + SEGMENT_MIN_DIGITS + SEGMENT_SUFFIX.size() ||
      !starts_with(text, SEGMENT_PREFIX) || !ends_with(text, SEGMENT_SUFFIX))
    return false;
  text.remove_prefix(SEGMENT_PREFIX.size());
  text.remove_suffix(SEGMENT_SUFFIX.size());
  uint64_t value = 0;
  if (!read_unsigned(text, &value))
    return false;
  if (number != nullptr)
    *number = value;
  return true;
}

std::vector<playlist_entry_t> playlist_add(playlist_t *playlist, const std::string &uri, double duration,
                                           gint64 program_date_us, bool discontinuity) {
  long long ms = duration_ms(duration);
  playlist_entry_t entry;
  entry.sequence = playlist->next_sequence++;
  entry.uri = uri;
  entry.duration = static_cast<double>(ms) / 1000.0;
  entry.program_date_us = program_date_us >= 0 ? program_date_us : -1;
  entry.discontinuity = discontinuity;
  playlist->entries.push_back(std::move(entry));
  playlist->target_duration = std::max(playlist->target_duration, whole_seconds(ms));
  return playlist_trim(playlist);
}

std::vector<playlist_entry_t> playlist_trim(playlist_t *playlist) {
  std::vector<playlist_entry_t> left;
  if (playlist->max_entries <= 0)
    return left;
  long long listed_ms = 0;
  for (const playlist_entry_t &entry : playlist->entries)
    listed_ms += duration_ms(entry.duration);
  const long long least_ms = 3LL * playlist->target_duration * 1000;
  while (playlist->entries.size() > static_cast<size_t>(playlist->max_entries)) {
    long long front_ms = duration_ms(playlist->entries.front().duration);
    if (listed_ms - front_ms < least_ms)
      break; // the window would cover less than three target durations
    listed_ms -= front_ms;
    left.push_back(playlist_drop_front(playlist));
  }
  return left;
}

playlist_entry_t playlist_drop_front(playlist_t *playlist) {
  playlist_entry_t entry = std::move(playlist->entries.front());
  playlist->entries.pop_front();
  if (entry.discontinuity)
    playlist->discontinuity_sequence++;
  return entry;
}

std::string playlist_render(const playlist_t &playlist) {
  uint64_t first = playlist.entries.empty() ? playlist.next_sequence : playlist.entries.front().sequence;
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n";
  text += "#EXT-X-TARGETDURATION:";
  text += std::to_string(playlist.target_duration);
  text += "\n#EXT-X-MEDIA-SEQUENCE:";
  text += std::to_string(first);
  text += "\n#EXT-X-DISCONTINUITY-SEQUENCE:";
  text += std::to_string(playlist.discontinuity_sequence);
  text += '\n';
  for (const playlist_entry_t &entry : playlist.entries) {
    if (entry.discontinuity)
      text += "#EXT-X-DISCONTINUITY\n";
    if (entry.program_date_us >= 0) {
      std::string date = format_date(entry.program_date_us);
      if (!date.empty()) {
        text += "#EXT-X-PROGRAM-DATE-TIME:";
        text += date;
        text += '\n';
      }
    }
    text += "#EXTINF:";
    text += format_duration(entry.duration);
    text += ",\n";
    text += entry.uri;
    text += '\n';
  }
  return text;
}

bool playlist_parse(const std::string &text, playlist_t *playlist, std::string *why) {
  auto refuse = [why](std::string reason) {
    if (why != nullptr)
      *why = std::move(reason);
    return false;
  };

  std::string_view body = text;
  if (starts_with(body, UTF8_BOM))
    body.remove_prefix(UTF8_BOM.size());
  std::vector<std::string_view> lines = split_lines(body);
  size_t n = 0;
  while (n < lines.size() && lines[n].empty())
    n++;
  if (n == lines.size())
    return refuse("empty");
  if (lines[n] != "#EXTM3U")
    return refuse("no #EXTM3U header");

  int target = 1; // also when the text has none, or 0
  uint64_t media_sequence = 0;
  uint64_t discontinuity_sequence = 0;
  std::deque<playlist_entry_t> entries;
  std::set<std::string_view> listed;
  pending_t next;
  for (n++; n < lines.size(); n++) {
    std::string_view line = lines[n];
    size_t number = n + 1;
    if (line.empty())
      continue;

    if (line.front() != '#') {
      std::string uri(line);
      if (!parse_segment_name(uri, nullptr))
        return refuse(at_line(number, uri + " is not a segment file of this directory"));
      if (next.extinf_line == 0)
        return refuse(at_line(number, uri + " has no EXTINF"));
      if (!listed.insert(line).second)
        return refuse(at_line(number, uri + " is listed twice"));
      playlist_entry_t entry;
      entry.uri = std::move(uri);
      entry.duration = next.duration;
      entry.program_date_us = next.program_date_us;
      entry.discontinuity = next.discontinuity;
      entries.push_back(std::move(entry));
      next = pending_t();
      continue;
    }

    if (!starts_with(line, "#EXT"))
      continue; // a comment
    size_t colon = line.find(':');
    std::string_view tag = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : trim(line.substr(colon + 1));
    if (tag == "#EXT-X-STREAM-INF" || tag == "#EXT-X-I-FRAME-STREAM-INF" || tag == "#EXT-X-MEDIA")
      return refuse("a master playlist");
    if (tag == "#EXTINF") {
      if (next.extinf_line != 0)
        return refuse(at_line(next.extinf_line, "EXTINF not followed by a segment"));
      double seconds = 0;
      if (!read_extinf(value, &seconds))
        return refuse(at_line(number, "bad EXTINF"));
      long long ms = duration_ms(seconds);
      next.extinf_line = number;
      next.duration = static_cast<double>(ms) / 1000.0;
      target = std::max(target, whole_seconds(ms));
    } else if (tag == "#EXT-X-TARGETDURATION") {
      uint64_t v = 0;
      if (!read_unsigned(value, &v) || v > G_MAXINT)
        return refuse(at_line(number, "bad EXT-X-TARGETDURATION"));
      target = std::max(target, static_cast<int>(v));
    } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
      if (!read_unsigned(value, &media_sequence))
        return refuse(at_line(number, "bad EXT-X-MEDIA-SEQUENCE"));
    } else if (tag == "#EXT-X-DISCONTINUITY-SEQUENCE") {
      if (!read_unsigned(value, &discontinuity_sequence))
        return refuse(at_line(number, "bad EXT-X-DISCONTINUITY-SEQUENCE"));
    } else if (tag == "#EXT-X-DISCONTINUITY") {
      next.discontinuity = true;
    } else if (tag == "#EXT-X-PROGRAM-DATE-TIME") {
      next.program_date_us = read_date(value);
    }
    // Anything else (EXT-X-VERSION, EXT-X-ENDLIST, EXT-X-ALLOW-CACHE,
    // EXT-X-PLAYLIST-TYPE, tags of later versions) says nothing this
    // directory needs.
  }
  if (next.extinf_line != 0)
    return refuse(at_line(next.extinf_line, "EXTINF not followed by a segment"));
  if (entries.size() > G_MAXUINT64 - media_sequence)
    return refuse("media sequence numbers beyond " + std::to_string(G_MAXUINT64));

  uint64_t sequence = media_sequence;
  for (playlist_entry_t &entry : entries)
    entry.sequence = sequence++;
  playlist->entries = std::move(entries);
  playlist->next_sequence = sequence;
  playlist->discontinuity_sequence = discontinuity_sequence;
  playlist->target_duration = target;
  return true;
}

uint64_t in_use_from(const std::vector<in_use_t> &in_use, gint64 now, uint64_t none) {
  uint64_t from = none;
  for (const in_use_t &u : in_use) {
    if (u.until < 0 || u.until > now)
      from = std::min(from, u.from);
  }
  return from;
}
