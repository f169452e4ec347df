// Presentation times for the streams of one session, on one timeline.
//
// Each stream's 32-bit RTP timestamps are unwrapped to 64 bits and counted
// in its clock rate from an anchor: its first packet (again after a
// restart). The first stream added is the reference (the video): its first
// packet is at 0 and it runs on its own timestamps only, so its times never
// jump. After a restart of its tracking it continues from its latest time
// plus the arrival time that has passed.
//
// Every other stream is placed against the reference by the best that is
// known, in this order:
//   1. RTCP sender reports of both streams (current sources): the instants
//      of their NTP clock line the two up; every new report places the
//      stream again, so it follows the sender's clock (a step of a few
//      milliseconds where the earlier placement was coarser).
//   2. RTP-Info of PLAY for both: the rtptime of each stream is the same
//      instant, the start of play.
//   3. First arrival: its first packet is taken to be as late, against the
//      reference's first packet, as it arrived.
// A stream gets no time until the reference has had its first packet. Its
// times may lie below 0 (media made before the reference's first frame),
// and step when a better placement comes: the caller drops what it cannot
// use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct rtp_unwrap_t {
  bool started = false;
  int64_t last = 0; // latest extended timestamp
};

// The extended timestamp of ts: the one nearest the latest (the first is
// ts itself).
int64_t rtp_unwrap(rtp_unwrap_t *unwrap, uint32_t ts);

// Ticks of a clock of rate Hz in ns, without overflow for any 64-bit span.
int64_t rtp_ticks_to_ns(int64_t ticks, uint32_t rate);

// An NTP timestamp (32.32) in ns since its epoch.
int64_t rtp_ntp_to_ns(uint64_t ntp);

enum rtp_alignment_t { RTP_ALIGN_NONE, RTP_ALIGN_ARRIVAL, RTP_ALIGN_RTP_INFO, RTP_ALIGN_SENDER_REPORT };

struct rtp_stream_clock_t {
  uint32_t rate = 90000;
  rtp_unwrap_t unwrap;
  bool started = false;
  bool restarted = false; // has been restarted since its last packet
  int64_t anchor_ts = 0;  // extended timestamp at the anchor
  int64_t anchor_pts = 0; // its time (ns)
  int64_t anchor_arrival = 0;
  int64_t last_pts = 0;
  int64_t last_arrival = 0;
  rtp_alignment_t alignment = RTP_ALIGN_NONE;
  bool have_rtp_info = false;
  uint32_t rtp_info = 0;
  bool have_sr = false;
  uint64_t sr_ntp = 0;
  uint32_t sr_rtp = 0;
};

// One per session, owned by the thread that receives its packets.
struct rtp_timeline_t {
  std::vector<rtp_stream_clock_t> streams; // [0] is the reference
};

// Adds a stream of the given clock rate; returns its index.
size_t rtp_timeline_add(rtp_timeline_t *timeline, uint32_t rate);

// The rtptime that PLAY's RTP-Info gave for the stream.
void rtp_timeline_rtp_info(rtp_timeline_t *timeline, size_t stream, uint32_t rtptime);

// A sender report on the stream's current source (the caller matches its
// SSRC); one that comes before the stream's first packet counts from then.
void rtp_timeline_sender_report(rtp_timeline_t *timeline, size_t stream, uint64_t ntp,
                                uint32_t rtp_timestamp);

// The stream's tracking started again (new source, jump): what was known of
// its timestamps no longer holds.
void rtp_timeline_restart(rtp_timeline_t *timeline, size_t stream);

// The time (ns) of a frame of the stream with RTP timestamp ts, whose
// packet arrived at arrival_ns (monotonic). False, for a stream other than
// the reference, while the reference has had no packet.
bool rtp_timeline_pts(rtp_timeline_t *timeline, size_t stream, uint32_t ts, int64_t arrival_ns,
                      int64_t *pts_ns);
