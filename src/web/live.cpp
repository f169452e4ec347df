// live_render writes the playlist of listed.entries as the playlist file
// does (same sequence numbers, URIs, durations and marks), version 6, with
// the low-latency tags:
//
//   #EXTM3U
//   #EXT-X-VERSION:6
//   #EXT-X-TARGETDURATION:<as the playlist file>
//   #EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=<3 part targets>
//   #EXT-X-PART-INF:PART-TARGET=<part target>
//   #EXT-X-MEDIA-SEQUENCE / #EXT-X-DISCONTINUITY-SEQUENCE
//
// then every listed segment, the latest few preceded by their parts
// (#EXT-X-PART:DURATION=...,URI="part00042.3.ts"[,INDEPENDENT=YES]), then
// the parts of the segment in progress (with its discontinuity mark and its
// date), and last #EXT-X-PRELOAD-HINT:TYPE=PART for the part to come.
#include "web/live.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

constexpr const char *PART_PREFIX = "part";
constexpr const char *PART_SUFFIX = ".ts";

std::string seconds(double value, int decimals) {
  char text[64];
  g_ascii_formatd(text, sizeof text, decimals == 3 ? "%.3f" : "%.5f", value);
  return text;
}

std::string format_date(gint64 us) {
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
  if (time == nullptr)
    return {};
  g_autofree gchar *head = g_date_time_format(time, "%Y-%m-%dT%H:%M:%S");
  char ms[8];
  g_snprintf(ms, sizeof ms, ".%03d", static_cast<int>((us % G_USEC_PER_SEC) / 1000));
  return std::string(head) + ms + "Z";
}

bool digits(const std::string &text, uint64_t *value) {
  if (text.empty() || text.size() > 19)
    return false;
  for (char c : text)
    if (!g_ascii_isdigit(c))
      return false;
  return g_ascii_string_to_unsigned(text.c_str(), 10, 0, G_MAXUINT64, value, nullptr);
}

const live_segment_t *find_segment(const live_camera_t &live, uint64_t file) {
  for (const live_segment_t &segment : live.segments)
    if (segment.file == file)
      return &segment;
  return nullptr;
}

// File number of the latest listed segment, or -1 when none.
int64_t last_listed_file(const live_camera_t &live) {
  for (auto it = live.listed.entries.rbegin(); it != live.listed.entries.rend(); ++it) {
    uint64_t file = 0;
    if (parse_segment_name(it->uri, &file))
      return static_cast<int64_t>(file);
  }
  return -1;
}

void render_parts(std::string *text, const live_segment_t &segment) {
  for (size_t i = 0; i < segment.parts.size(); i++) {
    const live_part_t &part = segment.parts[i];
    *text += "#EXT-X-PART:DURATION=" + seconds(part.duration, 5) + ",URI=\"" +
             live_part_name(segment.file, static_cast<uint32_t>(i)) + "\"";
    if (part.independent)
      *text += ",INDEPENDENT=YES";
    *text += '\n';
  }
}

} // namespace

std::string live_part_name(uint64_t file, uint32_t index) {
  g_autofree gchar *name =
      g_strdup_printf("%s%05" G_GUINT64_FORMAT ".%u%s", PART_PREFIX, guint64{file}, index, PART_SUFFIX);
  return name;
}

bool live_parse_part_name(const std::string &name, uint64_t *file, uint32_t *index) {
  const std::string prefix = PART_PREFIX;
  const std::string suffix = PART_SUFFIX;
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  size_t dot = middle.find('.');
  if (dot == std::string::npos)
    return false;
  std::string number = middle.substr(0, dot);
  uint64_t part = 0;
  if (number.size() < 5 || !digits(number, file) || !digits(middle.substr(dot + 1), &part) ||
      part > G_MAXUINT32)
    return false;
  // One spelling only: no leading zeros beyond the five digits' width.
  if (name != live_part_name(*file, static_cast<uint32_t>(part)))
    return false;
  *index = static_cast<uint32_t>(part);
  return true;
}

bool live_add_part(live_camera_t *live, uint64_t file, uint32_t index, double duration, bool independent,
                   uint64_t offset, std::shared_ptr<GBytes> bytes, bool last, bool kept,
                   bool first_of_session, gint64 program_date) {
  auto &segments = live->segments;
  if (index == 0) {
    // A segment begins: one of the same number goes, and so does one left
    // open before it (its relay ended without a last part). Segments stay
    // in file order (the last part of a relay that is being stopped may
    // come after the first of the next relay's).
    for (auto it = segments.begin(); it != segments.end();) {
      if (it->file == file || (!it->closed && it->file < file))
        it = segments.erase(it);
      else
        ++it;
    }
    live_segment_t segment;
    segment.file = file;
    segment.first_of_session = first_of_session;
    segment.program_date = program_date;
    auto at = segments.begin();
    while (at != segments.end() && at->file < file)
      ++at;
    segments.insert(at, std::move(segment));
  }
  auto it = segments.begin();
  while (it != segments.end() && it->file != file)
    ++it;
  if (it == segments.end() || it->closed || it->parts.size() != index)
    return false;
  live_part_t part;
  part.duration = duration;
  part.independent = independent;
  part.offset = offset;
  part.bytes = std::move(bytes);
  part.kept_at = g_get_real_time();
  it->parts.push_back(std::move(part));
  if (last) {
    it->closed = true;
    if (!kept)
      segments.erase(it);
    live->listed_stale = true;
  }
  while (segments.size() > LIVE_PART_SEGMENTS)
    segments.pop_front();
  live->generation++;
  return true;
}

const live_segment_t *live_open_segment(const live_camera_t &live) {
  if (live.segments.empty() || live.segments.back().closed)
    return nullptr;
  const live_segment_t &open = live.segments.back();
  // Its media sequence number is the listed playlist's next one only where
  // its file directly follows the last one listed (or, before any is
  // listed, where file and sequence numbers start together). After a file
  // number that was skipped (a segment cut short by a crash took it, and
  // its sequence number with it) the segment shows once it is listed.
  int64_t last = last_listed_file(live);
  uint64_t expected = last >= 0 ? static_cast<uint64_t>(last) + 1 : live.listed.next_sequence;
  if (open.file != expected)
    return nullptr;
  return &open;
}

uint64_t live_open_sequence(const live_camera_t &live) {
  return live.listed.next_sequence;
}

const live_part_t *live_find_part(const live_camera_t &live, uint64_t file, uint32_t index) {
  const live_segment_t *segment = find_segment(live, file);
  if (segment == nullptr || index >= segment->parts.size())
    return nullptr;
  return &segment->parts[index];
}

live_wait_t live_check(const live_camera_t &live, uint64_t msn, int64_t part, double part_target) {
  uint64_t open_sequence = live_open_sequence(live);
  // The latest complete segment is open_sequence - 1.
  if (msn < open_sequence)
    return live_wait_t::READY;
  if (msn > open_sequence + 1)
    return live_wait_t::TOO_FAR;
  // Parts ahead of the latest one that may be waited for.
  int64_t limit = part_target < 1.0 ? static_cast<int64_t>(std::ceil(3.0 / part_target)) : 3;
  if (part < 0)
    return live_wait_t::WAIT; // the segment in progress or the next one
  const live_segment_t *open = live_open_segment(live);
  int64_t have = open != nullptr ? static_cast<int64_t>(open->parts.size()) : 0;
  if (msn == open_sequence) {
    if (part < have)
      return live_wait_t::READY;
    return part - have >= limit ? live_wait_t::TOO_FAR : live_wait_t::WAIT;
  }
  // The segment after the one in progress.
  return part >= limit ? live_wait_t::TOO_FAR : live_wait_t::WAIT;
}

bool live_tune_in_ready(const live_camera_t &live, double part_target) {
  if (live.segments.empty() || part_target <= 0)
    return true;
  // The newest segment whose parts are known, in progress or just
  // complete (the next one's first part is then a part away): the part that
  // holds the point a hold-back behind its newest part's end.
  const live_segment_t &newest = live.segments.back();
  double hold_back = HOLD_BACK_PARTS * part_target;
  double behind = 0;
  for (size_t i = newest.parts.size(); i-- > 0;) {
    behind += newest.parts[i].duration;
    if (behind >= hold_back - 0.001)
      return newest.parts[i].independent;
  }
  return false; // in the segment before: wait for this one's
}

bool live_part_expected(const live_camera_t &live, uint64_t file, uint32_t index) {
  const live_segment_t *open = live_open_segment(live);
  if (open != nullptr && open->file == file && open->parts.size() == index)
    return true;
  // The first part of the next segment.
  uint64_t latest = 0;
  if (!live.segments.empty())
    latest = live.segments.back().file;
  int64_t listed = last_listed_file(live);
  if (listed >= 0 && static_cast<uint64_t>(listed) > latest)
    latest = static_cast<uint64_t>(listed);
  return index == 0 && file == latest + 1;
}

std::string live_render(const live_camera_t &live, double part_target) {
  const playlist_t &listed = live.listed;
  uint64_t first = listed.entries.empty() ? listed.next_sequence : listed.entries.front().sequence;
  std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:";
  text += std::to_string(listed.target_duration);
  text += "\n#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=" +
          seconds(HOLD_BACK_PARTS * part_target, 3);
  text += "\n#EXT-X-PART-INF:PART-TARGET=" + seconds(part_target, 3);
  text += "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first);
  text += "\n#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(listed.discontinuity_sequence) + "\n";
  size_t n = listed.entries.size();
  for (size_t i = 0; i < n; i++) {
    const playlist_entry_t &entry = listed.entries[i];
    if (entry.discontinuity)
      text += "#EXT-X-DISCONTINUITY\n";
    if (entry.program_date_us >= 0) {
      std::string date = format_date(entry.program_date_us);
      if (!date.empty())
        text += "#EXT-X-PROGRAM-DATE-TIME:" + date + "\n";
    }
    uint64_t file = 0;
    const live_segment_t *segment = nullptr;
    if (i + LIVE_LISTED_PART_SEGMENTS >= n && parse_segment_name(entry.uri, &file))
      segment = find_segment(live, file);
    if (segment != nullptr && segment->closed)
      render_parts(&text, *segment);
    text += "#EXTINF:" + seconds(entry.duration, 3) + ",\n" + entry.uri + "\n";
  }
  const live_segment_t *open = live_open_segment(live);
  uint64_t next_file = 0;
  uint32_t next_index = 0;
  if (open != nullptr) {
    if (open->first_of_session && !listed.entries.empty())
      text += "#EXT-X-DISCONTINUITY\n";
    if (open->program_date >= 0) {
      std::string date = format_date(open->program_date);
      if (!date.empty())
        text += "#EXT-X-PROGRAM-DATE-TIME:" + date + "\n";
    }
    render_parts(&text, *open);
    next_file = open->file;
    next_index = static_cast<uint32_t>(open->parts.size());
  } else {
    int64_t last = last_listed_file(live);
    if (last < 0)
      return text;
    if (!live.segments.empty() && !live.segments.back().closed &&
        live.segments.back().file > static_cast<uint64_t>(last) + 1)
      return text; // the part to come is of a segment whose number shows once it is listed
    next_file = static_cast<uint64_t>(last) + 1;
  }
  text += "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + live_part_name(next_file, next_index) + "\"\n";
  return text;
}
