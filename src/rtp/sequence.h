// Sequence tracking of one RTP stream: a small reorder window that releases
// packets in sequence order, tells what was lost, drops duplicates and
// stragglers, and starts again where the sender did (a new SSRC, or a jump
// of the sequence numbers or timestamps), plus the reception statistics
// that a receiver report carries.
//
// A packet that arrives ahead of the next one due is held until the gap
// fills. The gap is given up as lost once more than max_held packets wait
// behind it or the oldest of them has waited max_wait_ns: the packets after
// it are released, the first of them with lost_before set. A packet behind
// the next one due (up to MAX_MISORDER behind) came too late, or twice, and
// is dropped. A sequence number further off than that, either way, is a
// jump: it is taken once the next packet follows it, and tracking starts
// again there (what was held is released first). So does a timestamp more
// than max_jump_seconds away from the previous packet's. A packet where
// tracking starts again is released with restart set: nothing before it
// continues into it.
//
// A source (SSRC) is taken only after a probation (RFC 3550, A.1):
// RTP_MIN_SEQUENTIAL packets of it in sequence, the first ones held until
// then. Another SSRC than the one tracked is taken that way too, and only
// once the tracked one has sent nothing for RTP_SOURCE_QUIET_NS: a stray or
// forged packet, or a second sender beside the camera, never moves the
// tracking. Packets of another SSRC that are not taken are counted as
// foreign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/packet.h"

// A packet on its way out of the window. It owns its bytes; packet points
// into them (moving keeps them in place, so the record is move-only).
struct rtp_arrival_t {
  std::vector<uint8_t> data;
  rtp_packet_t packet;
  int64_t arrival_ns = 0;   // monotonic time at which it came in
  uint32_t lost_before = 0; // packets given up as lost just before this one
  bool restart = false;     // tracking started again at this packet

  rtp_arrival_t() = default;
  rtp_arrival_t(rtp_arrival_t &&) = default;
  rtp_arrival_t &operator=(rtp_arrival_t &&) = default;
  rtp_arrival_t(const rtp_arrival_t &) = delete;
  rtp_arrival_t &operator=(const rtp_arrival_t &) = delete;
};

// Reception statistics of the current source (RFC 3550's, for its
// receiver reports); they start again with tracking.
struct rtp_stats_t {
  bool started = false;
  uint32_t ssrc = 0;
  uint32_t base_seq = 0;       // extended sequence number of the first packet
  uint32_t max_seq = 0;        // highest extended sequence number received
  uint64_t received = 0;       // packets taken (duplicates and stragglers not)
  uint64_t expected_prior = 0; // at the previous report
  uint64_t received_prior = 0;
  double jitter = 0; // interarrival jitter, in clock units
  int64_t last_transit = 0;
  bool have_transit = false;
};

// Counts over the tracker's life, for the camera's metrics.
struct rtp_counts_t {
  uint64_t invalid = 0;    // datagrams that were no RTP packets
  uint64_t duplicates = 0; // dropped: already released or already held
  uint64_t late = 0;       // dropped: came after the window had given them up
  uint64_t lost = 0;       // given up as lost
  uint64_t restarts = 0;   // times tracking started again after the first packet
  uint64_t foreign = 0;    // dropped: of another SSRC, not taken
};

constexpr int RTP_MAX_MISORDER = 100;
constexpr int RTP_MAX_DROPOUT = 3000;
// The window's bounds unless told otherwise: packets held behind a gap, and
// how long the oldest of them waits.
constexpr size_t RTP_MAX_HELD = 8;
constexpr int64_t RTP_MAX_WAIT_NS = int64_t{40} * 1000 * 1000;
// Packets in sequence that make a source taken (RFC 3550's MIN_SEQUENTIAL).
constexpr size_t RTP_MIN_SEQUENTIAL = 2;
// How long the source tracked must have been silent before another is
// taken in its place.
constexpr int64_t RTP_SOURCE_QUIET_NS = int64_t{500} * 1000 * 1000;

struct rtp_sequence_t {
  // Settings (rtp_sequence_init).
  uint32_t clock_rate = 90000;
  size_t max_held = RTP_MAX_HELD;
  int64_t max_wait_ns = RTP_MAX_WAIT_NS;
  uint32_t max_jump_seconds = 10;

  // State: owned by the one thread that pushes packets.
  bool started = false;
  uint32_t ssrc = 0;
  uint16_t next_seq = 0;           // the next one due
  bool have_released = false;      // a packet was released since tracking started
  uint32_t last_timestamp = 0;     // of the latest packet released
  bool restart_pending = false;    // the next packet released starts again
  std::vector<rtp_arrival_t> held; // ahead of next_seq, in sequence order
  bool probing = false;            // a packet far off waits for its successor
  rtp_arrival_t probe;
  int64_t last_arrival_ns = 0;          // latest packet of the source tracked
  std::vector<rtp_arrival_t> candidate; // another source on probation, in sequence
  rtp_stats_t stats;
  rtp_counts_t counts;
};

// Settings: the stream's clock rate (Hz), and the window's bounds.
void rtp_sequence_init(rtp_sequence_t *seq, uint32_t clock_rate, size_t max_held = RTP_MAX_HELD,
                       int64_t max_wait_ns = RTP_MAX_WAIT_NS);

// Takes a datagram that arrived at arrival_ns (monotonic) and appends to out
// the packets that it lets go, in order. False, and nothing kept, when it
// is no RTP packet.
bool rtp_sequence_push(rtp_sequence_t *seq, const uint8_t *data, size_t size, int64_t arrival_ns,
                       std::vector<rtp_arrival_t> *out);

// The same with a datagram the window takes over (no copy).
bool rtp_sequence_push(rtp_sequence_t *seq, std::vector<uint8_t> &&datagram, int64_t arrival_ns,
                       std::vector<rtp_arrival_t> *out);

// Gives up the gaps that have been open longer than the window allows at
// now_ns, appending what that lets go; for a receive loop to call when no
// packet came for a while.
void rtp_sequence_poll(rtp_sequence_t *seq, int64_t now_ns, std::vector<rtp_arrival_t> *out);

// When the earliest held packet must be let go (monotonic ns), or -1 when
// none is held.
int64_t rtp_sequence_deadline(const rtp_sequence_t *seq);

// Lets go of every held packet (at the end of the stream).
void rtp_sequence_drain(rtp_sequence_t *seq, std::vector<rtp_arrival_t> *out);
