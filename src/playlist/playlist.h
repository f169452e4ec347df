// The HLS media playlist of one camera directory: its window of segments,
// its text, and the directory's segment files.
//
// One playlist lives for the lifetime of a camera directory, across relay
// sessions and service restarts: media sequence numbers and segment file
// numbers only ever grow, every session's first segment is marked as a
// discontinuity, and the playlist never ends (no EXT-X-ENDLIST).
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// One listed segment.
struct playlist_entry_t {
  uint64_t sequence = 0;       // media sequence number
  std::string uri;             // file name relative to the playlist, e.g. "segment00042.ts"
  double duration = 0;         // seconds (EXTINF), kept to the millisecond
  gint64 program_date_us = -1; // wall-clock time of the first frame, µs since the epoch (UTC); <0: none
  bool discontinuity = false;  // preceded by EXT-X-DISCONTINUITY
};

struct playlist_t {
  std::deque<playlist_entry_t> entries; // the window, oldest first
  uint64_t next_sequence = 0;           // media sequence number of the next entry added
  uint64_t discontinuity_sequence = 0;  // discontinuity marks that have left the window
  int target_duration = 1;              // EXT-X-TARGETDURATION; never lowered
  int max_entries = 5;                  // size of the window; 0 keeps every entry
  // A live playlist covers at least three target durations: where
  // max_entries segments are shorter than that (after a long segment raised
  // the target), the window holds more.
};

// "segment%05d.ts"; the number widens past 99999.
std::string segment_name(uint64_t number);

// Whether name is a segment file name ("segment" + at least five digits +
// ".ts") and its number.
bool parse_segment_name(const std::string &name, uint64_t *number);

// Appends a segment: its sequence is next_sequence, its duration is kept to
// the millisecond, target_duration is raised to the duration rounded to the
// nearest second where that is larger, and entries beyond max_entries leave
// the window from the front (see playlist_trim). Returns the entries that
// left the window.
std::vector<playlist_entry_t> playlist_add(playlist_t *playlist, const std::string &uri, double duration,
                                           gint64 program_date_us, bool discontinuity);

// Removes entries from the front of the window (their marks counted into
// discontinuity_sequence) until at most max_entries remain, but none whose
// removal would leave less than three target durations listed. Returns
// them.
std::vector<playlist_entry_t> playlist_trim(playlist_t *playlist);

// Removes the first entry of the window (its mark counted into
// discontinuity_sequence) and returns it; the window must not be empty.
playlist_entry_t playlist_drop_front(playlist_t *playlist);

// The playlist's text (see playlist.cpp for its exact form).
std::string playlist_render(const playlist_t &playlist);

// Reads a media playlist of segment files (as playlist_render writes it, or
// an older one written by hlssink). Fills *playlist (entries, next_sequence,
// discontinuity_sequence, target_duration; max_entries untouched) and returns
// true; returns false with the reason in *why when the text is not such a
// playlist (damaged, a master playlist, URIs that are not this directory's
// segment files, sequence numbers that do not fit).
bool playlist_parse(const std::string &text, playlist_t *playlist, std::string *why);

// Segment files a player may still fetch: those numbered from on, until
// the real time until (µs; -1: until further notice).
struct in_use_t {
  uint64_t from = 0;
  gint64 until = -1;
};

// The lowest file number in use at now (real time, µs); none when no file is.
uint64_t in_use_from(const std::vector<in_use_t> &in_use, gint64 now, uint64_t none);
