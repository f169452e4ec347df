// The playlist of an hour of a camera's kept segments,
// rec/YYYY-MM-DD/HH.m3u8 (UTC) in the camera directory:
//
//   #EXTM3U
//   #EXT-X-VERSION:3
//   #EXT-X-TARGETDURATION:<longest EXTINF rounded half up, at least the setting>
//   #EXT-X-MEDIA-SEQUENCE:0
//   #EXT-X-PLAYLIST-TYPE:EVENT            VOD once the hour is over
//
// then for each segment, oldest first:
//
//   #EXT-X-DISCONTINUITY                  where a session begins, or files are missing before it
//   #EXT-X-PROGRAM-DATE-TIME:2026-12-16T05:12:33.123Z
//   #SIZE:<bytes>                         a comment for players: the file's size, read back at start
//   #EXTINF:<seconds with three decimals>,
//   ../../segment00042.ts
//
// and #EXT-X-ENDLIST once the hour is over.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct hour_entry_t {
  uint64_t number = 0;        // segment file number
  gint64 start_us = -1;       // real time of its first frame (µs, UTC); <0: none
  double duration = 0;        // seconds
  uint64_t bytes = 0;         // the file's size (a comment line, "#SIZE:<bytes>"); 0: not known
  bool discontinuity = false; // preceded by EXT-X-DISCONTINUITY
};

// What an hourly playlist lists.
struct hour_listing_t {
  std::vector<hour_entry_t> segments;
  int target = 0;
  bool ended = false; // EXT-X-ENDLIST
};

// The head of the text; ended: VOD, else EVENT.
std::string hour_header(int target, bool ended);

// Appends one segment's lines (mark: preceded by EXT-X-DISCONTINUITY); the
// URI is the segment's file name after prefix (the camera directory as seen
// from the playlist).
void hour_append_entry(std::string *text, const hour_entry_t &segment, bool mark,
                       std::string_view prefix = "../../");

// Reads a text written as above (lines it does not know are passed over).
void hour_parse(std::string_view text, hour_listing_t *listing);

// A duration rounded half up to whole seconds, as EXT-X-TARGETDURATION takes it.
int hour_target(double seconds);

// "2026-12-16T05:12:33.123Z".
std::string utc_date_text(gint64 us);

// The names of an hour's playlist (hours since the epoch): its day's
// directory "2026-12-16" and its file "05.m3u8"; and back (-1 when they are
// not such names).
std::string hour_dir_name(gint64 hour);
std::string hour_file_name(gint64 hour);
gint64 hour_of_names(std::string_view date, std::string_view file);
