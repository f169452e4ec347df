// What probe and relay share about reaching a camera: when to try again
// after a failure, and which locations can be asked.
#pragma once

#include <string>

// What to do after a failed attempt to reach a camera.
enum class probe_retry_t {
  soon,        // within a few seconds
  next_period, // when the probe period is over: a refused login
  restart,     // at once: the attempt timed out
};

// What a probe that gets no answer is said to have failed with.
extern const char *const TIMED_OUT;

// Whether url is a location the RTSP session can play: rtsp:// (or
// rtspt://, interleaved TCP) with a host.
bool is_rtsp_location(const std::string &url);
