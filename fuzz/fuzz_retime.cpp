// libFuzzer target: a clip's segment files, whose timestamps are moved in
// place. The input is an offset (8 bytes, little-endian) and the file's
// bytes. Moving the times there and back gives the file as it was: nothing
// but the timestamps is touched, and they wrap exactly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "retention/retime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8)
    return 0;
  uint64_t raw = 0;
  for (size_t i = 0; i < 8; i++)
    raw |= uint64_t{data[i]} << (8 * i);
  auto offset = static_cast<int64_t>(raw % static_cast<uint64_t>(TS_TIME_SPAN));
  std::vector<uint8_t> file(data + 8, data + size);
  std::vector<uint8_t> moved = file;
  int64_t first = ts_first_video_pts(moved.data(), moved.size());
  if (first >= TS_TIME_SPAN)
    __builtin_trap();
  size_t there = ts_shift_times(moved.data(), moved.size(), offset);
  if (first >= 0) {
    int64_t now = ts_first_video_pts(moved.data(), moved.size());
    if (now < 0 || ts_time_diff(now, first) != ts_time_diff(offset, 0))
      __builtin_trap();
  }
  size_t back = ts_shift_times(moved.data(), moved.size(), -offset);
  if (there != back || moved != file)
    __builtin_trap();
  return 0;
}
