// The timestamps of a transport stream file, read and moved in place, so
// that segments of different sessions joined into one clip keep their
// timestamps increasing: each session's segments are moved by one offset.
//
// Times are in 90 kHz ticks, 33 bits wide, as MPEG-TS carries them. Only
// whole 188-byte packets beginning with the sync byte are looked at; a
// packet, adaptation field or PES header that does not hold what it says
// is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>

// Ticks in a second, and the span of a 33-bit timestamp.
constexpr int64_t TS_TICKS_PER_SECOND = 90000;
constexpr int64_t TS_TIME_SPAN = int64_t{1} << 33;

// The presentation time of the first video PES (stream id 0xE0..0xEF) of
// data that carries one, or -1.
int64_t ts_first_video_pts(const uint8_t *data, size_t size);

// Adds offset ticks (modulo 2^33; negative moves back) to every PTS and DTS
// of every PES header, and to the base of every PCR. Returns how many
// timestamps were moved.
size_t ts_shift_times(uint8_t *data, size_t size, int64_t offset);

// a - b for timestamps that may have wrapped: in [-2^32, 2^32).
int64_t ts_time_diff(int64_t a, int64_t b);
