// Writes a camera's stream into MPEG-TS segment files, cut at the camera's
// key frames, right on the receive thread that hands the media over: no
// multiplexer thread, no buffer per transport packet.
//
// The camera's receiver pushes every access unit, which goes to the
// transport stream writer (tsmux.h) at once. At a key frame that begins a new segment (the
// session's first, or one at least a target duration after the segment's
// start; half a target duration for the first segment of the session and
// of every run after a hole, so that the camera is listed sooner) the
// segment in progress is closed and reported and the next file starts with
// the program's tables, so every segment can be decoded on its own.
// Everything before the session's first key frame is dropped.
//
// A hole in the media (more than two target durations between two frames'
// arrivals, a jump of their timestamps by as much, or timestamps that start
// again: more than 2 s before the latest decoding time) ends the segment at
// the last frame before it; the media after it is dropped up to the next key
// frame, which begins a new segment marked as following none seamlessly. So
// does a key frame that is long overdue (the segment has grown past twice the
// longest key-frame interval seen), so that a camera that stops sending key
// frames does not grow one file without bound. A key frame whose parameters
// bring a new picture size begins a new segment at once, marked the same
// way, so that players set their decoders up anew. A segment's duration is the
// media it holds: from its key frame to the end of its last frame.
//
// A segment is dated by the real time at which its run's first key frame
// arrived, plus its media time since. When the system clock has jumped by
// more than a second against the monotonic clock (NTP setting a clock that
// started wrong), the next segment is dated anew from its own arrival and
// marked as following the previous one not seamlessly.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A finished segment file.
struct segment_report_t {
  uint64_t number = 0;      // file number: segment_name(number)
  double duration = 0;      // seconds of video
  gint64 program_date = -1; // real time (µs) at which its first frame arrived
  // The session's first, the first after a hole, or the first dated anew
  // after the system clock jumped: it follows the previous one not seamlessly.
  bool first_of_session = false;
  uint64_t bytes = 0;
};

// Called for every finished segment: on the thread of the push that ended
// it, or on the caller's thread from segmenter_finish.
using segment_closed_fn = void (*)(const segment_report_t &report, gpointer user);

// A part of a segment: its frames from one frame boundary to the next, at
// most a part target long (the last part of a segment ends where the
// segment does), after the program's tables. A segment's parts, in order,
// hold exactly its file's bytes.
struct segment_part_t {
  std::string camera;            // the camera directory's name (below basedir)
  uint64_t segment = 0;          // file number of the segment it belongs to
  uint32_t index = 0;            // 0: the part that begins the segment
  uint64_t offset = 0;           // of its first byte in the segment file
  double duration = 0;           // seconds of video
  bool independent = false;      // begins with a key frame
  bool last = false;             // the segment's last part: its file is complete
  bool kept = true;              // with last: false when the segment file was removed
  bool first_of_session = false; // of the segment, as in segment_report_t
  gint64 program_date = -1;      // of the segment, as in segment_report_t
  int width = 0;                 // of the video, with index 0 (0: not known)
  int height = 0;
  double frame_rate = 0;
  std::vector<uint8_t> bytes;
};

// Called, where set, for every part as soon as it is complete, on the
// thread of the push that completed it (or the caller's of segmenter_finish),
// with the user data of the segmenter: it must return quickly. Set once,
// before any segmenter exists, with the part target (ns, more than 0).
using segment_part_fn = void (*)(segment_part_t &&part, gpointer user);
extern segment_part_fn segmenter_part_ready;
extern guint64 segmenter_part_target;

struct segmenter_t;

// A segmenter writing segment%05d.ts files into the directory dirfd (named
// dir in messages; the segmenter keeps a duplicate of the descriptor) from
// file number first_number on, cutting after at least target (ns) of video
// (less a small slack; half of that for the first segment of a run). The
// files are created anew, never through a link.
std::shared_ptr<segmenter_t> segmenter_new(int dirfd, const std::string &dir, guint64 target,
                                           uint64_t first_number, segment_closed_fn on_closed, gpointer user);

// The camera's receiver hands over access units itself, on its one thread.
// segmenter_take_direct says whether audio comes too (before the first
// frame). A file that cannot be written makes a push return false, and
// nothing more is written; segmenter_failure then tells the errno and file.

// An H.264 access unit in byte-stream form (with the parameter sets before
// every key frame). Times in ns: pts; dts where the receiver knows it, else
// NONE (the decoding times written always come from the frame order,
// dts.h); duration where known, else NONE. arrived: real time (µs) at which
// its first packet came, or -1 for now.
struct segmenter_video_t {
  const uint8_t *data = nullptr;
  size_t size = 0;
  guint64 pts = GST_CLOCK_TIME_NONE;
  guint64 dts = GST_CLOCK_TIME_NONE;
  guint64 duration = GST_CLOCK_TIME_NONE;
  bool key = false;
  gint64 arrived = -1;
};

void segmenter_take_direct(const std::shared_ptr<segmenter_t> &segmenter, bool audio);

// Writes a video access unit; false once a file cannot be written.
bool segmenter_push_video(const std::shared_ptr<segmenter_t> &segmenter, const segmenter_video_t &unit);

// Writes an ADTS frame shown at pts (ns); false once a file cannot be written.
bool segmenter_push_audio(const std::shared_ptr<segmenter_t> &segmenter, const uint8_t *data, size_t size,
                          guint64 pts);

// The stream starts again (a new source, or timestamps that jumped): the
// segment in progress ends at its last frame, and the next key frame begins
// a segment marked as following none seamlessly. False once a file cannot
// be written.
bool segmenter_break(const std::shared_ptr<segmenter_t> &segmenter);

// Whether writing stopped; then *code is the errno and *path the file.
bool segmenter_failure(const std::shared_ptr<segmenter_t> &segmenter, int *code, std::string *path);

// Monotonic time (µs) at which the latest key frame reached the segmenter,
// or at which it was made before the first; any thread may ask.
gint64 segmenter_key_frame_time(const std::shared_ptr<segmenter_t> &segmenter);

// Once the pushes have stopped: closes the segment in progress
// and reports it if it holds a key frame, or removes its file. Returns the
// number for the next segment file.
uint64_t segmenter_finish(const std::shared_ptr<segmenter_t> &segmenter);
