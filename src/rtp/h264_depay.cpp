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

// Notes a slice from its first bytes (all of it, or the start of a
// fragmented one).
void note_slice(h264_depay_t *depay, const uint8_t *nal, size_t size) {
  if (!depay->au_has_vcl)
    depay->au_first_slice = size > 1 && (nal[1] & 0x80) != 0; // first_mb_in_slice == 0
  depay->au_has_vcl = true;
  depay->au_reference = depay->au_reference || (nal[0] & 0x60) != 0;
  depay->au_idr = depay->au_idr || (nal[0] & 0x1F) == NAL_IDR;
}

// Notes what a whole NAL unit of the access unit is.
void note_nal(h264_depay_t *depay, const uint8_t *nal, size_t size) {
  const uint8_t type = nal[0] & 0x1F;
  if ((nal[0] & 0x80) != 0) {
    depay->au_broken = true; // forbidden bit: the sender saw it damaged
    return;
  }
  if (type >= NAL_SLICE && type <= NAL_IDR) {
    note_slice(depay, nal, size);
  } else if (type == NAL_SPS || type == NAL_PPS) {
    if (keep_parameter_set(depay, nal, size))
      (type == NAL_SPS ? depay->au_has_sps : depay->au_has_pps) = true;
  }
}

void append_nal(h264_depay_t *depay, const uint8_t *nal, size_t size) {
  if (size == 0) {
    depay->au_broken = true;
    return;
  }
  depay->au.insert(depay->au.end(), START_CODE, START_CODE + 4);
  depay->au.insert(depay->au.end(), nal, nal + size);
  note_nal(depay, nal, size);
}

void begin_au(h264_depay_t *depay, const rtp_arrival_t &a) {
  depay->in_au = true;
  depay->au.clear();
  depay->au_timestamp = a.packet.timestamp;
  depay->au_arrival = a.arrival_ns;
  depay->au_broken = false;
  depay->au_head_lost = a.lost_before > 0;
  depay->au_has_vcl = false;
  depay->au_first_slice = false;
  depay->au_reference = false;
  depay->au_idr = false;
  depay->au_has_sps = false;
  depay->au_has_pps = false;
  depay->in_fragment = false;
}

// The parameter sets an IDR picture lacks, put after a leading delimiter.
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
  size_t at = 0;
  if (depay->au.size() > 4 && (depay->au[4] & 0x1F) == NAL_AUD) {
    at = depay->au.size();
    for (size_t i = 5; i + 4 <= depay->au.size(); i++) {
      if (depay->au[i] == 0 && depay->au[i + 1] == 0 && depay->au[i + 2] == 0 && depay->au[i + 3] == 1) {
        at = i;
        break;
      }
    }
  }
  depay->au.insert(depay->au.begin() + static_cast<std::ptrdiff_t>(at), sets.begin(), sets.end());
  return true;
}

void end_au(h264_depay_t *depay, std::vector<h264_access_unit_t> *out) {
  if (!depay->in_au)
    return;
  depay->in_au = false;
  if (depay->in_fragment)
    depay->au_broken = true; // its last fragment never came
  depay->in_fragment = false;
  if (depay->au_head_lost && depay->au_has_vcl && !depay->au_first_slice)
    depay->au_broken = true; // its first slices went with the lost packets
  if (depay->au_broken) {
    depay->counts.broken++;
    if (depay->au_reference || !depay->au_has_vcl)
      depay->wait_key = true;
    return;
  }
  if (!depay->au_has_vcl)
    return; // parameter sets or messages alone: kept for the next picture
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
  out->push_back(std::move(unit));
}

// A loss just before the packet p: what it breaks.
void note_loss(h264_depay_t *depay, const rtp_packet_t &p) {
  if (!depay->in_au) {
    // Whole access units may have gone, and the head of the next one.
    depay->wait_key = true;
    return;
  }
  depay->au_broken = true;
  // Between two packets of one picture known to be no reference only that
  // picture is hurt; otherwise a reference picture may have gone.
  if (p.timestamp != depay->au_timestamp || !depay->au_has_vcl || depay->au_reference)
    depay->wait_key = true;
}

void stap_a(h264_depay_t *depay, const uint8_t *data, size_t size) {
  size_t at = 1;
  if (at == size)
    depay->au_broken = true;
  while (at < size) {
    if (size - at < 2) {
      depay->au_broken = true;
      return;
    }
    const size_t length = be16(data + at);
    at += 2;
    if (length == 0 || length > size - at) {
      depay->au_broken = true;
      return;
    }
    append_nal(depay, data + at, length);
    at += length;
  }
}

void fu_a(h264_depay_t *depay, const uint8_t *data, size_t size) {
  if (size < 3) {
    depay->au_broken = true;
    return;
  }
  const bool first = (data[1] & 0x80) != 0;
  const bool last = (data[1] & 0x40) != 0;
  if (first) {
    if (depay->in_fragment)
      depay->au_broken = true; // the previous unit never ended
    depay->au.insert(depay->au.end(), START_CODE, START_CODE + 4);
    depay->fragment_at = depay->au.size();
    depay->au.push_back(static_cast<uint8_t>((data[0] & 0xE0) | (data[1] & 0x1F)));
    depay->in_fragment = true;
  } else if (!depay->in_fragment) {
    depay->au_broken = true; // its start is missing
    return;
  }
  depay->au.insert(depay->au.end(), data + 2, data + size);
  const uint8_t type = data[1] & 0x1F;
  if (first && type >= NAL_SLICE && type <= NAL_IDR)
    note_slice(depay, depay->au.data() + depay->fragment_at, depay->au.size() - depay->fragment_at);
  if (last) {
    depay->in_fragment = false;
    note_nal(depay, depay->au.data() + depay->fragment_at, depay->au.size() - depay->fragment_at);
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
  if (arrival.lost_before > 0)
    note_loss(depay, p);
  if (depay->in_au && p.timestamp != depay->au_timestamp)
    end_au(depay, out);
  if (!depay->in_au)
    begin_au(depay, arrival);
  const uint8_t *data = p.payload;
  const size_t size = p.payload_size;
  if (size == 0) {
    depay->au_broken = true;
  } else {
    const uint8_t type = data[0] & 0x1F;
    if (type != FU_A && depay->in_fragment) {
      depay->au_broken = true;
      depay->in_fragment = false;
    }
    if (type >= 1 && type <= 23) {
      append_nal(depay, data, size);
    } else if (type == STAP_A) {
      stap_a(depay, data, size);
    } else if (type == FU_A) {
      fu_a(depay, data, size);
    } else if (type == STAP_B || type == MTAP16 || type == MTAP24 || type == FU_B) {
      depay->counts.refused++;
      depay->au_broken = true;
      depay->au_reference = true; // what it held is unknown
    }
    // Types 0, 30 and 31 are reserved: such packets are passed over.
  }
  if (p.marker)
    end_au(depay, out);
}

void h264_depay_flush(h264_depay_t *depay, std::vector<h264_access_unit_t> *out) {
  end_au(depay, out);
}
