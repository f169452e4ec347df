/*
 * Turns raw RTP timestamps into presentation times in ns. rtp_timeline_pts anchors a stream at its
 * first packet, then adds the time counted from that anchor. What RTP-Info and sender reports say
 * is stored per stream, and place uses it to set the anchor's time against streams[0]. That
 * happens when a stream starts, and again for the started ones when a report comes or the
 * reference resumes after a restart.
 */
#include "rtp/timeline.h"

namespace {

constexpr int64_t NS = int64_t{1000} * 1000 * 1000;

// The extended timestamp of a raw one near the stream's latest.
int64_t extend(const rtp_stream_clock_t &c, uint32_t ts) {
  // The 32-bit difference read as signed gives the shorter way round: with last at 0xFFFFFFF0, ts
  // 0x10 is 32 ticks on, not almost 2^32 back. Unlike rtp_unwrap, this leaves last alone.
  return c.unwrap.last + static_cast<int32_t>(ts - static_cast<uint32_t>(c.unwrap.last));
}

// The stream's anchor time, placed against the reference by the best
// alignment both have.
void place(rtp_timeline_t *timeline, rtp_stream_clock_t *c) {
  const rtp_stream_clock_t &ref = timeline->streams[0];
  if (c->have_sr && ref.have_sr) {
    // The sender's clock at the anchor: the report's instant plus the time from the report to the
    // anchor.
    const int64_t at =
        rtp_ntp_to_ns(c->sr_ntp) + rtp_ticks_to_ns(c->anchor_ts - extend(*c, c->sr_rtp), c->rate);
    const int64_t ref_at =
        rtp_ntp_to_ns(ref.sr_ntp) + rtp_ticks_to_ns(ref.anchor_ts - extend(ref, ref.sr_rtp), ref.rate);
    c->anchor_pts = ref.anchor_pts + (at - ref_at);
    c->alignment = RTP_ALIGN_SENDER_REPORT;
  } else if (c->have_rtp_info && ref.have_rtp_info) {
    const int64_t at = rtp_ticks_to_ns(c->anchor_ts - extend(*c, c->rtp_info), c->rate);
    const int64_t ref_at = rtp_ticks_to_ns(ref.anchor_ts - extend(ref, ref.rtp_info), ref.rate);
    c->anchor_pts = ref.anchor_pts + (at - ref_at);
    c->alignment = RTP_ALIGN_RTP_INFO;
  } else if (c->alignment == RTP_ALIGN_NONE) {
    // Arrival serves for a first placement alone, so it does not overwrite a better one.
    c->anchor_pts = ref.anchor_pts + (c->anchor_arrival - ref.anchor_arrival);
    c->alignment = RTP_ALIGN_ARRIVAL;
  }
}

void place_all(rtp_timeline_t *timeline) {
  if (timeline->streams.empty() || !timeline->streams[0].started)
    return;
  for (size_t i = 1; i < timeline->streams.size(); i++)
    if (timeline->streams[i].started)
      place(timeline, &timeline->streams[i]);
}

} // namespace

int64_t rtp_unwrap(rtp_unwrap_t *unwrap, uint32_t ts) {
  if (!unwrap->started) {
    unwrap->started = true;
    unwrap->last = ts;
  } else {
    unwrap->last += static_cast<int32_t>(ts - static_cast<uint32_t>(unwrap->last));
  }
  return unwrap->last;
}

int64_t rtp_ticks_to_ns(int64_t ticks, uint32_t rate) {
  if (rate == 0)
    return 0;
  const int64_t whole = ticks / rate;
  const int64_t part = ticks % rate;
  // Whole seconds and the rest are scaled apart: part is below rate, so part * NS fits 64 bits.
  // 135000 ticks at 90000 Hz give 1 s and 45000 * NS / 90000, half a second.
  return whole * NS + part * NS / rate;
}

int64_t rtp_ntp_to_ns(uint64_t ntp) {
  return static_cast<int64_t>(ntp >> 32) * NS + static_cast<int64_t>(((ntp & 0xFFFFFFFFU) * NS) >> 32);
}

size_t rtp_timeline_add(rtp_timeline_t *timeline, uint32_t rate) {
  rtp_stream_clock_t c;
  c.rate = rate > 0 ? rate : 90000;
  timeline->streams.push_back(c);
  return timeline->streams.size() - 1;
}

void rtp_timeline_rtp_info(rtp_timeline_t *timeline, size_t stream, uint32_t rtptime) {
  if (stream >= timeline->streams.size())
    return;
  rtp_stream_clock_t &c = timeline->streams[stream];
  c.have_rtp_info = true;
  c.rtp_info = rtptime;
  if (!c.unwrap.started)
    rtp_unwrap(&c.unwrap, rtptime);
}

void rtp_timeline_sender_report(rtp_timeline_t *timeline, size_t stream, uint64_t ntp,
                                uint32_t rtp_timestamp) {
  if (stream >= timeline->streams.size())
    return;
  rtp_stream_clock_t &c = timeline->streams[stream];
  c.have_sr = true;
  c.sr_ntp = ntp;
  c.sr_rtp = rtp_timestamp;
  place_all(timeline);
}

void rtp_timeline_restart(rtp_timeline_t *timeline, size_t stream) {
  if (stream >= timeline->streams.size())
    return;
  rtp_stream_clock_t &c = timeline->streams[stream];
  // last_pts and last_arrival are kept, as the reference resumes from them.
  c.restarted = c.started || c.restarted;
  c.started = false;
  c.unwrap = rtp_unwrap_t{};
  c.have_rtp_info = false;
  c.have_sr = false;
  c.alignment = RTP_ALIGN_NONE;
}

bool rtp_timeline_pts(rtp_timeline_t *timeline, size_t stream, uint32_t ts, int64_t arrival_ns,
                      int64_t *pts_ns) {
  if (stream >= timeline->streams.size())
    return false;
  rtp_stream_clock_t &c = timeline->streams[stream];
  if (!c.started) {
    if (stream != 0 && !timeline->streams[0].started)
      return false;
    c.anchor_ts = rtp_unwrap(&c.unwrap, ts);
    c.anchor_arrival = arrival_ns;
    c.started = true;
    if (stream == 0) {
      // With last_pts at 5 s and 200 ms between the arrivals, the new anchor is at 5.2 s.
      c.anchor_pts = c.restarted ? c.last_pts + (arrival_ns - c.last_arrival) : 0;
      if (c.restarted)
        place_all(timeline); // the others were placed against its old anchor
    } else {
      place(timeline, &c);
    }
    c.restarted = false;
  }
  // For a first packet this unwraps ts a second time, which adds 0.
  const int64_t ext = rtp_unwrap(&c.unwrap, ts);
  c.last_pts = c.anchor_pts + rtp_ticks_to_ns(ext - c.anchor_ts, c.rate);
  c.last_arrival = arrival_ns;
  *pts_ns = c.last_pts;
  return true;
}
