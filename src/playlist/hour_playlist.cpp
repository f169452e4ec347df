/*
 * Writes and reads back the text of hourly segment playlists, and converts between hours since the
 * epoch and their directory and file names. For writing, hour_header gives the head and
 * hour_append_entry adds one segment at a time to the same string. hour_parse goes the other way,
 * gathering tag lines into a pending entry that the following URI line completes. Dates go through
 * integer calendar arithmetic, with GLib parsing only forms other than the one written here. No
 * state is kept between calls.
 */
#include "playlist/hour_playlist.h"

#include <algorithm>
#include <cmath>

#include "playlist/playlist.h"

namespace {

const char *const HOUR_URI_PREFIX = "../../";

// Zero, negative and NaN durations all fail the comparison and give 0.
long long duration_ms(double seconds) {
  return seconds > 0 ? std::llround(seconds * 1000) : 0;
}

// Days since the epoch of a civil date, and back (proleptic Gregorian).
gint64 days_from_civil(gint64 y, gint64 m, gint64 d) {
  // The year is counted from March, so that a leap day falls at its end and shifts no later month.
  y -= m <= 2 ? 1 : 0;
  gint64 era = (y >= 0 ? y : y - 399) / 400;
  gint64 yoe = y - era * 400;
  // The 153/5 term gives the days before a month counted from March: for May, (153 * 2 + 2) / 5 =
  // 61, the days of March and April.
  gint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  gint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, which makes the latter day 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(gint64 z, gint64 *y, gint64 *m, gint64 *d) {
  z += 719468;
  gint64 era = (z >= 0 ? z : z - 146096) / 146097;
  gint64 doe = z - era * 146097;
  gint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  gint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  gint64 mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Digits of text at [pos, pos + n) as a number; -1 when not all digits.
gint64 digits(std::string_view text, size_t pos, size_t n) {
  // Eighteen digits fit in a gint64, so the sum below cannot overflow.
  if (n == 0 || n > 18 || pos + n > text.size())
    return -1;
  gint64 v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (!g_ascii_isdigit(text[i]))
      return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The dates the hourly playlists hold ("2026-12-16T05:12:33.123Z"); any
// other form through GLib. -1 when unreadable.
gint64 read_date(std::string_view text) {
  if (text.size() == 24 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
      text[16] == ':' && text[19] == '.' && text[23] == 'Z') {
    gint64 y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    gint64 h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    gint64 ms = digits(text, 20, 3);
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (y >= 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24 && mi >= 0 && mi < 60 &&
        s >= 0 && s < 61 && ms >= 0)
      return ((days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms) * 1000;
    return -1;
  }
  g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(std::string(text).c_str(), nullptr);
  if (time == nullptr)
    return -1;
  return g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
}

} // namespace

// The hour of "YYYY-MM-DD" and "HH.m3u8"; -1 when they are not such names.
gint64 hour_of_names(std::string_view date, std::string_view file) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || file.size() != 7 || file.substr(2) != ".m3u8")
    return -1;
  gint64 y = digits(date, 0, 4), m = digits(date, 5, 2), d = digits(date, 8, 2), h = digits(file, 0, 2);
  // Starting at 1970 keeps every valid result at 0 or above, apart from the -1 for failure.
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31 || h < 0 || h > 23)
    return -1;
  // "1970-01-02" with "05.m3u8" gives 1 * 24 + 5 = 29; hour_dir_name and hour_file_name split 29
  // back into day 1 and hour 5.
  return days_from_civil(y, m, d) * 24 + h;
}

std::string hour_file_name(gint64 hour) {
  g_autofree gchar *text = g_strdup_printf("%02d.m3u8", static_cast<int>(hour % 24));
  return text;
}

std::string hour_dir_name(gint64 hour) {
  gint64 y = 0, m = 0, d = 0;
  civil_from_days(hour / 24, &y, &m, &d);
  g_autofree gchar *text =
      g_strdup_printf("%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  return text;
}

// "2026-12-16T05:12:33.123Z".
std::string utc_date_text(gint64 us) {
  // Division truncates toward zero, so us must not be negative; hour_append_entry checks this
  // before calling.
  gint64 seconds = us / G_USEC_PER_SEC;
  gint64 day = seconds / 86400;
  gint64 rest = seconds % 86400;
  gint64 y = 0, m = 0, d = 0;
  civil_from_days(day, &y, &m, &d);
  g_autofree gchar *text =
      g_strdup_printf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(y), static_cast<int>(m),
                      static_cast<int>(d), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                      static_cast<int>(rest % 60), static_cast<int>(us % G_USEC_PER_SEC / 1000));
  return text;
}

int hour_target(double seconds) {
  // Rounds the milliseconds that are written, not the raw seconds: 2.4996 is listed as 2.500 and
  // so gives 3, where rounding it directly would give 2.
  return static_cast<int>((duration_ms(seconds) + 500) / 1000);
}

void hour_append_entry(std::string *text, const hour_entry_t &segment, bool mark, std::string_view prefix) {
  // The mark comes from the argument; segment.discontinuity is not consulted here.
  if (mark)
    *text += "#EXT-X-DISCONTINUITY\n";
  if (segment.start_us >= 0) {
    *text += "#EXT-X-PROGRAM-DATE-TIME:";
    *text += utc_date_text(segment.start_us);
    *text += '\n';
  }
  long long ms = duration_ms(segment.duration);
  if (segment.bytes > 0) {
    *text += "#SIZE:";
    *text += std::to_string(segment.bytes);
    *text += '\n';
  }
  // Integer formatting keeps the decimal point independent of the locale.
  g_autofree gchar *extinf = g_strdup_printf("#EXTINF:%lld.%03lld,\n", ms / 1000, ms % 1000);
  *text += extinf;
  *text += prefix;
  *text += segment_name(segment.number);
  *text += '\n';
}

std::string hour_header(int target, bool ended) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:";
  text += std::to_string(target);
  text += "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:";
  text += ended ? "VOD\n" : "EVENT\n";
  return text;
}

// Segments are appended to what the listing already holds, and no #EXTM3U header is demanded.
void hour_parse(std::string_view text, hour_listing_t *listing) {
  hour_entry_t next;
  bool has_extinf = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.rfind("#SIZE:", 0) == 0) {
      gint64 bytes = digits(line, 6, line.size() - 6);
      next.bytes = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      // Without a comma the count is still huge after the subtraction, and substr takes the rest
      // of the line.
      std::string value(line.substr(8, line.find(',') - 8));
      next.duration = g_ascii_strtod(value.c_str(), nullptr);
      has_extinf = true;
    } else if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) {
      // An unreadable date becomes -1, so the segment is kept without a start time.
      next.start_us = read_date(line.substr(25));
    } else if (line == "#EXT-X-DISCONTINUITY") {
      next.discontinuity = true;
    } else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
      listing->target = static_cast<int>(digits(line, 22, line.size() - 22));
    } else if (line == "#EXT-X-ENDLIST") {
      listing->ended = true;
    } else if (!line.empty() && line.front() != '#') {
      std::string name(line.rfind(HOUR_URI_PREFIX, 0) == 0 ? line.substr(6) : line);
      // A URI without an EXTINF, or one that is not a segment name, is dropped without failing the
      // rest.
      if (has_extinf && parse_segment_name(name, &next.number))
        listing->segments.push_back(next);
      // Reset even after a dropped URI, so that its tags do not pass to the next segment.
      next = hour_entry_t{};
      has_extinf = false;
    }
  }
}
