#include "tsmux/dts.h"

#include <algorithm>
#include <functional>

#include "bits/bits.h"

namespace {

// One 90 kHz tick, rounded up: two decoding times this far apart stay apart
// in the transport stream.
constexpr int64_t TICK_NS = 11112;

// A presentation time this far before the last decoding time is no
// reordering but a new timeline: the clock starts again.
constexpr int64_t JUMP_NS = int64_t{2} * 1000 * 1000 * 1000;

void skip_scaling_list(bit_reader_t *b, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && !b->failed; j++) {
    if (next != 0) {
      uint32_t code = b->ue();
      int delta = (code & 1) != 0 ? static_cast<int>((code + 1) / 2) : -static_cast<int>(code / 2);
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

void skip_hrd(bit_reader_t *b) {
  uint32_t count = b->ue() + 1;
  b->u(8); // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < count && i < 32 && !b->failed; i++) {
    b->ue();
    b->ue();
    b->u(1);
  }
  b->u(20); // four 5-bit lengths
}

// Where the next NAL unit of a byte stream starts (after its start code),
// from at on; size when there is none.
size_t next_nal(const uint8_t *data, size_t size, size_t at) {
  for (size_t i = at; i + 2 < size; i++)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
      return i + 3;
  return size;
}

} // namespace

bool h264_sps_reorder(const uint8_t *nal, size_t size, int *depth, uint64_t *frame_ns) {
  h264_sps_t sps;
  bool read = h264_sps_read(nal, size, &sps);
  *depth = sps.depth;
  *frame_ns = sps.frame_ns;
  return read;
}

bool h264_sps_read(const uint8_t *nal, size_t size, h264_sps_t *sps) {
  *sps = h264_sps_t{};
  int *depth = &sps->depth;
  uint64_t *frame_ns = &sps->frame_ns;
  if (size < 4 || (nal[0] & 0x1F) != 7)
    return false;
  const std::vector<uint8_t> rbsp = h264_rbsp(nal, size, size);
  bit_reader_t b(rbsp.data(), rbsp.size());
  uint32_t profile = b.u(8);
  uint32_t constraints = b.u(8);
  b.u(8); // level
  b.ue(); // seq_parameter_set_id
  static const uint32_t high_profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  uint32_t chroma = 1; // 4:2:0 where the profile cannot say otherwise
  if (std::find(std::begin(high_profiles), std::end(high_profiles), profile) != std::end(high_profiles)) {
    chroma = b.ue();
    if (chroma == 3 && b.u(1) != 0) // separate colour planes: cropped as monochrome
      chroma = 0;
    b.ue();
    b.ue();
    b.u(1);
    if (b.u(1) != 0) {
      int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists && !b.failed; i++)
        if (b.u(1) != 0)
          skip_scaling_list(&b, i < 6 ? 16 : 64);
    }
  }
  b.ue(); // log2_max_frame_num_minus4
  uint32_t poc_type = b.ue();
  if (poc_type == 0) {
    b.ue();
  } else if (poc_type == 1) {
    b.u(1);
    b.se();
    b.se();
    uint32_t cycle = b.ue();
    for (uint32_t i = 0; i < cycle && i < 256 && !b.failed; i++)
      b.se();
  }
  b.ue(); // max_num_ref_frames
  b.u(1);
  uint32_t width_mbs = b.ue() + 1;
  uint32_t height_units = b.ue() + 1;
  uint32_t frame_mbs_only = b.u(1);
  if (frame_mbs_only == 0)
    b.u(1);
  b.u(1);
  uint32_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
  if (b.u(1) != 0) {
    for (uint32_t &edge : crop)
      edge = b.ue();
  }
  if (b.failed)
    return false;
  // Cropping counts in chroma samples (whole samples in monochrome), rows
  // of fields where frames are coded as two.
  uint32_t crop_x = chroma == 0 || chroma == 3 ? 1 : 2;
  uint32_t crop_y = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
  uint64_t width = uint64_t{width_mbs} * 16;
  uint64_t height = uint64_t{height_units} * 16 * (2 - frame_mbs_only);
  uint64_t cut_x = uint64_t{crop_x} * (uint64_t{crop[0]} + crop[1]);
  uint64_t cut_y = uint64_t{crop_y} * (uint64_t{crop[2]} + crop[3]);
  if (width > cut_x && height > cut_y && width - cut_x <= 16384 && height - cut_y <= 16384) {
    sps->width = static_cast<int>(width - cut_x);
    sps->height = static_cast<int>(height - cut_y);
  }
  // Output order is decoding order: Baseline has no B-frames, type 2 no
  // picture order of its own; intra-only profiles reorder nothing either.
  bool intra = (constraints & 0x10) != 0 && (profile == 44 || profile == 86 || profile == 100 ||
                                             profile == 110 || profile == 122 || profile == 244);
  if (profile == 66 || poc_type == 2 || intra)
    *depth = 0;
  if (b.u(1) == 0) // vui_parameters_present_flag
    return !b.failed;
  if (b.u(1) != 0 && b.u(8) == 255) // aspect ratio
    b.u(32);
  if (b.u(1) != 0) // overscan
    b.u(1);
  if (b.u(1) != 0) { // video signal type
    b.u(4);
    if (b.u(1) != 0)
      b.u(24);
  }
  if (b.u(1) != 0) { // chroma location
    b.ue();
    b.ue();
  }
  if (b.u(1) != 0) { // timing
    uint64_t units = b.u(32);
    uint64_t scale = b.u(32);
    b.u(1);
    if (units > 0 && scale > 0 && !b.failed)
      *frame_ns = units * 2 * 1000000000 / scale;
  }
  bool nal_hrd = b.u(1) != 0;
  if (nal_hrd)
    skip_hrd(&b);
  bool vcl_hrd = b.u(1) != 0;
  if (vcl_hrd)
    skip_hrd(&b);
  if (nal_hrd || vcl_hrd)
    b.u(1);
  b.u(1);            // pic_struct_present_flag
  if (b.u(1) != 0) { // bitstream restriction
    b.u(1);
    b.ue();
    b.ue();
    b.ue();
    b.ue();
    uint32_t reorder = b.ue();
    b.ue();
    if (!b.failed)
      *depth = static_cast<int>(std::min<uint32_t>(reorder, DTS_MAX_DEPTH));
  }
  return !b.failed;
}

bool h264_unit_sps(const uint8_t *frame, size_t size, h264_sps_t *sps) {
  // A sequence parameter set comes before the unit's first slice.
  for (size_t start = next_nal(frame, size, 0); start < size; start = next_nal(frame, size, start)) {
    unsigned type = frame[start] & 0x1FU;
    if (type >= 1 && type <= 5)
      break;
    if (type != 7)
      continue;
    size_t end = next_nal(frame, size, start);
    end = end < size ? end - 3 : size;
    return h264_sps_read(frame + start, end - start, sps);
  }
  return false;
}

bool dts_jumps_back(const dts_clock_t *clock, uint64_t pts_ns) {
  auto pts = static_cast<int64_t>(pts_ns);
  if (!clock->started || pts >= clock->last)
    return false;
  if (pts + JUMP_NS < clock->last)
    return true;
  // Shown before the latest decoding time: more recent frames are shown
  // after it than the depth the stream states allows, or (the depth not
  // stated) every one of them, which no reordering does.
  auto before = static_cast<size_t>(std::count_if(clock->recent.begin(), clock->recent.end(),
                                                  [pts](int64_t other) { return other > pts; }));
  if (clock->stated)
    return before > static_cast<size_t>(clock->depth);
  return clock->recent.size() >= 2 && before == clock->recent.size();
}

int64_t dts_next(dts_clock_t *clock, uint64_t pts_ns, uint64_t duration_ns, const uint8_t *frame,
                 size_t size) {
  h264_sps_t sps;
  if (h264_unit_sps(frame, size, &sps)) {
    clock->depth = std::max(clock->depth, sps.depth);
    clock->stated = clock->stated || sps.depth >= 0;
    if (sps.frame_ns > 0)
      clock->frame_ns = sps.frame_ns;
  }
  auto pts = static_cast<int64_t>(pts_ns);
  if (dts_jumps_back(clock, pts_ns)) {
    clock->pending.clear();
    clock->recent.clear();
    clock->started = false;
  }
  // Frames shown after this one that came before it: the stream reorders
  // at least that deep.
  auto before = static_cast<int>(std::count_if(clock->recent.begin(), clock->recent.end(),
                                               [pts](int64_t other) { return other > pts; }));
  if (before > clock->depth) {
    clock->depth = std::min(before, DTS_MAX_DEPTH);
    clock->reordered++;
  }
  clock->recent.push_back(pts);
  if (clock->recent.size() > static_cast<size_t>(DTS_MAX_DEPTH))
    clock->recent.erase(clock->recent.begin());

  auto later = std::greater<int64_t>();
  clock->pending.push_back(pts);
  std::push_heap(clock->pending.begin(), clock->pending.end(), later);
  int64_t dts = 0;
  if (clock->pending.size() > static_cast<size_t>(clock->depth)) {
    std::pop_heap(clock->pending.begin(), clock->pending.end(), later);
    dts = clock->pending.back();
    clock->pending.pop_back();
  } else {
    // No presentation time has left the window yet: at the start, a frame
    // duration apart before the earliest one.
    auto ahead = static_cast<int64_t>(static_cast<size_t>(clock->depth) + 1 - clock->pending.size());
    int64_t earliest = clock->pending.front();
    auto step = static_cast<int64_t>(duration_ns > 0 ? duration_ns : clock->frame_ns);
    step = std::min(step, (earliest + DTS_EARLIEST_NS) / (clock->depth + 1));
    step = std::max(step, TICK_NS);
    dts = earliest - ahead * step;
  }
  if (clock->started && dts < clock->last + TICK_NS)
    dts = clock->last + TICK_NS;
  clock->started = true;
  clock->last = dts;
  return dts;
}
