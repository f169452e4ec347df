// The low-latency playlist of one camera: the complete segments as its
// playlist file lists them, the parts of the latest few segments (kept in
// memory as the segmenter reports them), and the answer to a blocking
// reload. Touched on the main loop only.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "playlist/playlist.h"

struct live_part_t {
  double duration = 0;
  bool independent = false;
  uint64_t offset = 0;
  std::shared_ptr<GBytes> bytes;
  gint64 kept_at = 0; // real time (µs) it came
};

// A segment whose parts are known: the one in progress or a recent one.
struct live_segment_t {
  uint64_t file = 0; // its file number
  std::vector<live_part_t> parts;
  bool closed = false;
  bool first_of_session = false;
  gint64 program_date = -1;
};

struct live_camera_t {
  std::deque<live_segment_t> segments; // oldest first, at most one open (the last)
  playlist_t listed;                   // the playlist file as last read
  bool listed_stale = true;            // read it again before use
  int width = 0;                       // of the latest segment, where known
  int height = 0;
  double frame_rate = 0;
  uint64_t generation = 0; // counts every change of what the playlist shows
};

// PART-HOLD-BACK, in part targets.
constexpr double HOLD_BACK_PARTS = 3;

// Complete segments listed with their parts, and segments whose parts are
// kept (a few more, for players that read the playlist a moment ago).
constexpr size_t LIVE_LISTED_PART_SEGMENTS = 3;
constexpr size_t LIVE_PART_SEGMENTS = 6;

// Where a part's bytes went: the segment in progress grows by one part; a
// last part closes it; a segment begun anew drops one left open (its relay
// ended without closing it). Returns false for a part that fits nowhere (out
// of order: dropped).
bool live_add_part(live_camera_t *live, uint64_t file, uint32_t index, double duration, bool independent,
                   uint64_t offset, std::shared_ptr<GBytes> bytes, bool last, bool kept,
                   bool first_of_session, gint64 program_date);

// The segment in progress: listed after the complete ones (its file
// number above theirs), or null.
const live_segment_t *live_open_segment(const live_camera_t &live);

// The media sequence number of the segment in progress (or of the next
// one, when none is), i.e. the listed playlist's next number.
uint64_t live_open_sequence(const live_camera_t &live);

// The part (file number, index), or null.
const live_part_t *live_find_part(const live_camera_t &live, uint64_t file, uint32_t index);

// Whether the playlist holds what a blocking reload asks for (part < 0:
// the whole segment msn), and whether the request is too far ahead to be
// waited for (then it is answered 400).
enum class live_wait_t { READY, WAIT, TOO_FAR };
live_wait_t live_check(const live_camera_t &live, uint64_t msn, int64_t part, double part_target);

// Whether a player that loads the playlist now (without _HLS_msn) starts on
// a key frame: it starts a part hold-back (three part targets) behind the
// newest part, and decodes from the independent part at or before that. True
// when that part is independent (or nothing is known yet); a first load waits
// for it (at most a key-frame interval; while the camera is away, until the
// wait ends), so that the player starts a hold-back behind rather than up
// to a key-frame interval more.
bool live_tune_in_ready(const live_camera_t &live, double part_target);

// Whether (file, index) is the next part to come (the preload hint or the
// first of the next segment): a request for it waits.
bool live_part_expected(const live_camera_t &live, uint64_t file, uint32_t index);

// The playlist text. part_target in seconds.
std::string live_render(const live_camera_t &live, double part_target);

// "part%05d.%u.ts": a part's name beside its segment file.
std::string live_part_name(uint64_t file, uint32_t index);

// Whether name is a part name, and its numbers.
bool live_parse_part_name(const std::string &name, uint64_t *file, uint32_t *index);
