#include "rtp/h264_depay.h"

#include <glib.h>

#include "bits/bits.h"

namespace {

enum nal_type_t : uint8_t {
  NAL_SLICE = 1,
  NAL_IDR = 5,
  NAL_SPS = 7,
  NAL_PPS = 8,
  NAL_AUD = 9,
  STAP_A = 24,
  STAP_B = 25,
  MTAP16 = 26,
  MTAP24 = 27,
  FU_A = 28,
  FU_B = 29,
};

constexpr uint8_t START_CODE[4] = {0, 0, 0, 1};

// Keeps a parameter set by its id; false when the id cannot be read.
bool keep_parameter_set(h264_depay_t *depay, const uint8_t *nal, size_t size) {
  const uint8_t type = nal[0] & 0x1F;
  // The first bytes are enough to read the ids at the start of a parameter set.
  std::vector<uint8_t> rbsp = h264_rbsp(nal, size, 16);
  bit_reader_t b(rbsp.data(), rbsp.size());
  if (type == NAL_SPS)
    b.skip(24); // profile, constraints, level
  const uint32_t id = b.ue();
  if (b.failed || (type == NAL_SPS && id > 31) || (type == NAL_PPS && id > 255))
    return false;
  (type == NAL_SPS ? depay->sps : depay->pps)[id].assign(nal, nal + size);
  return true;
}

// Notes what a whole NAL unit of the access unit is.
void note_nal(h264_depay_t *depay, const uint8_t *nal, size_t size) {
  const uint8_t type = nal[0] & 0x1F;
  if (type >= NAL_SLICE && type <= NAL_IDR) {
    depay->au_has_vcl = true;
    depay->au_idr = depay->au_idr || type == NAL_IDR;
  } else if (type == NAL_SPS || type == NAL_PPS) {
    if (keep_parameter_set(depay, nal, size))
      (type == NAL_SPS ? depay->au_has_sps : depay->au_has_pps) = true;
  }
}

// Whether size more bytes keep the access unit within its bound; past it
// the unit is let go of, and what follows of it passed over.
bool room_for(h264_depay_t *depay, size_t size) {
  if (depay->au_oversized)
    return false;
  if (size <= H264_MAX_ACCESS_UNIT && depay->au.size() <= H264_MAX_ACCESS_UNIT - size)
    return true;
  // Said at once: such a unit may never end.
  depay->au_oversized = true;
  depay->counts.oversized++;
  depay->counts.broken++;
  depay->in_fragment = false;
  std::vector<uint8_t>().swap(depay->au);
  return false;
}

void append_nal(h264_depay_t *depay, const uint8_t *nal, size_t size) {
  if (size == 0 || (nal[0] & 0x80) != 0) {
    depay->au_damaged = true; // empty, or the sender saw it damaged
    return;
  }
  if (!room_for(depay, size + 4))
    return;
  depay->au.insert(depay->au.end(), START_CODE, START_CODE + 4);
  depay->au.insert(depay->au.end(), nal, nal + size);
  note_nal(depay, nal, size);
}

// The fragmented NAL unit being gathered will not be whole: it is left out.
void cut_fragment(h264_depay_t *depay) {
  if (!depay->in_fragment)
    return;
  depay->in_fragment = false;
  depay->au.resize(depay->fragment_at - 4);
  depay->au_damaged = true;
}

void begin_au(h264_depay_t *depay, const rtp_arrival_t &a) {
  depay->in_au = true;
  depay->au.clear();
  depay->au_timestamp = a.packet.timestamp;
  depay->au_arrival = a.arrival_ns;
  depay->au_damaged = a.lost_before > 0;
  depay->au_oversized = false;
  depay->au_has_vcl = false;
  depay->au_idr = false;
  depay->au_has_sps = false;
  depay->au_has_pps = false;
  depay->in_fragment = false;
}

// Where each NAL unit of the access unit begins (after its start code; a
// start code with nothing after it begins none).
std::vector<size_t> nal_starts(const std::vector<uint8_t> &au) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < au.size(); i++) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) {
      starts.push_back(i + 4);
      i += 3;
    }
  }
  return starts;
}

// The parameter sets an IDR picture lacks: after a leading delimiter, and
// picture parameter sets after the sequence parameter sets the unit has.
bool add_parameter_sets(h264_depay_t *depay) {
  if ((!depay->au_has_sps && depay->sps.empty()) || (!depay->au_has_pps && depay->pps.empty()))
    return false;
  std::vector<uint8_t> sets;
  auto add = [&](const std::map<uint32_t, std::vector<uint8_t>> &known) {
    for (const auto &[id, nal] : known) {
      sets.insert(sets.end(), START_CODE, START_CODE + 4);
      sets.insert(sets.end(), nal.begin(), nal.end());
    }
  };
  if (!depay->au_has_sps)
    add(depay->sps);
  if (!depay->au_has_pps)
    add(depay->pps);
  const std::vector<size_t> starts = nal_starts(depay->au);
  size_t at = 0;
  for (size_t k = 0; k < starts.size(); k++) {
    const uint8_t type = depay->au[starts[k]] & 0x1F;
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 4 : depay->au.size();
    if ((k == 0 && type == NAL_AUD) || (depay->au_has_sps && type == NAL_SPS))
      at = end;
  }
  depay->au.insert(depay->au.begin() + static_cast<std::ptrdiff_t>(at), sets.begin(), sets.end());
  return true;
}

void end_au(h264_depay_t *depay, std::vector<h264_access_unit_t> *out) {
  if (!depay->in_au)
    return;
  depay->in_au = false;
  cut_fragment(depay); // its last fragment never came
  if (depay->au_oversized)
    return;
  if (!depay->au_has_vcl) {
    // Parameter sets or messages alone are kept for the next picture; a
    // picture whose every slice went is dropped.
    if (depay->au_damaged)
      depay->counts.broken++;
    return;
  }
  if (depay->au_idr) {
    if (!add_parameter_sets(depay)) {
      depay->counts.broken++;
      depay->wait_key = true;
      return;
    }
    depay->wait_key = false;
  } else if (depay->wait_key) {
    depay->counts.skipped++;
    return;
  }
  h264_access_unit_t unit;
  unit.data.swap(depay->au);
  unit.timestamp = depay->au_timestamp;
  unit.arrival_ns = depay->au_arrival;
  unit.key = depay->au_idr;
  unit.restart = depay->restart_pending;
  depay->restart_pending = false;
  depay->counts.access_units++;
  if (depay->au_damaged)
    depay->counts.damaged++;
  out->push_back(std::move(unit));
}

void stap_a(h264_depay_t *depay, const uint8_t *data, size_t size) {
  size_t at = 1;
  if (at == size)
    depay->au_damaged = true;
  while (at < size) {
    if (size - at < 2) {
      depay->au_damaged = true;
      return;
    }
    const size_t length = be16(data + at);
    at += 2;
    if (length == 0 || length > size - at) {
      depay->au_damaged = true;
      return;
    }
    append_nal(depay, data + at, length);
    at += length;
  }
}

void fu_a(h264_depay_t *depay, const uint8_t *data, size_t size) {
  if (size < 3) {
    cut_fragment(depay);
    depay->au_damaged = true;
    return;
  }
  const bool first = (data[1] & 0x80) != 0;
  const bool last = (data[1] & 0x40) != 0;
  if (first) {
    cut_fragment(depay); // the previous unit never ended
    if (!room_for(depay, 5))
      return;
    depay->au.insert(depay->au.end(), START_CODE, START_CODE + 4);
    depay->fragment_at = depay->au.size();
    depay->au.push_back(static_cast<uint8_t>((data[0] & 0xE0) | (data[1] & 0x1F)));
    depay->in_fragment = true;
  } else if (!depay->in_fragment) {
    depay->au_damaged = true; // its start is missing: passed over
    return;
  }
  if (!room_for(depay, size - 2))
    return;
  depay->au.insert(depay->au.end(), data + 2, data + size);
  if (last) {
    depay->in_fragment = false;
    const uint8_t *nal = depay->au.data() + depay->fragment_at;
    const size_t nal_size = depay->au.size() - depay->fragment_at;
    if ((nal[0] & 0x80) != 0) {
      depay->in_fragment = true;
      cut_fragment(depay);
      return;
    }
    note_nal(depay, nal, nal_size);
  }
}

} // namespace

bool h264_depay_set_sprop(h264_depay_t *depay, const std::string &sprop) {
  bool ok = true;
  size_t from = 0;
  while (from <= sprop.size()) {
    size_t comma = sprop.find(',', from);
    if (comma == std::string::npos)
      comma = sprop.size();
    const std::string item = sprop.substr(from, comma - from);
    from = comma + 1;
    if (item.empty())
      continue;
    gsize size = 0;
    g_autofree guchar *nal = g_base64_decode(item.c_str(), &size);
    const uint8_t type = size > 0 ? nal[0] & 0x1F : 0;
    if ((type != NAL_SPS && type != NAL_PPS) || (nal[0] & 0x80) != 0 || !keep_parameter_set(depay, nal, size))
      ok = false;
  }
  return ok;
}

void h264_depay_push(h264_depay_t *depay, const rtp_arrival_t &arrival,
                     std::vector<h264_access_unit_t> *out) {
  const rtp_packet_t &p = arrival.packet;
  if (arrival.restart) {
    if (depay->in_au)
      depay->counts.broken++; // cut short by the restart
    depay->in_au = false;
    depay->wait_key = true;
    depay->restart_pending = true;
  }
  if (arrival.lost_before > 0 && depay->in_au) {
    // What was lost may have held the rest of a fragmented NAL unit, and
    // slices of the access unit.
    cut_fragment(depay);
    depay->au_damaged = true;
  }
  if (depay->in_au && p.timestamp != depay->au_timestamp)
    end_au(depay, out);
  if (!depay->in_au)
    begin_au(depay, arrival);
  const uint8_t *data = p.payload;
  const size_t size = p.payload_size;
  if (size == 0) {
    depay->au_damaged = true;
  } else {
    const uint8_t type = data[0] & 0x1F;
    if (type != FU_A)
      cut_fragment(depay);
    if (type >= 1 && type <= 23) {
      append_nal(depay, data, size);
    } else if (type == STAP_A) {
      stap_a(depay, data, size);
    } else if (type == FU_A) {
      fu_a(depay, data, size);
    } else if (type == STAP_B || type == MTAP16 || type == MTAP24 || type == FU_B) {
      depay->counts.refused++;
      depay->au_damaged = true;
    }
    // Types 0, 30 and 31 are reserved: such packets are passed over.
  }
  if (p.marker)
    end_au(depay, out);
}

void h264_depay_flush(h264_depay_t *depay, std::vector<h264_access_unit_t> *out) {
  end_au(depay, out);
}
