// Cuts a multiplexer's MPEG-TS output into segment files at the camera's
// key frames, on the streaming threads, without a thread or a multiplexer
// restart of its own.
//
// Two pad probes do the work. One on the video parser's output sees every
// H.264 access unit: at a key frame that begins a new segment (the first of
// the session, or one at least a target duration after the segment's
// start) it sends a downstream force-key-unit event ahead of the frame. The
// multiplexer passes the event on right before the frame's packets and
// writes its tables (PAT, PMT) in front of them, so every segment starts
// with the tables and a key frame and can be decoded on its own. The other
// probe, on the multiplexer's output, writes the packets to the current
// segment file and starts the next file at each such event. Everything
// before the session's first key frame is dropped.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

// A finished segment file.
struct segment_report_t {
  uint64_t number = 0;      // file number: segment_name(number)
  double duration = 0;      // seconds of video
  gint64 program_date = -1; // real time (µs) of its first frame
  bool first_of_session = false;
  uint64_t bytes = 0;
};

// Called for every finished segment: on the multiplexer's streaming thread
// while the pipeline runs, on the caller's thread from segmenter_finish.
using segment_closed_fn = void (*)(const segment_report_t &report, gpointer user);

struct segmenter_t;

// A segmenter writing {dir}/segment%05d.ts from file number first_number on,
// cutting after at least target (ns) of video (less a small slack).
std::shared_ptr<segmenter_t> segmenter_new(const std::string &dir, guint64 target, uint64_t first_number,
                                           segment_closed_fn on_closed, gpointer user);

// Installs the probes on the video parser's source pad and the
// multiplexer's source pad. A file that cannot be written is posted as an
// error message of the multiplexer (domain GST_RESOURCE_ERROR), and nothing
// more is written.
void segmenter_attach(const std::shared_ptr<segmenter_t> &segmenter, GstElement *video_parser,
                      GstElement *mux);

// Once the pipeline's streaming has stopped: closes the segment in progress
// and reports it if it holds a key frame, or removes its file. Returns the
// number for the next segment file.
uint64_t segmenter_finish(const std::shared_ptr<segmenter_t> &segmenter);
