// Presentation times: 32-bit RTP timestamps unwrapped, and audio placed on
// the video's timeline by sender reports, RTP-Info or first arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "rtp/timeline.h"

namespace {

constexpr int64_t MS = 1000000;

TEST(RtpTimeline, UnwrapsTimestampsBothWays) {
  rtp_unwrap_t u;
  EXPECT_EQ(rtp_unwrap(&u, 0xFFFFFF00u), 0xFFFFFF00);
  EXPECT_EQ(rtp_unwrap(&u, 0x00000100u), 0x100000100);
  EXPECT_EQ(rtp_unwrap(&u, 0xFFFFFFF0u), 0xFFFFFFF0); // back across the wrap (a reordered frame)
  EXPECT_EQ(rtp_unwrap(&u, 0x7FFFFF00u), 0x17FFFFF00);
  EXPECT_EQ(rtp_unwrap(&u, 0xF0000000u), 0x1F0000000);
  EXPECT_EQ(rtp_unwrap(&u, 0x00000001u), 0x200000001);
  rtp_unwrap_t v;
  EXPECT_EQ(rtp_unwrap(&v, 10), 10);
  EXPECT_EQ(rtp_unwrap(&v, 0xFFFFFFFFu), -1);
  EXPECT_EQ(rtp_ticks_to_ns(90000, 90000), 1000 * MS);
  EXPECT_EQ(rtp_ticks_to_ns(int64_t{1} << 40, 90000),
            ((int64_t{1} << 40) / 90000) * 1000 * MS + ((int64_t{1} << 40) % 90000) * 1000 * MS / 90000);
  EXPECT_EQ(rtp_ticks_to_ns(-45000, 90000), -500 * MS);
  EXPECT_EQ(rtp_ntp_to_ns((uint64_t{3} << 32) | 0x80000000u), 3500 * MS);
}

// A sender whose video (90 kHz) and audio (48 kHz) clocks start at
// arbitrary values; wall is its time in ns.
struct sender_t {
  uint32_t video0 = 0xFFF00000; // wraps a few seconds in
  uint32_t audio0 = 123456789;
  uint64_t ntp0 = uint64_t{3900000000} << 32;
  uint32_t video(int64_t wall) const { return video0 + static_cast<uint32_t>(wall * 9 / 100000); }
  uint32_t audio(int64_t wall) const { return audio0 + static_cast<uint32_t>(wall * 48 / 1000000); }
  uint64_t ntp(int64_t wall) const { return ntp0 + (static_cast<uint64_t>(wall / MS) << 32) / 1000; }
};

enum info_t { ARRIVAL, RTP_INFO, SENDER_REPORTS, SENDER_REPORTS_LATER, SENDER_REPORTS_FIRST };

// How far apart (ns) the timeline puts a video frame and an audio frame
// that the sender made at the same instant, over ten seconds; the audio's
// packets take audio_delay longer to come.
int64_t worst_misalignment(info_t info, int64_t audio_delay, rtp_alignment_t *alignment) {
  sender_t s;
  rtp_timeline_t t;
  const size_t video = rtp_timeline_add(&t, 90000);
  const size_t audio = rtp_timeline_add(&t, 48000);
  if (info == RTP_INFO) {
    rtp_timeline_rtp_info(&t, video, s.video(-200 * MS));
    rtp_timeline_rtp_info(&t, audio, s.audio(-200 * MS));
  }
  if (info == SENDER_REPORTS_FIRST) {
    rtp_timeline_sender_report(&t, audio, s.ntp(-500 * MS), s.audio(-500 * MS));
    rtp_timeline_sender_report(&t, video, s.ntp(-700 * MS), s.video(-700 * MS));
  }
  int64_t worst = 0;
  const int64_t net = 30 * MS;
  for (int64_t wall = 0; wall < 10000 * MS; wall += 40 * MS) {
    int64_t v = 0;
    int64_t a = 0;
    EXPECT_TRUE(rtp_timeline_pts(&t, video, s.video(wall), wall + net, &v));
    EXPECT_TRUE(rtp_timeline_pts(&t, audio, s.audio(wall), wall + net + audio_delay, &a));
    if ((info == SENDER_REPORTS && wall == 0) || (info == SENDER_REPORTS_LATER && wall == 5000 * MS)) {
      rtp_timeline_sender_report(&t, audio, s.ntp(wall), s.audio(wall));
      rtp_timeline_sender_report(&t, video, s.ntp(wall), s.video(wall));
    }
    // Frames up to the reports were placed before them.
    if ((info == SENDER_REPORTS && wall == 0) || (info == SENDER_REPORTS_LATER && wall <= 5000 * MS))
      continue;
    worst = std::max<int64_t>(worst, std::llabs(a - v));
  }
  *alignment = t.streams[audio].alignment;
  return worst;
}

TEST(RtpTimeline, PutsAudioOnTheVideoTimelineByTheBestThatIsKnown) {
  struct case_t {
    const char *name;
    info_t info;
    int64_t audio_delay;
    int64_t within;
    rtp_alignment_t alignment;
  };
  const int64_t frame = 40 * MS;
  const case_t cases[] = {
      {"first arrival, same delay", ARRIVAL, 0, frame, RTP_ALIGN_ARRIVAL},
      {"sender reports", SENDER_REPORTS, 300 * MS, MS / 10, RTP_ALIGN_SENDER_REPORT},
      {"RTP-Info", RTP_INFO, 300 * MS, MS / 10, RTP_ALIGN_RTP_INFO},
      {"sender reports after a coarse start", SENDER_REPORTS_LATER, 300 * MS, MS / 10,
       RTP_ALIGN_SENDER_REPORT},
      {"sender reports before the first packets", SENDER_REPORTS_FIRST, 300 * MS, MS / 10,
       RTP_ALIGN_SENDER_REPORT},
  };
  for (const case_t &c : cases) {
    rtp_alignment_t alignment = RTP_ALIGN_NONE;
    EXPECT_LE(worst_misalignment(c.info, c.audio_delay, &alignment), c.within) << c.name;
    EXPECT_EQ(alignment, c.alignment) << c.name;
  }
  // Without either, a late audio path shows as that much misalignment: the
  // first-arrival rule is what the others improve on.
  rtp_alignment_t alignment = RTP_ALIGN_NONE;
  EXPECT_GT(worst_misalignment(ARRIVAL, 300 * MS, &alignment), 250 * MS);
}

TEST(RtpTimeline, StartsAtZeroAndWaitsForTheReference) {
  rtp_timeline_t t;
  const size_t video = rtp_timeline_add(&t, 90000);
  const size_t audio = rtp_timeline_add(&t, 48000);
  int64_t pts = -1;
  EXPECT_FALSE(rtp_timeline_pts(&t, audio, 1000, 0, &pts));
  ASSERT_TRUE(rtp_timeline_pts(&t, video, 4000000000u, 10 * MS, &pts));
  EXPECT_EQ(pts, 0);
  ASSERT_TRUE(rtp_timeline_pts(&t, video, 4000000000u + 3600, 50 * MS, &pts));
  EXPECT_EQ(pts, 40 * MS);
  ASSERT_TRUE(rtp_timeline_pts(&t, audio, 1000, 30 * MS, &pts));
  EXPECT_EQ(pts, 20 * MS);
  ASSERT_TRUE(rtp_timeline_pts(&t, audio, 1000 + 4800, 130 * MS, &pts));
  EXPECT_EQ(pts, 120 * MS);
}

TEST(RtpTimeline, ContinuesTheReferenceAcrossARestart) {
  rtp_timeline_t t;
  const size_t video = rtp_timeline_add(&t, 90000);
  int64_t pts = -1;
  ASSERT_TRUE(rtp_timeline_pts(&t, video, 5000, 0, &pts));
  ASSERT_TRUE(rtp_timeline_pts(&t, video, 5000 + 90000, 1000 * MS, &pts));
  EXPECT_EQ(pts, 1000 * MS);
  rtp_timeline_restart(&t, video);
  // A new source with other timestamps, 2.5 s of arrival later.
  ASSERT_TRUE(rtp_timeline_pts(&t, video, 77, 3500 * MS, &pts));
  EXPECT_EQ(pts, 3500 * MS);
  ASSERT_TRUE(rtp_timeline_pts(&t, video, 77 + 9000, 3600 * MS, &pts));
  EXPECT_EQ(pts, 3600 * MS);
}

} // namespace
