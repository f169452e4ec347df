// The metrics file: Prometheus text exposition format 0.0.4.
#include "metrics/metrics.h"

#include <glib.h>

#include <algorithm>
#include <iomanip>
#include <locale>
#include <sstream>

namespace {

// The words the service writes to a camera's state file, in a fixed order.
const char *const known_states[] = {"CONNECTING", "CONNECTED", "DICONNECTED", "ERROR:NO_H264",
                                    "ERROR:PIPELINE"};

// Goes out once per family, directly before its samples: the format allows one HELP and one TYPE
// line per name. The help text is written unescaped, so it must hold no backslash or line feed.
void write_family(std::ostream &out, const char *name, const char *type, const char *help) {
  out << "# HELP " << name << ' ' << help << '\n';
  out << "# TYPE " << name << ' ' << type << '\n';
}

// One counter family with a series per camera.
void write_counter(std::ostream &out, const std::vector<camera_metrics_t> &cameras,
                   const std::vector<std::string> &labels, const char *name, const char *help,
                   uint64_t camera_metrics_t::*field) {
  // Written even when there are no cameras; the family then has its two header lines and no
  // samples.
  write_family(out, name, "counter", help);
  // labels runs parallel to cameras: entry i must belong to camera i, and a shorter vector would
  // be read past its end.
  for (size_t i = 0; i < cameras.size(); i++)
    out << name << '{' << labels[i] << "} " << cameras[i].*field << '\n';
}

} // namespace

std::string metrics_escape_label(const std::string &value) {
  // The reader rejects the whole file over one label value that is not UTF-8:
  // invalid bytes become U+FFFD.
  g_autofree gchar *made_valid = g_utf8_make_valid(value.data(), static_cast<gssize>(value.size()));
  // A copy the string owns; the GLib buffer is freed when the function returns.
  const std::string valid = made_valid;
  std::string out;
  // A lower bound only: each escaped character adds one byte.
  out.reserve(valid.size());
  // Going byte by byte is sound in UTF-8, where the bytes of a multi-byte character are all 0x80
  // or above and so never equal one of the three escaped characters.
  for (char ch : valid) {
    // One pass over the input, so a backslash added here is not escaped again: a"b\c becomes
    // a\"b\\c.
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

// Works only from its arguments and reads no clock: now must be Unix time in seconds, like
// state_since. Camera names must differ, or two samples would carry the same name and labels.
std::string metrics_render(const std::vector<camera_metrics_t> &cameras, double start_time, double now,
                           const instance_metrics_t &instance) {
  std::ostringstream out;
  // Whatever the process locale: '.' as the decimal point, no digit grouping,
  // and fixed notation (the format takes no thousands separators, and plain
  // decimals read best).
  out.imbue(std::locale::classic());
  // Touches only the doubles; the integer counts print whole. A time of 1700000000.5 reads
  // 1700000000.500, where the stream's default six significant digits would give 1.7e+09.
  out << std::fixed << std::setprecision(3);

  // Escaped once here and reused by index in each per-camera family below. The cameras are looped
  // over again for each family because the format wants a family's samples kept together.
  std::vector<std::string> labels;
  labels.reserve(cameras.size());
  for (const camera_metrics_t &camera : cameras)
    labels.push_back("camera=\"" + metrics_escape_label(camera.camera) + "\"");

  write_family(out, "vidstow_cameras", "gauge", "Cameras in the configuration.");
  out << "vidstow_cameras " << cameras.size() << '\n';

  write_family(out, "vidstow_start_time_seconds", "gauge", "Unix time the service started.");
  out << "vidstow_start_time_seconds " << start_time << '\n';

  // The value carries nothing; the labels do. With the default instance the sample is
  // {shard="0",shards="1"} 1.
  write_family(out, "vidstow_shard_info", "gauge",
               "Always 1: this instance is shard \"shard\" of \"shards\" (shard=I/N).");
  out << "vidstow_shard_info{shard=\"" << instance.shard << "\",shards=\"" << instance.shards << "\"} 1\n";

  write_family(out, "vidstow_camera_up", "gauge", "1 while the camera's relay is connected, else 0.");
  for (size_t i = 0; i < cameras.size(); i++)
    out << "vidstow_camera_up{" << labels[i] << "} " << (cameras[i].state == "CONNECTED" ? 1 : 0) << '\n';

  write_family(out, "vidstow_camera_state", "gauge",
               "The camera's state word: 1 for the current one, 0 for the other known ones.");
  for (size_t i = 0; i < cameras.size(); i++) {
    const std::string &state = cameras[i].state;
    bool known = false;
    for (const char *word : known_states) {
      bool current = state == word;
      known = known || current;
      out << "vidstow_camera_state{" << labels[i] << ",state=\"" << word << "\"} " << (current ? 1 : 0)
          << '\n';
    }
    // An empty word: no state written yet.
    if (!known && !state.empty())
      out << "vidstow_camera_state{" << labels[i] << ",state=\"" << metrics_escape_label(state) << "\"} 1\n";
  }

  write_family(out, "vidstow_camera_state_seconds", "gauge",
               "Seconds since the camera's current state began.");
  for (size_t i = 0; i < cameras.size(); i++) {
    // No state yet: no series. A clock stepped back reads as a state just begun.
    if (cameras[i].state_since == 0)
      continue;
    // With state_since 1000, a now of 1002.5 gives 2.500 and a now of 990 gives 0.000.
    out << "vidstow_camera_state_seconds{" << labels[i] << "} " << std::max(0.0, now - cameras[i].state_since)
        << '\n';
  }

  write_counter(out, cameras, labels, "vidstow_camera_reconnects_total",
                "Relays of the camera torn down and started again.", &camera_metrics_t::reconnects);
  write_counter(out, cameras, labels, "vidstow_camera_probe_failures_total",
                "Probes of the camera that failed.", &camera_metrics_t::probe_failures);
  write_counter(out, cameras, labels, "vidstow_camera_segments_total", "Segments written and listed.",
                &camera_metrics_t::segments);
  write_counter(out, cameras, labels, "vidstow_camera_bytes_total",
                "Bytes of the segments written and listed.", &camera_metrics_t::bytes);
  write_counter(out, cameras, labels, "vidstow_camera_foreign_packets_total",
                "Packets dropped for coming from another sender than the camera.",
                &camera_metrics_t::foreign_packets);

  write_family(out, "vidstow_camera_last_segment_timestamp_seconds", "gauge",
               "Unix time of the last segment written and listed.");
  // A camera without a segment gets no sample, since a 0 would read as a segment written in 1970.
  for (size_t i = 0; i < cameras.size(); i++) {
    if (cameras[i].last_segment_time == 0)
      continue;
    out << "vidstow_camera_last_segment_timestamp_seconds{" << labels[i] << "} "
        << cameras[i].last_segment_time << '\n';
  }

  write_family(out, "vidstow_camera_held", "gauge",
               "1 while this instance holds the camera's directory (its lock), else 0.");
  for (size_t i = 0; i < cameras.size(); i++)
    out << "vidstow_camera_held{" << labels[i] << "} " << (cameras[i].held ? 1 : 0) << '\n';

  // Written as the caller set it, without a check against held: the caller must set foreign only
  // together with held.
  write_family(out, "vidstow_camera_foreign", "gauge",
               "1 while this instance holds the camera of another shard (taken over), else 0.");
  for (size_t i = 0; i < cameras.size(); i++)
    out << "vidstow_camera_foreign{" << labels[i] << "} " << (cameras[i].foreign ? 1 : 0) << '\n';

  // The text ends in a line feed, as the format requires of the last line, even with no cameras.
  return out.str();
}
