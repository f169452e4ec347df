// Decoding timestamps for an H.264 stream that comes with presentation
// timestamps only.
//
// Cameras send frames in decoding order, and RTP carries only when each is
// shown: with B-frames the presentation time goes back and forth from frame
// to frame. A transport stream needs a decoding time that increases frame by
// frame and never comes after the presentation time.
//
// With a reorder depth of d (no frame is shown more than d frames after a
// later-decoded one), the n-th frame in decoding order can be decoded at the
// (n-d)-th presentation time in display order: every frame shown before that
// has arrived by then. So the clock keeps the presentation times of the last
// d frames and gives each new frame the smallest of them, the one that
// leaves the window. That makes the decoding times the presentation times
// themselves, one step apart in display order, and never later than the
// frame's own. The first d frames of a session, which have no such time yet,
// are spaced a frame duration apart before the first presentation time
// (closer where that would reach more than DTS_EARLIEST_NS below zero).
//
// The depth comes from the sequence parameter set (max_num_reorder_frames of
// its VUI), and is 0 for streams that cannot reorder (Baseline profile,
// picture order type 2). Where the stream does not say, it starts at 0 and
// grows to the number of recent frames that a new frame is shown before.
// The frames decoded at that change can only get decoding times just after
// the last one given out, after their presentation times; from the next
// frame shown after them on, the times are right again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct dts_clock_t {
  int depth = 0;                // reorder depth in use
  bool stated = false;          // the stream's parameters state a depth
  std::vector<int64_t> pending; // presentation times waiting, a min-heap
  std::vector<int64_t> recent;  // presentation times of the latest frames, oldest first
  bool started = false;
  int64_t last = 0;       // latest decoding time given out (ns)
  uint64_t frame_ns = 0;  // frame duration from the stream's timing, 0 if unknown
  uint64_t reordered = 0; // times a frame came deeper out of order than the depth allowed
};

// How far below zero a decoding time may go (ns): the stream's first
// frames are decoded before the first one is shown.
constexpr int64_t DTS_EARLIEST_NS = int64_t{800} * 1000 * 1000;

// The largest reorder depth H.264 allows (its largest decoded picture buffer).
constexpr int DTS_MAX_DEPTH = 16;

// The decoding time (ns, possibly below zero but not below
// -DTS_EARLIEST_NS) of the next frame in decoding order, shown at pts_ns. frame in byte-stream form: a key
// frame's sequence parameter set tells the reorder depth. duration_ns is the frame's duration where known,
// else 0.
int64_t dts_next(dts_clock_t *clock, uint64_t pts_ns, uint64_t duration_ns, const uint8_t *frame,
                 size_t size);

// Whether a frame shown at pts_ns starts a new timeline: it would be shown
// before the latest decoding time given out, and no reordering explains it
// (it is seconds before; or shown before more of the recent frames than the
// stated depth allows; or, no depth stated, before every recent frame).
// Its time went back: the receiver started its timestamps again, or the
// camera did. It is never written with a decoding time made up after its
// presentation time: dts_next starts the clock again at such a frame.
bool dts_jumps_back(const dts_clock_t *clock, uint64_t pts_ns);

// What a sequence parameter set (NAL unit without its start code, emulation
// prevention bytes still in) says about frame order: the reorder depth, or
// -1 where it does not say, and the frame duration of its timing info (ns,
// 0 if none). False when it cannot be read.
bool h264_sps_reorder(const uint8_t *nal, size_t size, int *depth, uint64_t *frame_ns);

// What a sequence parameter set says: the picture's size once cropped (0
// where it is out of bounds), the reorder depth and frame duration as
// above.
struct h264_sps_t {
  int width = 0;
  int height = 0;
  int depth = -1;
  uint64_t frame_ns = 0;
};
bool h264_sps_read(const uint8_t *nal, size_t size, h264_sps_t *sps);

// The sequence parameter set ahead of the first slice of an access unit
// (byte stream), read; false when there is none or it cannot be read.
bool h264_unit_sps(const uint8_t *frame, size_t size, h264_sps_t *sps);
