// Writes a camera's stream into MPEG-TS segment files, cut at the camera's
// key frames, right on the streaming threads: no multiplexer thread, no
// buffer per transport packet, no element of its own.
//
// A pad probe on the video parser's output and one on the audio parser's
// output hand every access unit to the transport stream writer (tsmux.h)
// and drop it there. At a key frame that begins a new segment (the
// session's first, or one at least a target duration after the segment's
// start) the segment in progress is closed and reported and the next file
// starts with the program's tables, so every segment can be decoded on its
// own. Everything before the session's first key frame is dropped.
//
// A hole in the media (more than two target durations between two frames'
// arrivals, a jump of their timestamps by as much, or timestamps that start
// again: more than 2 s before the latest decoding time) ends the segment at
// the last frame before it; the media after it is dropped up to the next key
// frame, which begins a new segment marked as following none seamlessly. So
// does a key frame that is long overdue (the segment has grown past twice the
// longest key-frame interval seen), so that a camera that stops sending key
// frames does not grow one file without bound. A segment's duration is the
// media it holds: from its key frame to the end of its last frame.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

// A finished segment file.
struct segment_report_t {
  uint64_t number = 0;           // file number: segment_name(number)
  double duration = 0;           // seconds of video
  gint64 program_date = -1;      // real time (µs) at which its first frame arrived
  bool first_of_session = false; // the session's first, or the first after a hole
  uint64_t bytes = 0;
};

// Called for every finished segment: on a streaming thread while the
// pipeline runs, on the caller's thread from segmenter_finish.
using segment_closed_fn = void (*)(const segment_report_t &report, gpointer user);

struct segmenter_t;

// A segmenter writing segment%05d.ts files into the directory dirfd (named
// dir in messages; the segmenter keeps a duplicate of the descriptor) from
// file number first_number on, cutting after at least target (ns) of video
// (less a small slack). The files are created anew, never through a link.
std::shared_ptr<segmenter_t> segmenter_new(int dirfd, const std::string &dir, guint64 target,
                                           uint64_t first_number, segment_closed_fn on_closed, gpointer user);

// Installs the probes on the source pads of the video parser (H.264 access
// units in byte-stream form) and of the audio parser (ADTS frames), which
// may be null. A file that cannot be written is posted as an error message
// of the parser (domain GST_RESOURCE_ERROR, "cannot write PATH: REASON"),
// which carries the errno and the path as values (segment_write_failure),
// and nothing more is written.
void segmenter_attach(const std::shared_ptr<segmenter_t> &segmenter, GstElement *video_parser,
                      GstElement *audio_parser);

// Whether message is a segmenter's error for a file it could not write;
// then *code is the errno and *path the file.
bool segment_write_failure(GstMessage *message, int *code, std::string *path);

// Monotonic time (µs) at which the latest key frame reached the segmenter,
// or at which it was made before the first; any thread may ask.
gint64 segmenter_key_frame_time(const std::shared_ptr<segmenter_t> &segmenter);

// Once the pipeline's streaming has stopped: closes the segment in progress
// and reports it if it holds a key frame, or removes its file. Returns the
// number for the next segment file.
uint64_t segmenter_finish(const std::shared_ptr<segmenter_t> &segmenter);
