// The segment files a camera keeps on disk after they leave its live
// playlist: an index of them held in memory, the hourly playlists that make
// them playable ({dir}/rec/YYYY-MM-DD/HH.m3u8, UTC), and their deletion by
// age, size, count and the free space of the filesystem.
//
// The index is rebuilt from the directory at start (the hourly playlists
// give durations and dates, the directory which files are there) and kept
// up to date as segments close; deletion never scans the directory. Hourly
// playlists are appended as segments close (EVENT while the hour runs, then
// rewritten once as VOD) and rewritten without the segments deleted.
//
// Main loop only, but for the inbox, which a relay's streaming threads fill.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "playlist/playlist.h"

// One kept segment file.
struct recorded_t {
  uint64_t number = 0;        // file number: segment_name(number)
  gint64 start_us = -1;       // real time of its first frame, µs since the epoch (UTC)
  double duration = 0;        // seconds; 0 when not known (a file no playlist lists)
  uint64_t bytes = 0;         // its size
  bool discontinuity = false; // follows the previous one not seamlessly (a new session)
  // Monotonic time (µs) its recording began, in this process; -1 for one
  // recorded before (read back at start): only its date tells its age.
  gint64 recorded_mono = -1;
};

// Segments closed by the streaming threads of a camera's relay, waiting for
// the main loop, and the files the live playlist's players may still fetch,
// as the relay said last (in_use_known: it has said so). The camera owns it;
// lock guards the rest.
struct recording_inbox_t {
  std::mutex lock;
  std::vector<recorded_t> closed;
  std::vector<in_use_t> in_use;
  bool in_use_known = false;
};

// Adds a segment closed now (its monotonic time of recording is set here,
// unless given).
void inbox_push(recording_inbox_t *inbox, const recorded_t &segment);
std::vector<recorded_t> inbox_take(recording_inbox_t *inbox);
void inbox_set_in_use(recording_inbox_t *inbox, std::vector<in_use_t> in_use);
// Whether the relay has said which files are in use, and the lowest at now.
bool inbox_in_use_from(recording_inbox_t *inbox, gint64 now, uint64_t *from);

// One camera's kept segments. Owned by the camera, main loop only.
struct recording_t {
  std::string dir; // for messages; empty until opened
  // The camera directory's descriptor, borrowed from the camera (set anew
  // whenever it takes the directory; -1 while it holds none).
  int dirfd = -1;
  std::deque<recorded_t> index; // by file number, oldest first
  uint64_t bytes = 0;           // of the whole index
  int target_duration = 1;      // least EXT-X-TARGETDURATION of the hourly playlists
  // The hour (µs since the epoch / one hour) whose playlist is appended, and
  // what that file holds: its target duration and whether it lists any
  // segment; -1: none.
  gint64 open_hour = -1;
  int open_target = 0;
  bool open_listed = false;
  std::string fault; // the failure said last, empty: none (said once until it ends)
};

// The hour (since the epoch) a real time falls in.
gint64 hour_of(gint64 us);

// "rec/2026-12-16/05.m3u8" for an hour.
std::string hour_playlist_name(gint64 hour);

// Rebuilds the index of the directory dirfd (named dir in messages) from its
// segment files, its hourly playlists and its live playlist (for segments no
// hourly playlist lists). With repair, hourly playlists that list missing
// files are rewritten, and hours that are over are closed (VOD). Returns
// what an operator should be told.
std::vector<std::string> recording_open(recording_t *rec, int dirfd, const std::string &dir,
                                        const playlist_t &live, int target_duration, gint64 now, bool repair);

// Adds a closed segment to the index and to the playlist of its hour.
// Returns the failures to report.
std::vector<std::string> recording_add(recording_t *rec, const recorded_t &segment);

// Closes the hour being appended once it is over (now is past its end by
// slack): its playlist becomes VOD.
std::vector<std::string> recording_close_hour(recording_t *rec, gint64 now, gint64 slack);

// What a camera may keep (0: no limit).
struct retention_limits_t {
  int64_t max_files = 0;
  // µs: a segment goes once its date is older, but never while the
  // monotonic clock says it was recorded less than this ago (a system
  // clock set forward must not age what was just recorded).
  gint64 keep_for = 0;
  uint64_t keep_size = 0;
  // The newest segments never deleted: the live window and its grace.
  size_t protect = 0;
};

struct retention_camera_t {
  std::string name;
  recording_t *rec = nullptr;
  retention_limits_t limits;
};

// A deletion pass over every camera, run in bounded steps.
struct retention_pass_t {
  bool active = false;
  uint64_t space_wanted = 0; // bytes still to free for the filesystem's sake
  bool headroom = false;     // space_wanted includes what the cameras write until the next pass
  uint64_t free_before = 0;  // free bytes when the pass began
  uint64_t min_free = 0;     // what was wanted free
  // What the pass deleted for space, and for the cameras' own limits.
  uint64_t space_files = 0;
  uint64_t space_bytes = 0;
  std::set<std::string> space_cameras;
  uint64_t limit_files = 0;
  std::vector<std::string> failures;
  // Segments taken out of the index in this step, and the hours whose
  // playlists listed them: the playlists are rewritten before the files are
  // removed, so that no playlist ever lists a file that is gone. A segment
  // whose hour could not be rewritten stays, back in the index, and the
  // pass ends (the next one tries again).
  struct doomed_t {
    recording_t *rec = nullptr;
    recorded_t segment;
    std::string camera; // for space: the camera's name; empty: for its own limits
  };
  std::vector<doomed_t> doomed;
  std::set<std::pair<recording_t *, gint64>> touched;
};

// Reads the free and total bytes of the filesystem of a descriptor; the
// test seam: tests hand their own figure in.
using free_space_fn = std::function<bool(int fd, uint64_t *free_bytes, uint64_t *total_bytes)>;

// statvfs: the bytes available to an unprivileged writer.
bool filesystem_space(int fd, uint64_t *free_bytes, uint64_t *total_bytes);

// Begins a pass: measures the free space (through fd) against min_free
// bytes or min_free_percent of the filesystem (0: none).
void retention_begin(retention_pass_t *pass, const free_space_fn &space, int fd, uint64_t min_free,
                     int min_free_percent);

// Deletes at most budget files; returns true when the pass has more to do.
// Below min-free it frees what is missing plus the newest segment of each
// camera, what they write until the next pass. The hourly playlists that
// listed the files are rewritten without them before the files go. now is
// the real time, now_mono the monotonic time (µs).
bool retention_step(retention_pass_t *pass, const std::vector<retention_camera_t> &cameras, gint64 now,
                    gint64 now_mono, size_t budget);

// The one line that tells what a finished pass deleted for space; empty when
// it deleted nothing for space.
std::string retention_summary(const retention_pass_t &pass);

// Writes into out_fd the kept segments that cover [from, to] (real times, µs):
// from the segment holding from (or the first to begin after it when from
// falls in a break) to the one holding to. False with the reason in *why
// when the span is not kept.
bool recording_clip(const recording_t &rec, gint64 from, gint64 to, int out_fd, std::string *why);
