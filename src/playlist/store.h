// The files of a camera directory behind its playlist: which segment files
// exist, which number the next one gets, when a segment that has left the
// window may go, and the playlist file itself.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "playlist/playlist.h"

// A segment that has left the window; its file stays until remove_after
// (real time, µs), so that a player that loaded a playlist listing it can
// still fetch it. remove_after is negative until a playlist that no longer
// lists it has been written.
struct retired_segment_t {
  std::string uri;
  gint64 remove_after = 0;
  double seconds = 0; // its duration
};

struct playlist_store_t {
  std::string dir; // for messages; the files are reached through dirfd
  // The directory's descriptor, borrowed: its owner (the camera) keeps it
  // open for as long as the store is in use, and sets it anew when it opens
  // the directory again.
  int dirfd = -1;
  playlist_t playlist;
  uint64_t next_file = 0; // number of the next segment file
  std::vector<retired_segment_t> retired;
  // Files of segments cut short by a crash, removed with the next playlist
  // written.
  std::vector<std::string> cut_short;
  // Sequence numbers the segments cut short may have been shown with: the
  // next segment added comes after them.
  uint64_t lost = 0;
  double written_seconds = 0; // media listed by the playlist file as last written
  // Entries of lower sequence numbers have been listed by a playlist file.
  uint64_t listed_until = 0;
  // The segment files are kept after they leave the window (a recording
  // deletes them): retired segments are kept track of, none is removed here.
  bool keep_files = false;
  bool dirty = false;      // the playlist changed since it was last written
  std::string write_error; // why the last write failed; empty when it did not
};

// Takes over the directory dirfd (named dir in messages): reads its playlist to continue it (a damaged or
// foreign one is ignored), numbers new segment files after every one
// present, and, unless max_files is 0 or keep_files is set, removes the
// segment files that the playlist does not list. Files numbered after the
// last one listed (cut short by a crash) each take the sequence number they
// may have been shown with, and go with the next playlist written. max_files is the window (see
// store_configure). With keep_files, segments that leave the window stay on
// disk for the caller to delete. Returns what an operator should be told.
std::vector<std::string> store_open(playlist_store_t *store, int dirfd, const std::string &dir,
                                    int target_duration, int max_files, gint64 now, bool keep_files = false);

// Applies the settings (at every start of a relay; a reload may have changed
// them): the window holds at most max_files segments (0: all), the target
// duration is at least target_duration. Segments that leave the window are
// retired.
void store_configure(playlist_store_t *store, int target_duration, int max_files);

// Lists a finished segment file. Segments that leave the window are retired
// (all of them, after a start that found segments cut short).
void store_add(playlist_store_t *store, uint64_t number, double duration, gint64 program_date,
               bool discontinuity);

// Removes the retired files whose time has come; a file that is already
// gone is simply forgotten. Returns the failures to report.
std::vector<std::string> store_collect(playlist_store_t *store, gint64 now);

// The files in use now: from the window's first segment on, and every
// segment that left it from its number on for its grace (with keep_files,
// what the recording must not delete yet).
std::vector<in_use_t> store_in_use(const playlist_store_t *store);

// Writes the playlist when it has changed (first dropping from its front
// the segments whose files have disappeared); now (real time, µs) starts the
// grace of the segments it no longer lists. Returns false, with the reason
// in *why, when the file could not be replaced: the previous playlist stays
// and the next call tries again.
bool store_write(playlist_store_t *store, std::string *why, gint64 now);
