#include "pipeline/pipeline.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "receive/receive.h"
#include "rtp/aac_depay.h"
#include "rtp/fmtp.h"
#include "rtp/h264_depay.h"
#include "rtp/rtcp.h"
#include "rtp/sequence.h"
#include "rtp/timeline.h"
#include "rtsp/rtsp.h"
#include "rtsp/sdp.h"
#include "rtsp/session.h"
#include "segmenter/segmenter.h"

struct relay_t;

namespace {

// Seconds of media without a key frame after which a relay is renewed;
// cameras with long key-frame intervals send one well within it.
constexpr gint64 KEY_FRAME_STALL_SECONDS = 60;
// How long past the UDP wait a session that has brought nothing yet waits
// for its fall-back to TCP to bring media.
constexpr gint64 UDP_FALLBACK_SECONDS = 5;
// A session over UDP that loses at least this share of its packets
// (thousandths), measured over LOSS_CHECKS media checks (2 s each) with at
// least LOSS_MIN_PACKETS packets expected, moves to interleaved TCP: a
// damaged picture now and then is concealed by players, a steady loss
// smears every second.
constexpr uint64_t LOSS_MOVE_PERMILLE = 5;
constexpr size_t LOSS_CHECKS = 5;
constexpr uint64_t LOSS_MIN_PACKETS = 200;

} // namespace

// One session of a camera's relay. Built, checked and stopped on the main
// loop; the receive loop that reads its sockets reaches it through the
// callbacks it was given, for as long as the sockets are in the pool.
// Sources and queued reports hold a weak reference.
struct relay_t {
  relay_request_t request; // constant once started
  relay_events_t events{};
  gpointer user = nullptr;
  std::weak_ptr<relay_t> self;

  // Main loop: the media check.
  guint flow_timer = 0;
  bool stopped = false;
  uint64_t flow_seen = 0;     // flow_count at the last check
  gint64 flow_since = 0;      // monotonic time of the last progress
  uint64_t segments_seen = 0; // the counters' segments at the last check

  // Written by the receive loop: video access units that reached the
  // segmenter.
  std::atomic<uint64_t> flow_count{0};
  // Whether a written playlist lists a segment of this session; touched
  // where the store is (under the segmenter's lock, or on the main loop once
  // the sockets have left the pool).
  bool listed = false;
  std::shared_ptr<segmenter_t> segmenter;

  // Main loop: the session, the sockets in the receive pool and the wait for
  // UDP media. The media state is the receive loop's while the sockets are
  // in the pool (all of them on one loop: the same affinity).
  rtsp_session_ptr session;
  std::vector<uint64_t> socket_ids;
  std::shared_ptr<struct own_media_t> media;
  std::shared_ptr<struct own_media_t> media_templates; // the streams as described
  guint udp_timer = 0;
  uint64_t next_file = 0; // for the owner once released
  // Written by the receive loop: packets of any stream that came, and their
  // bytes; packets released by the sequence tracking and those it gave up
  // as lost; video access units dropped for their size.
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> released{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<uint64_t> oversized{0};

  // Main loop: what had arrived at the last progress, whether the media
  // comes over UDP, and the released and lost counts at the latest checks
  // (oldest first) while it does.
  uint64_t flow_packets = 0;
  uint64_t flow_bytes = 0;
  bool over_udp = false;
  std::vector<std::pair<uint64_t, uint64_t>> loss_marks;
};

namespace {

using relay_ref = std::weak_ptr<relay_t>;

void free_ref(gpointer data) {
  delete static_cast<relay_ref *>(data);
}

// The session's first segment is listed: its owner hears of it on the main
// loop, unless the relay has been stopped meanwhile.
gboolean session_delivers(gpointer data) {
  std::shared_ptr<relay_t> relay = static_cast<relay_ref *>(data)->lock();
  if (relay != nullptr && !relay->stopped)
    relay->events.delivering(relay->user);
  return G_SOURCE_REMOVE;
}

// A segment file is complete: list it and write the playlist. Runs on the
// receive loop while the relay plays (the segmenter calls this under its
// lock), on the main loop when the relay has stopped.
void segment_closed(const segment_report_t &report, gpointer data) {
  auto *relay = static_cast<relay_t *>(data);
  const relay_request_t &request = relay->request;
  const char *name = request.camera.name.c_str();
  gint64 now = g_get_real_time();
  playlist_store_t *store = request.store;
  store_add(store, report.number, report.duration, report.program_date, report.first_of_session);
  if (request.inbox != nullptr)
    inbox_push(request.inbox, {report.number, report.program_date, store->playlist.entries.back().duration,
                               report.bytes, report.first_of_session});
  for (const auto &failure : store_collect(store, now))
    g_message("camera %s: %s", name, failure.c_str());
  std::string before = store->write_error;
  std::string why;
  bool listed = store_write(store, &why, now);
  if (request.inbox != nullptr)
    inbox_set_in_use(request.inbox, store_in_use(store));
  if (!listed) {
    if (why != before)
      g_message(
          "camera %s: cannot write %s/playlist.m3u8: %s; the previous playlist stays, trying again with "
          "the next segment",
          name, request.dir.c_str(), why.c_str());
  } else if (!before.empty()) {
    g_message("camera %s: %s/playlist.m3u8 written again", name, request.dir.c_str());
  }
  request.counters->segments.fetch_add(1);
  request.counters->bytes.fetch_add(report.bytes);
  request.counters->last_segment_time.store(now);
  // The session's first segment is in the playlist file (not merely
  // written: a playlist that cannot be replaced lists nothing new): the
  // owner hears of it on the main loop (this may be the receive loop).
  if (listed && !relay->listed) {
    relay->listed = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, session_delivers, new relay_ref(relay->self), free_ref);
  }
}

// The relay cannot go on: its owner hears why (and stops it), once.
void fail(const std::shared_ptr<relay_t> &relay, const relay_failure_t &failure) {
  if (relay->stopped)
    return;
  relay->events.failed(relay->user, failure);
}

void fail(const std::shared_ptr<relay_t> &relay, relay_end_t what, const std::string &reason = {}) {
  relay_failure_t failure;
  failure.what = what;
  failure.reason = reason;
  fail(relay, failure);
}

// The relay has stalled (what: "no media", "no key frame"): reported from
// the flow check, whose source then ends, with the line that says it and
// what arrived meanwhile.
gboolean stalled(const std::shared_ptr<relay_t> &relay, const char *what, gint64 seconds,
                 const std::string &arrived = {}) {
  relay->flow_timer = 0;
  relay_failure_t failure;
  failure.what = relay_end_t::stalled;
  failure.line = std::string("[stall] ") + what + " from " + mask_credentials(relay->request.camera.url) +
                 " for " + std::to_string(seconds) + " s (camera " + relay->request.camera.name + ")";
  failure.detail = arrived;
  fail(relay, failure);
  return G_SOURCE_REMOVE;
}

// The session failed for reason: reported with the line that says it.
void session_error(const std::shared_ptr<relay_t> &relay, const std::string &reason) {
  relay_failure_t failure;
  failure.what = relay_end_t::error;
  failure.line = "[rtsp] " + mask_credentials(relay->request.camera.url) + ": " + mask_credentials(reason) +
                 " (camera " + relay->request.camera.name + ")";
  fail(relay, failure);
}

// What arrived since the last progress, for the stall's message: a camera
// that sends without a frame coming of it is not one that sends nothing.
std::string what_arrived(relay_t *relay) {
  const uint64_t packets = relay->packets.load() - relay->flow_packets;
  const uint64_t bytes = relay->bytes.load() - relay->flow_bytes;
  if (packets == 0)
    return ": nothing arrived";
  char text[200];
  snprintf(text, sizeof text,
           ": %" G_GUINT64_FORMAT " packets (%.1f MB) arrived, no whole video frame in them", packets,
           static_cast<double>(bytes) / 1e6);
  std::string said = text;
  if (relay->oversized.load() > 0)
    said += "; frames over " + std::to_string(H264_MAX_ACCESS_UNIT >> 20) + " MiB were dropped";
  return said;
}

void move_to_tcp(relay_t *relay);

// A session over UDP that keeps losing packets moves to TCP, said once;
// true when it does.
bool lossy_over_udp(relay_t *relay) {
  const settings_t &settings = *relay->request.settings;
  if (!relay->over_udp || settings.transport != transport_t::automatic || settings_tcp_only(settings) ||
      relay->session == nullptr)
    return false;
  relay->loss_marks.emplace_back(relay->released.load(), relay->lost.load());
  if (relay->loss_marks.size() > LOSS_CHECKS + 1)
    relay->loss_marks.erase(relay->loss_marks.begin());
  if (relay->loss_marks.size() < LOSS_CHECKS + 1)
    return false;
  const uint64_t lost = relay->loss_marks.back().second - relay->loss_marks.front().second;
  const uint64_t expected = relay->loss_marks.back().first - relay->loss_marks.front().first + lost;
  if (expected < LOSS_MIN_PACKETS || lost * 1000 < expected * LOSS_MOVE_PERMILLE)
    return false;
  g_message("camera %s: %" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT
            " packets (%.1f %%) lost over UDP in %zu s; moving to interleaved TCP",
            relay->request.camera.name.c_str(), lost, expected,
            100.0 * static_cast<double>(lost) / static_cast<double>(expected), LOSS_CHECKS * 2);
  move_to_tcp(relay);
  return true;
}

// Periodic check on the main loop that media still reaches the segmenter
// (a camera that keeps its session but stops sending raises nothing on the
// bus), and that the camera's path still names the directory it writes.
gboolean check_flow(gpointer data) {
  std::shared_ptr<relay_t> relay = static_cast<relay_ref *>(data)->lock();
  if (relay == nullptr || relay->stopped)
    return G_SOURCE_REMOVE;
  if (!relay->events.in_place(relay->user)) {
    // What is at the path now is never written: the relay stops, and the
    // camera starts again once a directory is there.
    relay->flow_timer = 0; // this source ends by returning G_SOURCE_REMOVE
    fail(relay, relay_end_t::moved);
    return G_SOURCE_REMOVE;
  }
  uint64_t segments = relay->request.counters->segments.load();
  if (segments != relay->segments_seen) {
    relay->segments_seen = segments;
    relay->events.progress(relay->user);
  }
  uint64_t count = relay->flow_count.load(std::memory_order_relaxed);
  gint64 now = g_get_monotonic_time();
  if (lossy_over_udp(relay.get()))
    return G_SOURCE_CONTINUE;
  if (count != relay->flow_seen) {
    relay->flow_seen = count;
    relay->flow_since = now;
    relay->flow_packets = relay->packets.load();
    relay->flow_bytes = relay->bytes.load();
    // Media that never brings a key frame makes no segment: the session is
    // renewed, and a new session makes the camera send one.
    if (now - segmenter_key_frame_time(relay->segmenter) < KEY_FRAME_STALL_SECONDS * G_USEC_PER_SEC)
      return G_SOURCE_CONTINUE;
    return stalled(relay, "no key frame", KEY_FRAME_STALL_SECONDS);
  }
  // A session over UDP that has brought nothing yet waits for the fall-back
  // to TCP, tried once the UDP wait has passed (the fall-back starts the
  // wait again: see udp_wait_over).
  const settings_t &settings = *relay->request.settings;
  gint64 limit = stall_limit_seconds(settings.target_duration);
  if (count == 0 && settings.transport == transport_t::automatic && !settings_tcp_only(settings))
    limit = std::max(limit, settings.udp_timeout / G_USEC_PER_SEC + UDP_FALLBACK_SECONDS);
  if (now - relay->flow_since < limit * G_USEC_PER_SEC)
    return G_SOURCE_CONTINUE;
  return stalled(relay, "no media", limit, what_arrived(relay.get()));
}

} // namespace

// ---- The receive path: session, receive loops, depayloaders. ----

// One stream of a session as the receive loop handles it.
struct own_stream_t {
  rtsp_stream_t conf;
  bool video = false;
  int32_t audio_type = AUDIO_NONE;
  rtp_sequence_t seq;
  h264_depay_t h264;
  aac_generic_t generic;
  aac_latm_t latm;
  size_t clock = 0; // in the timeline
  rtcp_last_sr_t sr;
  bool had_packet = false;
  uint64_t rtcp_id = 0; // the socket receiver reports go through
};

// What the receive loop owns of a session while it reads its sockets.
struct own_media_t {
  std::vector<own_stream_t> streams;
  rtp_timeline_t timeline;
  std::vector<rtp_arrival_t> released;
  std::vector<h264_access_unit_t> units;
  std::vector<aac_frame_t> frames;
  gint64 last_report = 0; // monotonic µs of the latest receiver reports
  uint32_t ssrc = 0;      // ours, in receiver reports
  bool ended = false;     // a failure has been handed to the main loop
  bool break_pending = false;
  int64_t last_video_arrival = 0; // monotonic ns of the latest access unit, 0: none
  bool foreign_said = false;      // packets of another sender were said
  bool oversized_said = false;    // a video frame dropped for its size was said
  uint64_t oversized = 0;         // video frames dropped for their size
};

namespace {

// Frames carry this much more than their timeline's time: media of the
// other streams a little ahead of the video's first frame, and the first
// frames' decoding times, stay above zero.
constexpr int64_t OWN_PTS_OFFSET = int64_t{1000} * 1000 * 1000;

// A camera that sent no video for this long has paused: what follows
// begins a new run (a segment that spans the pause would hold seconds of
// nothing that players stall on).
constexpr int64_t VIDEO_PAUSE_NS = int64_t{2} * 1000 * 1000 * 1000;

// Seconds between two rounds of receiver reports.
constexpr gint64 RECEIVER_REPORT_SECONDS = 5;

// Relays stopped whose release has not been reported yet (main loop).
int releasing = 0;

receive_pool_t &receive_pool() {
  static receive_pool_t pool;
  return pool;
}

size_t next_affinity() {
  static size_t turn = 0;
  return turn++;
}

// A failure seen on the receive loop, handed to the main loop.
struct posted_failure_t {
  relay_ref relay;
  relay_failure_t failure;
};

gboolean deliver_failure(gpointer data) {
  auto *posted = static_cast<posted_failure_t *>(data);
  std::shared_ptr<relay_t> relay = posted->relay.lock();
  if (relay != nullptr && !relay->stopped)
    fail(relay, posted->failure);
  return G_SOURCE_REMOVE;
}

void free_posted_failure(gpointer data) {
  delete static_cast<posted_failure_t *>(data);
}

void post_failure(relay_t *relay, own_media_t *media, const relay_failure_t &failure) {
  if (media->ended)
    return;
  media->ended = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_failure, new posted_failure_t{relay->self, failure},
                  free_posted_failure);
}

// Real time (µs) of a monotonic instant (ns).
gint64 real_time_of(int64_t arrival_ns) {
  gint64 ago = g_get_monotonic_time() - arrival_ns / 1000;
  return g_get_real_time() - std::max<gint64>(ago, 0);
}

void write_failed(relay_t *relay, own_media_t *media) {
  relay_failure_t failure;
  failure.what = relay_end_t::write;
  segmenter_failure(relay->segmenter, &failure.code, &failure.path);
  post_failure(relay, media, failure);
}

// Packets let go by a stream's window, in order: into frames, onto the
// timeline, into the segmenter.
void take_released(relay_t *relay, own_media_t *media, own_stream_t &stream) {
  for (rtp_arrival_t &arrival : media->released) {
    if (arrival.restart && stream.had_packet) {
      // A new source, or timestamps that jumped: the timeline follows it.
      // The video's ends the segment in progress there; the audio's only
      // places the audio again (its packets of the same change come just
      // before or after the video's, and one change makes one break).
      rtp_timeline_restart(&media->timeline, stream.clock);
      if (stream.video)
        media->break_pending = true;
    }
    stream.had_packet = true;
    relay->released.fetch_add(1, std::memory_order_relaxed);
    if (arrival.lost_before > 0)
      relay->lost.fetch_add(arrival.lost_before, std::memory_order_relaxed);
    if (stream.video) {
      h264_depay_push(&stream.h264, arrival, &media->units);
    } else if (stream.audio_type == AUDIO_MPEG4_GENERIC) {
      aac_generic_push(&stream.generic, arrival, &media->frames);
    } else {
      aac_latm_push(&stream.latm, arrival, &media->frames);
    }
  }
  media->released.clear();
  if (stream.video && stream.h264.counts.oversized != media->oversized) {
    relay->oversized.fetch_add(stream.h264.counts.oversized - media->oversized, std::memory_order_relaxed);
    media->oversized = stream.h264.counts.oversized;
    if (!media->oversized_said) {
      media->oversized_said = true;
      g_message("camera %s: a video frame larger than %zu MiB was dropped (a frame that never ends?)",
                relay->request.camera.name.c_str(), H264_MAX_ACCESS_UNIT >> 20);
    }
  }
  for (const h264_access_unit_t &unit : media->units) {
    int64_t pts = 0;
    if (!rtp_timeline_pts(&media->timeline, stream.clock, unit.timestamp, unit.arrival_ns, &pts))
      continue;
    pts += OWN_PTS_OFFSET;
    if (pts < 0)
      continue;
    if (media->last_video_arrival != 0 && unit.arrival_ns - media->last_video_arrival > VIDEO_PAUSE_NS)
      media->break_pending = true;
    media->last_video_arrival = unit.arrival_ns;
    if (media->break_pending) {
      media->break_pending = false;
      if (!segmenter_break(relay->segmenter)) {
        write_failed(relay, media);
        break;
      }
    }
    relay->flow_count.fetch_add(1, std::memory_order_relaxed);
    segmenter_video_t video;
    video.data = unit.data.data();
    video.size = unit.data.size();
    video.pts = static_cast<guint64>(pts);
    video.key = unit.key;
    video.arrived = real_time_of(unit.arrival_ns);
    if (!segmenter_push_video(relay->segmenter, video)) {
      write_failed(relay, media);
      break;
    }
  }
  media->units.clear();
  for (const aac_frame_t &frame : media->frames) {
    int64_t pts = 0;
    if (!rtp_timeline_pts(&media->timeline, stream.clock, frame.timestamp, frame.arrival_ns, &pts))
      continue;
    pts += OWN_PTS_OFFSET;
    if (pts < 0)
      continue;
    if (!segmenter_push_audio(relay->segmenter, frame.data.data(), frame.data.size(),
                              static_cast<guint64>(pts))) {
      write_failed(relay, media);
      break;
    }
  }
  media->frames.clear();
}

// Packets of another sender than the camera were dropped: counted, and
// said once a session.
void foreign_packets(relay_t *relay, own_media_t *media, uint64_t count, const std::string &what) {
  relay->request.counters->foreign_packets.fetch_add(count, std::memory_order_relaxed);
  if (media->foreign_said)
    return;
  media->foreign_said = true;
  g_message("camera %s: packets from %s are dropped: they are not the camera's (counted in the metrics)",
            relay->request.camera.name.c_str(), what.c_str());
}

// An address as an operator writes it, with its port unless that is 0.
std::string address_text(const sockaddr_storage &address) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::string text;
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, host, sizeof host);
    text = "[" + std::string(host) + "]";
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, host, sizeof host);
    text = host;
  }
  const uint16_t port = address_port(address);
  return port != 0 ? text + ":" + std::to_string(port) : text;
}

void take_rtp(relay_t *relay, own_media_t *media, own_stream_t &stream, const datagram_t &datagram,
              int64_t arrival_ns) {
  relay->packets.fetch_add(1, std::memory_order_relaxed);
  relay->bytes.fetch_add(datagram.size, std::memory_order_relaxed);
  const uint64_t foreign = stream.seq.counts.foreign;
  rtp_sequence_push(&stream.seq, datagram.data, datagram.size, arrival_ns, &media->released);
  if (stream.seq.counts.foreign != foreign) {
    char what[64];
    snprintf(what, sizeof what, "another RTP source than SSRC %08x", stream.seq.ssrc);
    foreign_packets(relay, media, stream.seq.counts.foreign - foreign, what);
  }
  take_released(relay, media, stream);
}

void take_rtcp(relay_t *relay, own_media_t *media, own_stream_t &stream, const datagram_t &datagram,
               int64_t arrival_ns) {
  rtcp_info_t info;
  if (!rtcp_parse(datagram.data, datagram.size, &info) || !stream.seq.started)
    return;
  for (const rtcp_sender_report_t &report : info.sender_reports) {
    if (report.ssrc != stream.seq.ssrc)
      continue;
    rtp_timeline_sender_report(&media->timeline, stream.clock, report.ntp, report.rtp_timestamp);
    stream.sr.have = true;
    stream.sr.ntp = report.ntp;
    stream.sr.arrival_ns = arrival_ns;
  }
  for (uint32_t ssrc : info.bye) {
    if (ssrc != stream.seq.ssrc || media->ended)
      continue;
    const camera_conf_t &camera = relay->request.camera;
    g_debug("RTCP BYE from %08x (camera %s)", ssrc, camera.name.c_str());
    g_message("[eos] end of stream from %s (camera %s)", mask_credentials(camera.url).c_str(),
              camera.name.c_str());
    relay_failure_t failure;
    failure.what = relay_end_t::end_of_stream;
    post_failure(relay, media, failure);
  }
}

// Gaps held too long are given up, and receiver reports go out every few
// seconds.
void keep_up(relay_t *relay, own_media_t *media, gint64 now_us) {
  for (own_stream_t &stream : media->streams) {
    rtp_sequence_poll(&stream.seq, now_us * 1000, &media->released);
    if (!media->released.empty())
      take_released(relay, media, stream);
  }
  if (now_us - media->last_report < RECEIVER_REPORT_SECONDS * G_USEC_PER_SEC)
    return;
  media->last_report = now_us;
  for (own_stream_t &stream : media->streams) {
    if (!stream.seq.started)
      continue;
    std::vector<rtcp_report_block_t> blocks{rtcp_report_block(&stream.seq.stats, stream.sr, now_us * 1000)};
    std::vector<uint8_t> report;
    rtcp_build_receiver_report(media->ssrc, blocks, "vidstow@localhost", &report);
    receive_pool().send(stream.rtcp_id, report.data(), report.size(), stream.conf.rtcp_channel);
  }
}

// Drops the session's sockets from the receive pool; afterwards the media
// state is the main loop's again.
void detach_sockets(relay_t *relay) {
  for (uint64_t id : relay->socket_ids)
    receive_pool().remove(id);
  relay->socket_ids.clear();
}

// A message or the end of the TCP connection, read on the receive loop,
// handed to the session on the main loop.
struct posted_wire_t {
  relay_ref relay;
  bool closed = false;
  wire_message_t message;
  std::string reason;
};

gboolean deliver_wire(gpointer data) {
  auto *posted = static_cast<posted_wire_t *>(data);
  std::shared_ptr<relay_t> relay = posted->relay.lock();
  if (relay == nullptr || relay->stopped || relay->session == nullptr)
    return G_SOURCE_REMOVE;
  if (posted->closed)
    rtsp_session_closed(relay->session.get(), posted->reason);
  else
    rtsp_session_message(relay->session.get(), posted->message);
  return G_SOURCE_REMOVE;
}

void free_posted_wire(gpointer data) {
  delete static_cast<posted_wire_t *>(data);
}

void post_wire(relay_t *relay, posted_wire_t *posted) {
  posted->relay = relay->self;
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver_wire, posted, free_posted_wire);
}

// The streams are set up again over interleaved TCP on a new connection;
// the media check starts again.
void move_to_tcp(relay_t *relay) {
  g_clear_handle_id(&relay->udp_timer, g_source_remove);
  detach_sockets(relay);
  relay->over_udp = false;
  relay->loss_marks.clear();
  relay->flow_since = g_get_monotonic_time();
  relay->flow_packets = relay->packets.load();
  relay->flow_bytes = relay->bytes.load();
  rtsp_session_restart_tcp(relay->session.get());
}

// Over UDP no packet came within the wait after PLAY: the streams are set
// up again over TCP.
gboolean udp_wait_over(gpointer data) {
  std::shared_ptr<relay_t> relay = static_cast<relay_ref *>(data)->lock();
  if (relay == nullptr || relay->stopped)
    return G_SOURCE_REMOVE;
  relay->udp_timer = 0;
  if (relay->packets.load() != 0 || relay->session == nullptr)
    return G_SOURCE_REMOVE;
  // Said in the words operators know from before.
  g_message("[%s] Could not receive any UDP packets for %.4f seconds, maybe your firewall is blocking it. "
            "Retrying using a tcp connection. (camera %s)",
            g_quark_to_string(GST_RESOURCE_ERROR),
            static_cast<double>(relay->request.settings->udp_timeout) / G_USEC_PER_SEC,
            relay->request.camera.name.c_str());
  move_to_tcp(relay.get());
  return G_SOURCE_REMOVE;
}

// The streams play: their sockets go to the receive pool.
void own_playing(relay_t *relay, const rtsp_playing_t &playing) {
  detach_sockets(relay);
  const bool again = relay->media != nullptr && relay->flow_count.load() > 0;
  auto media = std::make_shared<own_media_t>();
  // The same session playing anew (moved to TCP): its timestamps start
  // again, and so does the segment.
  media->break_pending = again;
  relay->over_udp = !playing.tcp;
  relay->loss_marks.clear();
  media->ssrc = g_random_int();
  media->last_report = g_get_monotonic_time();
  const own_media_t &described = *relay->media_templates;
  for (const rtsp_stream_t &conf : playing.streams) {
    auto known = std::find_if(described.streams.begin(), described.streams.end(),
                              [&conf](const own_stream_t &s) { return s.conf.media == conf.media; });
    if (known == described.streams.end())
      continue;
    own_stream_t stream;
    stream.video = known->video;
    stream.audio_type = known->audio_type;
    stream.h264 = known->h264;
    stream.generic = known->generic;
    stream.latm = known->latm;
    stream.conf = conf;
    guint rate = conf.clock_rate != 0 ? conf.clock_rate : (stream.video ? 90000 : 48000);
    // A gap waits two reads of the receive loop: a packet the network
    // swapped with the next may come one tick after it.
    rtp_sequence_init(&stream.seq, rate, RTP_MAX_HELD, 2 * RECEIVE_TICK_US * 1000);
    media->streams.push_back(std::move(stream));
  }
  // The video is the timeline's reference: first.
  std::stable_sort(media->streams.begin(), media->streams.end(),
                   [](const own_stream_t &a, const own_stream_t &b) { return a.video && !b.video; });
  // The session's timeline is placed once: streams played again (over TCP
  // after UDP) go on from where its frames were, as after a new source,
  // rather than from 0 under frames already written.
  const own_media_t *before = relay->media.get();
  const bool continued = before != nullptr && before->timeline.streams.size() == media->streams.size();
  if (continued) {
    media->timeline = before->timeline;
    media->last_video_arrival = before->last_video_arrival;
  } else if (before != nullptr) {
    media->break_pending = true;
  }
  for (size_t i = 0; i < media->streams.size(); i++) {
    own_stream_t &stream = media->streams[i];
    if (continued) {
      stream.clock = i;
      rtp_timeline_restart(&media->timeline, i);
    } else {
      stream.clock = rtp_timeline_add(&media->timeline, stream.seq.clock_rate);
    }
    if (stream.conf.has_rtptime)
      rtp_timeline_rtp_info(&media->timeline, stream.clock, stream.conf.rtptime);
  }
  relay->media = media;
  size_t affinity = next_affinity();
  std::shared_ptr<relay_t> self = relay->self.lock();
  own_media_t *m = media.get();
  if (playing.tcp) {
    uint64_t id = receive_pool().add_tcp(
        playing.tcp_fd, affinity, playing.already, playing.channels, playing.writer,
        [self, media, m](const datagram_t *datagrams, size_t count, gint64 arrival_us) {
          for (size_t k = 0; k < count; k++)
            for (own_stream_t &stream : m->streams) {
              if (datagrams[k].channel == stream.conf.rtp_channel)
                take_rtp(self.get(), m, stream, datagrams[k], arrival_us * 1000);
              else if (datagrams[k].channel == stream.conf.rtcp_channel)
                take_rtcp(self.get(), m, stream, datagrams[k], arrival_us * 1000);
            }
          keep_up(self.get(), m, arrival_us);
        },
        [self](wire_message_t &message) {
          auto *posted = new posted_wire_t();
          posted->message = message;
          post_wire(self.get(), posted);
        },
        [self](const std::string &reason) {
          auto *posted = new posted_wire_t();
          posted->closed = true;
          posted->reason = reason;
          post_wire(self.get(), posted);
        });
    relay->socket_ids.push_back(id);
    for (own_stream_t &stream : media->streams)
      stream.rtcp_id = id;
    return;
  }
  // Media is taken from the camera's address only, and from its ports
  // where it gave them.
  auto source_of = [self, media, m](const rtsp_stream_t &conf, int port) {
    udp_source_t source;
    source.address = conf.source;
    source.length = conf.source_len;
    if (port > 0 && port < 65536) {
      auto value = htons(static_cast<guint16>(port));
      if (source.address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&source.address)->sin6_port = value;
      else
        reinterpret_cast<sockaddr_in *>(&source.address)->sin_port = value;
    }
    const std::string camera = address_text(source.address);
    source.on_foreign = [self, media, m, camera](const sockaddr_storage &from, size_t count) {
      foreign_packets(self.get(), m, count, address_text(from) + " (the camera is " + camera + ")");
    };
    return source;
  };
  for (size_t i = 0; i < media->streams.size(); i++) {
    own_stream_t &stream = media->streams[i];
    relay->socket_ids.push_back(receive_pool().add_udp(
        stream.conf.rtp_fd, affinity,
        [self, media, m, i](const datagram_t *datagrams, size_t count, gint64 arrival_us) {
          for (size_t k = 0; k < count; k++)
            take_rtp(self.get(), m, m->streams[i], datagrams[k], arrival_us * 1000);
          keep_up(self.get(), m, arrival_us);
        },
        nullptr, 0, source_of(stream.conf, stream.conf.server_rtp_port)));
    stream.rtcp_id = receive_pool().add_udp(
        stream.conf.rtcp_fd, affinity,
        [self, media, m, i](const datagram_t *datagrams, size_t count, gint64 arrival_us) {
          for (size_t k = 0; k < count; k++)
            take_rtcp(self.get(), m, m->streams[i], datagrams[k], arrival_us * 1000);
          keep_up(self.get(), m, arrival_us);
        },
        reinterpret_cast<const sockaddr *>(&stream.conf.server_rtcp), stream.conf.server_rtcp_len,
        source_of(stream.conf, stream.conf.server_rtcp_port));
    relay->socket_ids.push_back(stream.rtcp_id);
  }
  if (relay->udp_timer == 0 && relay->packets.load() == 0 &&
      relay->request.settings->transport == transport_t::automatic)
    relay->udp_timer = g_timeout_add_full(G_PRIORITY_DEFAULT,
                                          static_cast<guint>(relay->request.settings->udp_timeout / 1000),
                                          udp_wait_over, new relay_ref(relay->self), free_ref);
}

// The encoding name (upper case) and clock rate of a media's first format.
std::string encoding_of(const GstSDPMedia *media) {
  const gchar *rtpmap = gst_sdp_media_get_attribute_val(media, "rtpmap");
  if (rtpmap == nullptr)
    return {};
  const gchar *space = strchr(rtpmap, ' ');
  std::string name = space != nullptr ? space + 1 : rtpmap;
  name = name.substr(0, name.find('/'));
  g_autofree gchar *upper = g_ascii_strup(name.c_str(), -1);
  return upper;
}

std::string fmtp_of(const GstSDPMedia *media) {
  const gchar *fmtp = gst_sdp_media_get_attribute_val(media, "fmtp");
  return fmtp != nullptr ? fmtp : "";
}

// The session's description: the H.264 video and the audio of the type
// the probe found are set up.
void own_described(relay_t *relay, const GstSDPMessage *sdp) {
  auto templates = std::make_shared<own_media_t>();
  std::vector<int> chosen;
  bool have_video = false;
  bool have_audio = false;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
    std::string encoding = encoding_of(media);
    own_stream_t stream;
    stream.conf.media = static_cast<int>(i);
    if (!have_video && g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 && encoding == "H264") {
      stream.video = true;
      std::string sprop = rtp_fmtp_get(rtp_fmtp_parse(fmtp_of(media)), "sprop-parameter-sets");
      if (!sprop.empty())
        h264_depay_set_sprop(&stream.h264, sprop);
      have_video = true;
    } else if (!have_audio && g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0 &&
               relay->request.audio_type == AUDIO_MPEG4_GENERIC && encoding == "MPEG4-GENERIC") {
      stream.audio_type = AUDIO_MPEG4_GENERIC;
      if (!aac_generic_init(&stream.generic, fmtp_of(media)))
        continue;
      have_audio = true;
    } else if (!have_audio && g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0 &&
               relay->request.audio_type == AUDIO_MPEG_LATM && encoding == "MP4A-LATM") {
      stream.audio_type = AUDIO_MPEG_LATM;
      if (!aac_latm_init(&stream.latm, fmtp_of(media)))
        continue;
      have_audio = true;
    } else {
      continue;
    }
    chosen.push_back(static_cast<int>(i));
    templates->streams.push_back(std::move(stream));
  }
  if (!have_video) {
    relay_failure_t failure;
    failure.what = relay_end_t::error;
    failure.line = "[rtsp] no H.264 video in the description of " +
                   mask_credentials(relay->request.camera.url) + " (camera " + relay->request.camera.name +
                   ")";
    fail(relay->self.lock(), failure);
    return;
  }
  segmenter_take_direct(relay->segmenter, have_audio);
  // Kept for every PLAY of the session (again after a restart over TCP).
  relay->media_templates = templates;
  rtsp_session_setup(relay->session.get(), chosen);
}

void own_start(const std::shared_ptr<relay_t> &relay) {
  const camera_conf_t &camera = relay->request.camera;
  const settings_t &settings = *relay->request.settings;
  rtsp_options_t options;
  options.url = camera.url;
  if (camera.auth != 0) {
    options.user = camera.user;
    options.pass = camera.pass;
  }
  options.tcp = settings_tcp_only(settings);
  relay_t *raw = relay.get();
  rtsp_callbacks_t callbacks;
  callbacks.described = [raw](const GstSDPMessage *sdp) { own_described(raw, sdp); };
  callbacks.playing = [raw](const rtsp_playing_t &playing) {
    raw->flow_since = g_get_monotonic_time();
    own_playing(raw, playing);
  };
  callbacks.failed = [raw](rtsp_failure_t kind, const std::string &reason) {
    std::shared_ptr<relay_t> self = raw->self.lock();
    if (kind == rtsp_failure_t::login) {
      g_debug("relay: %s (camera %s)", reason.c_str(), raw->request.camera.name.c_str());
      fail(self, relay_end_t::login_refused, reason);
      return;
    }
    session_error(self, reason);
  };
  callbacks.ended = [raw](const std::string &reason) {
    const camera_conf_t &conf = raw->request.camera;
    g_debug("session ended: %s (camera %s)", reason.c_str(), conf.name.c_str());
    g_message("[eos] end of stream from %s (camera %s)", mask_credentials(conf.url).c_str(),
              conf.name.c_str());
    fail(raw->self.lock(), relay_end_t::end_of_stream);
  };
  callbacks.noted = [raw](const std::string &note) {
    g_message("[rtsp] %s (camera %s)", note.c_str(), raw->request.camera.name.c_str());
  };
  std::shared_ptr<rtsp_handover_t> handover = relay->request.handover;
  relay->request.handover.reset();
  if (handover != nullptr && handover->session != nullptr && handover->sdp != nullptr) {
    // The probe's session: the relay goes on with it, on the same
    // connection, from its description.
    relay->session = std::move(handover->session);
    *handover->route = std::move(callbacks);
    own_described(raw, handover->sdp);
    return;
  }
  relay->session = rtsp_session_start(options, std::move(callbacks));
}

// The relay is released: its sockets are out of the
// pool, the session is being torn down, and its last segment is listed.
gboolean own_released(gpointer data) {
  std::unique_ptr<std::shared_ptr<relay_t>> held(static_cast<std::shared_ptr<relay_t> *>(data));
  relay_t *relay = held->get();
  releasing--;
  relay->events.released(relay->user, relay->next_file);
#ifdef __GLIBC__
  // The receive loops allocate from malloc's per-thread arenas, and what
  // they free stays there: with cameras failing and coming back the
  // resident size creeps up, all of it free memory. Hand it back.
  malloc_trim(0);
#endif
  return G_SOURCE_REMOVE;
}

} // namespace

gint64 stall_limit_seconds(int32_t target_duration) {
  return std::max<gint64>(20, 3 * static_cast<gint64>(target_duration));
}

std::shared_ptr<relay_t> relay_start(const relay_request_t &request, const relay_events_t &events,
                                     gpointer user) {
  const settings_t &settings = *request.settings;
  auto relay = std::make_shared<relay_t>();
  relay->request = request;
  relay->events = events;
  relay->user = user;
  relay->self = relay;
  relay->flow_since = g_get_monotonic_time();
  relay->segments_seen = request.counters->segments.load();
  relay->segmenter =
      segmenter_new(request.dir_fd, request.dir, static_cast<guint64>(settings.target_duration) * GST_SECOND,
                    request.store->next_file, segment_closed, relay.get());
  relay->flow_timer =
      g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 2, check_flow, new relay_ref(relay), free_ref);
  // The owner hears once the first segment is listed: a camera may keep its
  // session and send nothing.
  own_start(relay);
  g_debug("session start: %s (camera %s)", mask_credentials(request.camera.url).c_str(),
          relay->request.camera.name.c_str());
  return relay;
}

void relay_stop(const std::shared_ptr<relay_t> &relay) {
  if (relay->stopped)
    return;
  relay->stopped = true;
  g_clear_handle_id(&relay->flow_timer, g_source_remove);
  g_clear_handle_id(&relay->udp_timer, g_source_remove);
  detach_sockets(relay.get());
  if (relay->session != nullptr)
    rtsp_session_stop(std::move(relay->session));
  // Nothing reads the sockets any more: the segment in progress is listed
  // now (a stopping service waits for no more), the owner hears of the
  // release from the main loop.
  relay->next_file = segmenter_finish(relay->segmenter);
  relay->segmenter.reset();
  relay->media.reset();
  relay->media_templates.reset();
  releasing++;
  g_idle_add(own_released, new std::shared_ptr<relay_t>(relay));
}

int relays_releasing() {
  return releasing;
}
