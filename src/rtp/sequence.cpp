/*
 * Turns datagrams in arrival order into packets in sequence order, following one source at a time.
 * A push parses the datagram and hands it to track when its SSRC is the one followed, otherwise to
 * probation, which may end in start. Packets reach the output only through release, which also
 * moves next_seq on, so callers measure the gap before calling it. Statistics are updated when a
 * packet is accepted, not when it is released, so held packets already count in reports. Time
 * comes only from the caller: without arrivals, a gap expires only through a poll.
 */
#include "rtp/sequence.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// Leaves received at 0; start passes the same packet to stats_update next, which counts it.
void stats_start(rtp_stats_t *stats, uint32_t ssrc, uint16_t sequence) {
  *stats = rtp_stats_t{};
  stats->started = true;
  stats->ssrc = ssrc;
  stats->base_seq = sequence;
  stats->max_seq = sequence;
}

// Counts a packet taken into the window (RFC 3550, A.1 and A.8).
void stats_update(rtp_sequence_t *seq, const rtp_arrival_t &a) {
  rtp_stats_t &s = seq->stats;
  // The low 16 bits of max_seq are a sequence number, the upper ones count wraps: 65535 followed
  // by 0 is 1 ahead and gives 65536. A packet that fills a gap is behind and leaves max_seq alone.
  const int ahead = rtp_seq_delta(static_cast<uint16_t>(s.max_seq), a.packet.sequence);
  if (ahead > 0)
    s.max_seq += static_cast<uint32_t>(ahead);
  s.received++;
  // Arrival in the stream's clock units; only differences of transit times
  // count, so both wrap modulo 2^32.
  const auto arrival =
      static_cast<uint32_t>(static_cast<uint64_t>(a.arrival_ns / 1000) * seq->clock_rate / 1000000);
  const auto transit = static_cast<int64_t>(static_cast<uint32_t>(arrival - a.packet.timestamp));
  if (s.have_transit) {
    // The signed 32-bit difference stays small across a wrap. The average moves 1/16 of the way:
    // from 0, a change of 160 units gives 10.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - s.last_transit));
    s.jitter += (std::abs(static_cast<double>(d)) - s.jitter) / 16.0;
  }
  s.last_transit = transit;
  s.have_transit = true;
}

void release(rtp_sequence_t *seq, rtp_arrival_t &&a, uint32_t lost, std::vector<rtp_arrival_t> *out) {
  a.lost_before = lost;
  seq->counts.lost += lost;
  if (seq->restart_pending) {
    a.restart = true;
    seq->restart_pending = false;
  } else if (seq->have_released) {
    // Signed, so a timestamp wrap is a small step forward. At 90000 Hz and 10 s the limit is
    // 900000 units either way. Unlike start, this only flags the packet: sequence tracking and
    // statistics run on.
    const int64_t step = static_cast<int32_t>(a.packet.timestamp - seq->last_timestamp);
    if (std::llabs(step) > int64_t{seq->max_jump_seconds} * seq->clock_rate) {
      a.restart = true;
      seq->counts.restarts++;
    }
  }
  seq->have_released = true;
  seq->last_timestamp = a.packet.timestamp;
  seq->next_seq = static_cast<uint16_t>(a.packet.sequence + 1);
  out->push_back(std::move(a));
}

// Needs a non-empty window. It scans because held is sorted by sequence, and the front may have
// arrived last.
int64_t oldest_arrival(const rtp_sequence_t *seq) {
  int64_t oldest = seq->held.front().arrival_ns;
  for (const rtp_arrival_t &h : seq->held)
    oldest = std::min(oldest, h.arrival_ns);
  return oldest;
}

// Releases what follows in order, and gives up the gap in front of the held
// packets while the window is too full or has waited too long.
void release_ready(rtp_sequence_t *seq, int64_t now_ns, std::vector<rtp_arrival_t> *out) {
  while (!seq->held.empty()) {
    uint32_t lost = 0;
    const int gap = rtp_seq_delta(seq->next_seq, seq->held.front().packet.sequence);
    if (gap > 0) {
      // With 10 due and 12, 13 held, this waits for 10 and 11. Once given up, 12 goes out with 2
      // lost, and 13 follows with no gap.
      if (seq->held.size() <= seq->max_held && now_ns - oldest_arrival(seq) < seq->max_wait_ns)
        return;
      lost = static_cast<uint32_t>(gap);
    }
    rtp_arrival_t a = std::move(seq->held.front());
    seq->held.erase(seq->held.begin());
    release(seq, std::move(a), lost, out);
  }
}

void drain(rtp_sequence_t *seq, std::vector<rtp_arrival_t> *out) {
  // Each release moves next_seq, so gaps between held packets count too: with 10 due, 12 and 15
  // report 2 lost each.
  for (rtp_arrival_t &a : seq->held) {
    const int gap = rtp_seq_delta(seq->next_seq, a.packet.sequence);
    release(seq, std::move(a), gap > 0 ? static_cast<uint32_t>(gap) : 0, out);
  }
  seq->held.clear();
}

// Tracking starts (again, when again) at a.
void start(rtp_sequence_t *seq, rtp_arrival_t &&a, bool again, std::vector<rtp_arrival_t> *out) {
  // Held packets go first, while next_seq still belongs to the old run. Clearing have_released
  // afterwards keeps the new timestamps from being compared with the old ones.
  drain(seq, out);
  seq->started = true;
  seq->probing = false;
  seq->ssrc = a.packet.ssrc;
  seq->next_seq = a.packet.sequence;
  seq->have_released = false;
  if (again) {
    seq->restart_pending = true;
    seq->counts.restarts++;
  }
  stats_start(&seq->stats, a.packet.ssrc, a.packet.sequence);
  stats_update(seq, a);
  release(seq, std::move(a), 0, out);
}

// A packet of the source tracked.
void track(rtp_sequence_t *seq, rtp_arrival_t &&a, std::vector<rtp_arrival_t> *out) {
  const int64_t arrival_ns = a.arrival_ns;
  seq->last_arrival_ns = arrival_ns;
  const int ahead = rtp_seq_delta(seq->next_seq, a.packet.sequence);
  if (ahead >= 0 && ahead < RTP_MAX_DROPOUT) {
    seq->probing = false;
    if (ahead == 0 && seq->held.empty()) {
      stats_update(seq, a);
      release(seq, std::move(a), 0, out);
      return;
    }
    // Finds the first held packet at or past this one. An equal number is a duplicate; otherwise
    // it is the place that keeps held sorted: 13 goes between 12 and 15.
    auto at = std::find_if(seq->held.begin(), seq->held.end(), [&](const rtp_arrival_t &h) {
      return rtp_seq_delta(a.packet.sequence, h.packet.sequence) >= 0;
    });
    if (at != seq->held.end() && at->packet.sequence == a.packet.sequence) {
      seq->counts.duplicates++;
      return;
    }
    stats_update(seq, a);
    seq->held.insert(at, std::move(a));
    release_ready(seq, arrival_ns, out);
    return;
  }
  if (ahead < 0 && ahead >= -RTP_MAX_MISORDER) {
    seq->counts.late++;
    return;
  }
  // Far off: a jump once the next packet confirms it.
  if (seq->probing && a.packet.sequence == static_cast<uint16_t>(seq->probe.packet.sequence + 1)) {
    // With 100 due, 20000 is only kept as the probe; 20001 right after it restarts tracking at
    // 20000, and both go out.
    start(seq, std::move(seq->probe), true, out);
    stats_update(seq, a);
    release(seq, std::move(a), 0, out);
    return;
  }
  seq->probe = std::move(a);
  seq->probing = true;
}

// A packet of a source not (yet) tracked: it waits with the others of its
// source that came in sequence, and they are taken once there are enough of
// them and the source tracked, if any, has gone quiet.
void probation(rtp_sequence_t *seq, rtp_arrival_t &&a, std::vector<rtp_arrival_t> *out) {
  std::vector<rtp_arrival_t> &waiting = seq->candidate;
  if (!waiting.empty()) {
    const rtp_packet_t &last = waiting.back().packet;
    const int step = rtp_seq_delta(last.sequence, a.packet.sequence);
    if (last.ssrc == a.packet.ssrc && step <= 0 && step >= -RTP_MAX_MISORDER) {
      seq->counts.late++; // one the network swapped with its successor
      return;
    }
    // Small gaps are allowed: with max_held at 8, steps of 1 to 9 continue the run. Anything else
    // drops the run, and this packet begins a new one.
    if (last.ssrc != a.packet.ssrc || step <= 0 || step > static_cast<int>(seq->max_held) + 1) {
      seq->counts.foreign += waiting.size();
      waiting.clear();
    }
  }
  waiting.push_back(std::move(a));
  // Bounds the memory used while the tracked source keeps sending; the oldest candidate goes
  // first.
  if (waiting.size() > std::max(seq->max_held, RTP_MIN_SEQUENTIAL)) {
    seq->counts.foreign++;
    waiting.erase(waiting.begin());
  }
  if (waiting.size() < RTP_MIN_SEQUENTIAL)
    return;
  if (seq->started && waiting.back().arrival_ns - seq->last_arrival_ns < RTP_SOURCE_QUIET_NS)
    return;
  std::vector<rtp_arrival_t> taken;
  taken.swap(waiting);
  const bool again = seq->started;
  seq->last_arrival_ns = taken.front().arrival_ns;
  start(seq, std::move(taken.front()), again, out);
  // The rest go through the window, as there may be gaps among them: of 5 and 7, 5 is released and
  // 7 held for 6.
  for (size_t i = 1; i < taken.size(); i++)
    track(seq, std::move(taken[i]), out);
}

} // namespace

void rtp_sequence_init(rtp_sequence_t *seq, uint32_t clock_rate, size_t max_held, int64_t max_wait_ns) {
  *seq = rtp_sequence_t{};
  // A rate of 0 falls back to 90000. The reset above also clears the lifetime counts.
  seq->clock_rate = clock_rate > 0 ? clock_rate : 90000;
  seq->max_held = max_held;
  seq->max_wait_ns = max_wait_ns;
}

bool rtp_sequence_push(rtp_sequence_t *seq, const uint8_t *data, size_t size, int64_t arrival_ns,
                       std::vector<rtp_arrival_t> *out) {
  return rtp_sequence_push(seq, std::vector<uint8_t>(data, data + size), arrival_ns, out);
}

bool rtp_sequence_push(rtp_sequence_t *seq, std::vector<uint8_t> &&datagram, int64_t arrival_ns,
                       std::vector<rtp_arrival_t> *out) {
  rtp_arrival_t a;
  // Moved in before parsing, since the packet's payload pointer must refer to the buffer that the
  // record keeps.
  a.data = std::move(datagram);
  if (!rtp_parse(a.data.data(), a.data.size(), &a.packet)) {
    seq->counts.invalid++;
    return false;
  }
  a.arrival_ns = arrival_ns;
  if (!seq->started || a.packet.ssrc != seq->ssrc)
    probation(seq, std::move(a), out);
  else
    track(seq, std::move(a), out);
  return true;
}

void rtp_sequence_poll(rtp_sequence_t *seq, int64_t now_ns, std::vector<rtp_arrival_t> *out) {
  release_ready(seq, now_ns, out);
}

int64_t rtp_sequence_deadline(const rtp_sequence_t *seq) {
  if (seq->held.empty())
    return -1;
  // A poll at exactly this time already gives up the gap, as release_ready waits only while the
  // age is below max_wait_ns.
  return oldest_arrival(seq) + seq->max_wait_ns;
}

void rtp_sequence_drain(rtp_sequence_t *seq, std::vector<rtp_arrival_t> *out) {
  drain(seq, out);
}
