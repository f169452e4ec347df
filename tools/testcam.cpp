// vidstow-testcam: a live RTSP camera on 127.0.0.1 for vidstow's tests and
// benchmarks.
//
// It serves one mount whose streams are encoded the way real cameras send
// them (H.264 or H.265 video; AAC in either RTP packing, or G.711 u-law
// audio). The media is shared, so any number of clients costs a single
// encode. When the server is ready it prints its URL as one line on stdout;
// everything else goes to stderr. With --log-requests it also writes one line
// to stderr for every request it answers, so that a test can tell what a
// client asked and how often it tried to log in.

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Milliseconds of jitter buffering the media's RTP session asks for. We only
// send, so keep it small.
constexpr guint kFactoryLatencyMs = 50;
// Pending connections the listening socket queues, so that a benchmark can
// open a hundred clients at once without the kernel refusing some of them.
constexpr gint kListenBacklog = 256;
// How often expired RTSP sessions (clients that vanished without TEARDOWN)
// are reaped.
constexpr guint kSessionCleanupSeconds = 2;
// Longest a clean shutdown may take before the process gives up on it.
constexpr unsigned kShutdownGraceSeconds = 5;

constexpr const char *kPasswordEnv = "VIDSTOW_TESTCAM_PASS";
constexpr const char *kViewerRole = "viewer";

enum class VideoKind { kH264, kH265, kNone };
enum class AudioKind { kNone, kAacGeneric, kAacLatm, kPcmu };

struct Options {
  int port = 8554;
  std::string path = "/cam";
  VideoKind video = VideoKind::kH264;
  AudioKind audio = AudioKind::kNone;
  bool audio_first = false;
  bool auth = false;
  std::string user;
  std::string pass;
  int width = 640;
  int height = 360;
  int fps = 25;
  double gop_seconds = 1.0;
  int bitrate_kbps = 1000;
  double stall_after_seconds = 0.0;
  double end_after_seconds = 0.0;
  std::string pattern = "smpte";
  bool log_requests = false;
  int bframes = 0;
  double pause_at_seconds = 0.0;
  double pause_for_seconds = 0.0;
  double no_keyframes_after_seconds = 0.0;
  bool auth_setup_only = false;
  bool udp_blackhole = false;
  bool digest = false;
  int session_timeout = 0;
  std::string redirect_from;
};

// Set once the stall deadline has passed; read from streaming threads.
std::atomic<bool> g_stalled{false};
// Set while a --pause-at pause lasts.
std::atomic<bool> g_paused{false};
// Set once the --no-keyframes-after deadline has passed, cleared again by
// the next PLAY: the encoder's key frames are dropped meanwhile.
std::atomic<bool> g_no_keyframes{false};

// --udp-blackhole: what goes out over UDP never leaves. Set before the
// server starts.
bool g_udp_blackhole = false;

// --auth-setup-only: the Authorization header SETUP and PLAY must carry;
// empty when the server's own authentication applies. Set before the server
// starts.
std::string g_setup_credentials;

void usage_error(const std::string &message) {
  std::fprintf(stderr, "vidstow-testcam: %s (see --help)\n", message.c_str());
}

constexpr double kLongestDelaySeconds = 86400.0;

// Whether a delay option is between 0 (never) and a day; says so if not.
bool delay_ok(double seconds, const char *option) {
  if (seconds >= 0.0 && seconds <= kLongestDelaySeconds) {
    return true;
  }
  usage_error(std::string(option) + " must be between 0 and 86400 seconds");
  return false;
}

bool parse_video(const std::string &text, VideoKind &out) {
  if (text == "h264") {
    out = VideoKind::kH264;
  } else if (text == "h265") {
    out = VideoKind::kH265;
  } else if (text == "none") {
    out = VideoKind::kNone;
  } else {
    return false;
  }
  return true;
}

bool parse_audio(const std::string &text, AudioKind &out) {
  if (text == "none") {
    out = AudioKind::kNone;
  } else if (text == "aac-generic") {
    out = AudioKind::kAacGeneric;
  } else if (text == "aac-latm") {
    out = AudioKind::kAacLatm;
  } else if (text == "pcmu") {
    out = AudioKind::kPcmu;
  } else {
    return false;
  }
  return true;
}

bool is_pattern_name(const std::string &text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool is_mount_path(const std::string &text) {
  if (text.size() < 2 || text.front() != '/') {
    return false;
  }
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '?' || c == '#' || c == '%') {
      return false;
    }
  }
  return true;
}

// Parses the command line (and the password environment variable) into
// |out|. GStreamer's own options are accepted too, and GStreamer gets
// initialised on the way. Returns false after printing a message.
bool parse_options(int &argc, char **&argv, Options &out) {
  gint port = out.port;
  g_autofree gchar *path = nullptr;
  g_autofree gchar *video = nullptr;
  g_autofree gchar *audio = nullptr;
  gboolean audio_first = FALSE;
  g_autofree gchar *user = nullptr;
  g_autofree gchar *pass = nullptr;
  gint width = out.width;
  gint height = out.height;
  gint fps = out.fps;
  gdouble gop = out.gop_seconds;
  gint bitrate = out.bitrate_kbps;
  gdouble stall_after = out.stall_after_seconds;
  gdouble end_after = out.end_after_seconds;
  g_autofree gchar *pattern = nullptr;
  gboolean log_requests = FALSE;
  gint bframes = out.bframes;
  gdouble pause_at = out.pause_at_seconds;
  gdouble pause_for = out.pause_for_seconds;
  gdouble no_keyframes_after = out.no_keyframes_after_seconds;
  gboolean auth_setup_only = FALSE;
  gboolean udp_blackhole = FALSE;
  gboolean digest = FALSE;
  gint session_timeout = 0;
  g_autofree gchar *redirect_from = nullptr;

  const GOptionEntry entries[] = {
      {"port", 0, 0, G_OPTION_ARG_INT, &port, "TCP port to listen on, 0 picks a free one (default 8554)",
       "N"},
      {"path", 0, 0, G_OPTION_ARG_STRING, &path, "Mount path (default /cam)", "/PATH"},
      {"video", 0, 0, G_OPTION_ARG_STRING, &video, "Video codec: h264, h265 or none (default h264)", "KIND"},
      {"audio", 0, 0, G_OPTION_ARG_STRING, &audio,
       "Audio: none, aac-generic, aac-latm or pcmu (default none)", "KIND"},
      {"audio-first", 0, 0, G_OPTION_ARG_NONE, &audio_first,
       "List the audio stream before the video stream in the SDP", nullptr},
      {"user", 0, 0, G_OPTION_ARG_STRING, &user, "Require RTSP Basic authentication as this user", "USER"},
      {"pass", 0, 0, G_OPTION_ARG_STRING, &pass, "Password for --user (default: $VIDSTOW_TESTCAM_PASS)",
       "PASS"},
      {"width", 0, 0, G_OPTION_ARG_INT, &width, "Video width, even (default 640)", "PX"},
      {"height", 0, 0, G_OPTION_ARG_INT, &height, "Video height, even (default 360)", "PX"},
      {"fps", 0, 0, G_OPTION_ARG_INT, &fps, "Frames per second (default 25)", "N"},
      {"gop", 0, 0, G_OPTION_ARG_DOUBLE, &gop, "Seconds between keyframes (default 1)", "SECONDS"},
      {"bitrate", 0, 0, G_OPTION_ARG_INT, &bitrate, "Video bitrate in kbit/s (default 1000)", "KBPS"},
      {"stall-after", 0, 0, G_OPTION_ARG_DOUBLE, &stall_after,
       "Stop sending media this long after start while sessions stay up (default 0 = never)", "SECONDS"},
      {"end-after", 0, 0, G_OPTION_ARG_DOUBLE, &end_after,
       "End the stream this long after start: end of stream, an RTCP BYE to every client (default 0 = "
       "never)",
       "SECONDS"},
      {"pattern", 0, 0, G_OPTION_ARG_STRING, &pattern,
       "videotestsrc pattern, e.g. smpte, ball, snow (default smpte, scrolling)", "NAME"},
      {"log-requests", 0, 0, G_OPTION_ARG_NONE, &log_requests,
       "Print a line on stderr for every RTSP request answered: seconds since start, method, path, "
       "whether it carried an Authorization header, the status answered and login=refused for a refused "
       "login",
       nullptr},
      {"bframes", 0, 0, G_OPTION_ARG_INT, &bframes,
       "H.264 only: encode in High profile with this many B-frames between reference frames (default 0)",
       "N"},
      {"pause-at", 0, 0, G_OPTION_ARG_DOUBLE, &pause_at,
       "Stop sending media this long after start, sessions staying up, for --pause-for seconds (default 0 = "
       "never)",
       "SECONDS"},
      {"pause-for", 0, 0, G_OPTION_ARG_DOUBLE, &pause_for,
       "How long the --pause-at pause lasts; then media flows again", "SECONDS"},
      {"no-keyframes-after", 0, 0, G_OPTION_ARG_DOUBLE, &no_keyframes_after,
       "Stop sending key frames (the other frames still go) this long after start, until the next PLAY of a "
       "session (default 0 = never)",
       "SECONDS"},
      {"auth-setup-only", 0, 0, G_OPTION_ARG_NONE, &auth_setup_only,
       "With --user: answer OPTIONS and DESCRIBE to anyone, and ask for the credentials at SETUP and PLAY",
       nullptr},
      {"udp-blackhole", 0, 0, G_OPTION_ARG_NONE, &udp_blackhole,
       "Accept RTP over UDP but never send it (as behind a firewall that drops it); RTP over TCP flows",
       nullptr},
      {"digest", 0, 0, G_OPTION_ARG_NONE, &digest, "With --user: ask for a Digest login instead of Basic",
       nullptr},
      {"session-timeout", 0, 0, G_OPTION_ARG_INT, &session_timeout,
       "Seconds a session lives without a keep-alive, said in the Session header (default 60)", "SECONDS"},
      {"redirect-from", 0, 0, G_OPTION_ARG_STRING, &redirect_from,
       "Answer DESCRIBE of this path with 302 and the URL of the mount", "/PATH"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };

  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(
      context, "Serves a live test camera over RTSP on 127.0.0.1 and prints its URL on stdout.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_group(context, gst_init_get_option_group());

  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    usage_error(error->message);
    return false;
  }
  if (argc > 1) {
    usage_error(std::string("unexpected argument '") + argv[1] + "'");
    return false;
  }

  if (port < 0 || port > 65535) {
    usage_error("--port must be between 0 and 65535");
    return false;
  }
  out.port = port;

  if (path != nullptr) {
    out.path = path;
  }
  if (!is_mount_path(out.path)) {
    usage_error("--path must start with '/' and name a mount, e.g. /cam");
    return false;
  }

  if (video != nullptr && !parse_video(video, out.video)) {
    usage_error(std::string("unknown --video '") + video + "'");
    return false;
  }
  if (audio != nullptr && !parse_audio(audio, out.audio)) {
    usage_error(std::string("unknown --audio '") + audio + "'");
    return false;
  }
  if (out.video == VideoKind::kNone && out.audio == AudioKind::kNone) {
    usage_error("nothing to serve: both --video and --audio are none");
    return false;
  }
  out.audio_first = audio_first != FALSE;
  out.log_requests = log_requests != FALSE;
  out.udp_blackhole = udp_blackhole != FALSE;

  const char *env_pass = g_getenv(kPasswordEnv);
  if (user != nullptr) {
    if (*user == '\0' || std::string(user).find(':') != std::string::npos) {
      usage_error("--user must be non-empty and must not contain ':'");
      return false;
    }
    if (pass != nullptr) {
      out.pass = pass;
    } else if (env_pass != nullptr) {
      out.pass = env_pass;
    } else {
      usage_error(std::string("--user needs --pass or $") + kPasswordEnv);
      return false;
    }
    out.auth = true;
    out.user = user;
  } else if (pass != nullptr) {
    usage_error("--pass needs --user");
    return false;
  }
  if (auth_setup_only != FALSE && !out.auth) {
    usage_error("--auth-setup-only needs --user");
    return false;
  }
  out.auth_setup_only = auth_setup_only != FALSE;
  if (digest != FALSE && (!out.auth || out.auth_setup_only)) {
    usage_error("--digest needs --user, without --auth-setup-only");
    return false;
  }
  out.digest = digest != FALSE;
  if (session_timeout < 0 || session_timeout > 3600) {
    usage_error("--session-timeout must be between 1 and 3600 seconds");
    return false;
  }
  out.session_timeout = session_timeout;
  if (redirect_from != nullptr) {
    out.redirect_from = redirect_from;
    if (!is_mount_path(out.redirect_from) || out.redirect_from == out.path) {
      usage_error("--redirect-from must be a path other than the mount's");
      return false;
    }
  }

  if (width < 2 || width > 7680 || width % 2 != 0 || height < 2 || height > 4320 || height % 2 != 0) {
    usage_error("--width and --height must be even, up to 7680x4320");
    return false;
  }
  out.width = width;
  out.height = height;
  if (fps < 1 || fps > 240) {
    usage_error("--fps must be between 1 and 240");
    return false;
  }
  out.fps = fps;
  if (!(gop > 0.0) || gop > 3600.0) {
    usage_error("--gop must be a positive number of seconds");
    return false;
  }
  out.gop_seconds = gop;
  if (bitrate < 1 || bitrate > 1000000) {
    usage_error("--bitrate must be between 1 and 1000000 kbit/s");
    return false;
  }
  out.bitrate_kbps = bitrate;
  if (!delay_ok(stall_after, "--stall-after")) {
    return false;
  }
  out.stall_after_seconds = stall_after;
  if (bframes < 0 || bframes > 16) {
    usage_error("--bframes must be between 0 and 16");
    return false;
  }
  out.bframes = bframes;
  if (!delay_ok(end_after, "--end-after")) {
    return false;
  }
  out.end_after_seconds = end_after;

  if (!delay_ok(pause_at, "--pause-at") || !delay_ok(pause_for, "--pause-for")) {
    return false;
  }
  if ((pause_at > 0.0) != (pause_for > 0.0)) {
    usage_error("--pause-at and --pause-for go together");
    return false;
  }
  out.pause_at_seconds = pause_at;
  out.pause_for_seconds = pause_for;
  if (!delay_ok(no_keyframes_after, "--no-keyframes-after")) {
    return false;
  }
  out.no_keyframes_after_seconds = no_keyframes_after;

  if (pattern != nullptr) {
    out.pattern = pattern;
  }
  if (!is_pattern_name(out.pattern)) {
    usage_error("--pattern must be a videotestsrc pattern name");
    return false;
  }
  return true;
}

bool element_exists(const char *name) {
  g_autoptr(GstElementFactory) factory = gst_element_factory_find(name);
  return factory != nullptr;
}

// The media pipeline, as a gst-launch description, and the elements it uses.
struct MediaDescription {
  std::string launch;
  std::vector<std::string> elements;
  int streams = 0;
};

void add_video(const Options &o, MediaDescription &d) {
  const std::string pay = "pay" + std::to_string(d.streams++);
  const long key_int = std::max(1L, std::lround(o.gop_seconds * o.fps));
  // Without the explicit I420 the encoders may pick 4:4:4 or 10-bit, which
  // no camera sends.
  std::string branch = "videotestsrc is-live=true horizontal-speed=2 pattern=" + o.pattern +
                       " ! video/x-raw,format=I420,width=" + std::to_string(o.width) +
                       ",height=" + std::to_string(o.height) + ",framerate=" + std::to_string(o.fps) + "/1";
  d.elements.push_back("videotestsrc");
  if (o.video == VideoKind::kH264) {
    // One slice per picture: with sliced threads (part of zerolatency) the
    // payloader repeats SPS/PPS before every IDR slice, which splits an IDR
    // picture in two and makes browsers decode it half green.
    // B-frames as such cameras send them: High profile (8x8 transforms),
    // a fixed pattern, frames sent in decoding order with the presentation
    // timestamps going back and forth.
    const std::string bframes =
        o.bframes > 0 ? " bframes=" + std::to_string(o.bframes) + " b-adapt=false dct8x8=true" : "";
    branch +=
        " ! x264enc name=venc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=" +
        std::to_string(key_int) + " bitrate=" + std::to_string(o.bitrate_kbps) + bframes +
        " ! video/x-h264,stream-format=byte-stream,alignment=au" + (o.bframes > 0 ? ",profile=high" : "") +
        " ! rtph264pay name=" + pay + " pt=96 config-interval=-1";
    d.elements.push_back("x264enc");
    d.elements.push_back("rtph264pay");
  } else {
    branch += " ! x265enc name=venc tune=zerolatency speed-preset=ultrafast key-int-max=" +
              std::to_string(key_int) + " bitrate=" + std::to_string(o.bitrate_kbps) +
              " ! video/x-h265,stream-format=byte-stream,alignment=au"
              " ! rtph265pay name=" +
              pay + " pt=96 config-interval=-1";
    d.elements.push_back("x265enc");
    d.elements.push_back("rtph265pay");
  }
  d.launch += (d.launch.empty() ? "" : " ") + branch;
}

void add_audio(const Options &o, MediaDescription &d) {
  const std::string pay = "pay" + std::to_string(d.streams++);
  std::string branch;
  if (o.audio == AudioKind::kPcmu) {
    // 20 ms packets of 8 kHz mono, as G.711 phones and cameras send.
    branch = "audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=160"
             " ! audioconvert ! audioresample ! audio/x-raw,rate=8000,channels=1"
             " ! mulawenc ! rtppcmupay name=" +
             pay + " pt=0";
    d.elements.insert(d.elements.end(),
                      {"audiotestsrc", "audioconvert", "audioresample", "mulawenc", "rtppcmupay"});
  } else {
    const char *encoder = element_exists("avenc_aac") ? "avenc_aac" : "voaacenc";
    const char *payloader = o.audio == AudioKind::kAacGeneric ? "rtpmp4gpay" : "rtpmp4apay";
    branch = std::string("audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=1024"
                         " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! ") +
             encoder + " bitrate=128000 ! " + payloader + " name=" + pay + " pt=97";
    d.elements.insert(d.elements.end(),
                      {"audiotestsrc", "audioconvert", "audioresample", encoder, payloader});
  }
  d.launch += (d.launch.empty() ? "" : " ") + branch;
}

MediaDescription describe_media(const Options &o) {
  MediaDescription d;
  const bool video = o.video != VideoKind::kNone;
  const bool audio = o.audio != AudioKind::kNone;
  // gst-rtsp-server lists streams in the SDP in payloader order (pay0,
  // pay1), so the order added here is the order clients see.
  if (audio && (o.audio_first || !video)) {
    add_audio(o, d);
    if (video) {
      add_video(o, d);
    }
  } else {
    add_video(o, d);
    if (audio) {
      add_audio(o, d);
    }
  }
  return d;
}

// Checks that every element is installed and that the description parses,
// so that mistakes show up at start rather than at a client's DESCRIBE.
bool check_media(const MediaDescription &d) {
  for (const std::string &name : d.elements) {
    if (!element_exists(name.c_str())) {
      std::fprintf(stderr, "vidstow-testcam: GStreamer element '%s' is not installed\n", name.c_str());
      return false;
    }
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(("( " + d.launch + " )").c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "vidstow-testcam: bad media pipeline: %s\n",
                 error != nullptr ? error->message : "unknown error");
    return false;
  }
  return true;
}

GstPadProbeReturn drop_when_stalled(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer /*data*/) {
  bool drop = g_stalled.load(std::memory_order_relaxed) || g_paused.load(std::memory_order_relaxed);
  return drop ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// On the encoder's output: drops key frames while g_no_keyframes is set.
GstPadProbeReturn drop_keyframes(GstPad * /*pad*/, GstPadProbeInfo *info, gpointer /*data*/) {
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || !g_no_keyframes.load(std::memory_order_relaxed) ||
      GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    return GST_PAD_PROBE_OK;
  }
  return GST_PAD_PROBE_DROP;
}

void on_media_configure_keyframes(GstRTSPMediaFactory * /*factory*/, GstRTSPMedia *media, gpointer /*data*/) {
  g_autoptr(GstElement) element = gst_rtsp_media_get_element(media);
  g_autoptr(GstElement) encoder =
      GST_IS_BIN(element) ? gst_bin_get_by_name(GST_BIN(element), "venc") : nullptr;
  if (encoder == nullptr) {
    std::fprintf(stderr, "vidstow-testcam: cannot find the video encoder\n");
    return;
  }
  g_autoptr(GstPad) src = gst_element_get_static_pad(encoder, "src");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, drop_keyframes, nullptr, nullptr);
}

constexpr const char *kStallProbeKey = "vidstow-testcam-stall-probe";

void add_stall_probe(GstPad *pad) {
  if (g_object_get_data(G_OBJECT(pad), kStallProbeKey) != nullptr) {
    return;
  }
  g_object_set_data(G_OBJECT(pad), kStallProbeKey, GINT_TO_POINTER(1));
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    drop_when_stalled, nullptr, nullptr);
}

void on_rtp_output_linked(GstPad * /*pad*/, GstPad *peer, gpointer /*data*/) {
  add_stall_probe(peer);
}

// Once a media is prepared, arranges for a probe on each stream's RTP output
// that swallows packets after the stall deadline.
//
// The probe sits behind rtpbin, downstream of the point where the server
// blocks each stream while it prerolls the media (at prepare, and again
// after any seek). Dropping any earlier would starve that preroll
// and hold the client's request, and with it the whole server, until the
// preroll times out. The server links rtpbin's output to its senders only
// when the first transport is set up, so the probe goes on when that link
// is made. RTCP is left alone, as from a camera whose encoder hung.
void on_media_prepared(GstRTSPMedia *media, gpointer /*data*/) {
  const guint streams = gst_rtsp_media_n_streams(media);
  for (guint i = 0; i < streams; ++i) {
    GstRTSPStream *stream = gst_rtsp_media_get_stream(media, i);
    g_autoptr(GstPad) payload_src = gst_rtsp_stream_get_srcpad(stream);
    g_autoptr(GstPad) rtpbin_sink = gst_pad_get_peer(payload_src);
    g_autoptr(GstElement) rtpbin = rtpbin_sink != nullptr ? gst_pad_get_parent_element(rtpbin_sink) : nullptr;
    const std::string name = "send_rtp_src_" + std::to_string(gst_rtsp_stream_get_index(stream));
    g_autoptr(GstPad) rtp_src =
        rtpbin != nullptr ? gst_element_get_static_pad(rtpbin, name.c_str()) : nullptr;
    if (rtp_src == nullptr) {
      std::fprintf(stderr, "vidstow-testcam: cannot find the RTP output of stream %u\n", i);
      continue;
    }
    g_signal_connect(rtp_src, "linked", G_CALLBACK(on_rtp_output_linked), nullptr);
    g_autoptr(GstPad) output = gst_pad_get_peer(rtp_src);
    if (output != nullptr) {
      add_stall_probe(output);
    }
  }
}

void on_media_configure(GstRTSPMediaFactory * /*factory*/, GstRTSPMedia *media, gpointer /*data*/) {
  g_signal_connect(media, "prepared", G_CALLBACK(on_media_prepared), nullptr);
}

constexpr const char *kBlackholeProbeKey = "vidstow-testcam-blackhole-probe";

GstPadProbeReturn drop_all(GstPad * /*pad*/, GstPadProbeInfo * /*info*/, gpointer /*data*/) {
  return GST_PAD_PROBE_DROP;
}

void blackhole_sender(GstElement *element) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "multiudpsink") != 0) {
    return;
  }
  g_autoptr(GstPad) pad = gst_element_get_static_pad(element, "sink");
  if (pad != nullptr && g_object_get_data(G_OBJECT(pad), kBlackholeProbeKey) == nullptr) {
    g_object_set_data(G_OBJECT(pad), kBlackholeProbeKey, GINT_TO_POINTER(1));
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        drop_all, nullptr, nullptr);
  }
}

void on_element_added(GstBin * /*bin*/, GstBin * /*sub_bin*/, GstElement *element, gpointer /*data*/) {
  blackhole_sender(element);
}

// Every UDP sender of the media (RTP and RTCP of each stream) drops what it
// is given: the server makes them as the first client plays, and the client's
// UDP ports never see a packet, while RTP over TCP (the server's appsinks)
// flows as usual.
void blackhole_udp(GstRTSPMedia *media) {
  g_autoptr(GstElement) element = gst_rtsp_media_get_element(media);
  g_autoptr(GstObject) pipeline = element != nullptr ? gst_object_get_parent(GST_OBJECT(element)) : nullptr;
  if (pipeline == nullptr || !GST_IS_BIN(pipeline) ||
      g_object_get_data(G_OBJECT(pipeline), kBlackholeProbeKey) != nullptr) {
    return;
  }
  g_object_set_data(G_OBJECT(pipeline), kBlackholeProbeKey, GINT_TO_POINTER(1));
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
  g_autoptr(GstIterator) elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    blackhole_sender(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
}

// --auth-setup-only: whether the request carries the credentials.
bool authorized(GstRTSPContext *ctx) {
  gchar *value = nullptr;
  for (gint i = 0;
       ctx->request != nullptr &&
       gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &value, i) == GST_RTSP_OK;
       i++) {
    if (g_setup_credentials == value) {
      return true;
    }
  }
  return false;
}

GstRTSPStatusCode on_pre_setup_request(GstRTSPClient * /*client*/, GstRTSPContext *ctx, gpointer /*data*/) {
  return g_setup_credentials.empty() || authorized(ctx) ? GST_RTSP_STS_OK : GST_RTSP_STS_UNAUTHORIZED;
}

// --auth-setup-only: a 401 says which login it wants, as the server's own
// authentication does.
void on_send_challenge(GstRTSPClient * /*client*/, GstRTSPContext * /*ctx*/, GstRTSPMessage *response,
                       gpointer /*data*/) {
  GstRTSPStatusCode code = GST_RTSP_STS_INVALID;
  gchar *challenge = nullptr;
  if (response != nullptr && gst_rtsp_message_get_type(response) == GST_RTSP_MESSAGE_RESPONSE &&
      gst_rtsp_message_parse_response(response, &code, nullptr, nullptr) == GST_RTSP_OK &&
      code == GST_RTSP_STS_UNAUTHORIZED &&
      gst_rtsp_message_get_header(response, GST_RTSP_HDR_WWW_AUTHENTICATE, &challenge, 0) != GST_RTSP_OK) {
    gst_rtsp_message_add_header(response, GST_RTSP_HDR_WWW_AUTHENTICATE, "Basic realm=\"vidstow-testcam\"");
  }
}

// A PLAY with a Range makes the server seek the shared pipeline: every
// client watching sees a flush, and with many clients starting at once the
// seeks race each other inside the server until it aborts or deadlocks. A
// live camera has nothing to seek to, so like one we ignore Range and just
// start sending.
GstRTSPStatusCode on_pre_play_request(GstRTSPClient * /*client*/, GstRTSPContext *ctx, gpointer /*data*/) {
  if (!g_setup_credentials.empty() && !authorized(ctx)) {
    return GST_RTSP_STS_UNAUTHORIZED;
  }
  if (ctx->request != nullptr) {
    gst_rtsp_message_remove_header(ctx->request, GST_RTSP_HDR_RANGE, -1);
  }
  if (g_udp_blackhole && ctx->media != nullptr) {
    blackhole_udp(ctx->media);
  }
  return GST_RTSP_STS_OK;
}

// The shared media, held prepared from the first PLAY on, as a camera's
// encoder runs whether anyone watches or not. Left to itself the server
// releases the media when its last client leaves and answers 503 to a
// DESCRIBE that arrives while the release is under way, which a client that
// asks for the SDP and connects again at once runs into. Holding it from
// start-up instead would make the first client wait on a media prepared long
// before, whose streams stand blocked with stale frames behind them.
// Clients play from the server's threads, many at once: the first to take
// the hold keeps it.
std::atomic<GstRTSPMedia *> g_held_media{nullptr};
// Whether sessions share one media (all but --udp-blackhole). Set before the
// server starts.
bool g_shared_media = true;

void on_play_request(GstRTSPClient * /*client*/, GstRTSPContext *ctx, gpointer /*data*/) {
  // A new session makes the encoder send key frames again.
  if (g_no_keyframes.exchange(false)) {
    std::fprintf(stderr, "vidstow-testcam: a new session: key frames are sent again\n");
  }
  if (!g_shared_media || g_held_media.load() != nullptr || ctx->media == nullptr) {
    return;
  }
  // Preparing a prepared media only counts one more user of it.
  if (!gst_rtsp_media_prepare(ctx->media, nullptr)) {
    return;
  }
  auto *media = GST_RTSP_MEDIA(g_object_ref(ctx->media));
  GstRTSPMedia *expected = nullptr;
  if (!g_held_media.compare_exchange_strong(expected, media)) {
    gst_rtsp_media_unprepare(media);
    g_object_unref(media);
  }
}

// --session-timeout: the timeout every new session gets (0: the server's).
guint g_session_timeout = 0;

void on_new_session(GstRTSPClient * /*client*/, GstRTSPSession *session, gpointer /*data*/) {
  gst_rtsp_session_set_timeout(session, g_session_timeout);
}

// --redirect-from: the path that is redirected, and the URL it goes to.
std::string g_redirect_path;
std::string g_redirect_target;

bool is_redirected(GstRTSPContext *ctx) {
  const GstRTSPUrl *url = ctx != nullptr ? ctx->uri : nullptr;
  return url != nullptr && url->abspath != nullptr && g_redirect_path == url->abspath;
}

GstRTSPStatusCode on_pre_redirect(GstRTSPClient * /*client*/, GstRTSPContext *ctx, gpointer /*data*/) {
  return is_redirected(ctx) ? GST_RTSP_STS_MOVE_TEMPORARILY : GST_RTSP_STS_OK;
}

void on_send_redirect(GstRTSPClient * /*client*/, GstRTSPContext *ctx, GstRTSPMessage *response,
                      gpointer /*data*/) {
  GstRTSPStatusCode code = GST_RTSP_STS_INVALID;
  if (response != nullptr && gst_rtsp_message_get_type(response) == GST_RTSP_MESSAGE_RESPONSE &&
      gst_rtsp_message_parse_response(response, &code, nullptr, nullptr) == GST_RTSP_OK &&
      code == GST_RTSP_STS_MOVE_TEMPORARILY && is_redirected(ctx)) {
    gst_rtsp_message_add_header(response, GST_RTSP_HDR_LOCATION, g_redirect_target.c_str());
  }
}

void on_client_connected(GstRTSPServer * /*server*/, GstRTSPClient *client, gpointer /*data*/) {
  g_signal_connect(client, "pre-play-request", G_CALLBACK(on_pre_play_request), nullptr);
  if (g_session_timeout > 0) {
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
  }
  if (!g_redirect_path.empty()) {
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_redirect), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(on_send_redirect), nullptr);
  }
  if (!g_setup_credentials.empty()) {
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(on_pre_setup_request), nullptr);
    g_signal_connect(client, "send-message", G_CALLBACK(on_send_challenge), nullptr);
  }
  g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), nullptr);
}

// Start of the server, for the times that --log-requests prints.
gint64 g_started_us = 0;

// --log-requests: one line per answer the server sends, with the request it
// answers. Answers rather than requests, so that refused logins show too: the
// 401 comes from the server's authentication check, and none of the request
// signals is emitted for it. For example:
//   vidstow-testcam: request t=3.214 DESCRIBE /cam authorization=yes status=401 login=refused
// The credentials themselves are never printed.
void on_send_message(GstRTSPClient * /*client*/, GstRTSPContext *ctx, GstRTSPMessage *response,
                     gpointer /*data*/) {
  if (ctx == nullptr || ctx->request == nullptr || response == nullptr) {
    return;
  }
  GstRTSPMethod method = GST_RTSP_INVALID;
  const gchar *uri = nullptr;
  GstRTSPStatusCode code = GST_RTSP_STS_INVALID;
  if (gst_rtsp_message_get_type(ctx->request) != GST_RTSP_MESSAGE_REQUEST ||
      gst_rtsp_message_parse_request(ctx->request, &method, &uri, nullptr) != GST_RTSP_OK ||
      gst_rtsp_message_get_type(response) != GST_RTSP_MESSAGE_RESPONSE ||
      gst_rtsp_message_parse_response(response, &code, nullptr, nullptr) != GST_RTSP_OK) {
    return;
  }
  std::string path = "?";
  GstRTSPUrl *url = nullptr;
  if (uri != nullptr && gst_rtsp_url_parse(uri, &url) == GST_RTSP_OK && url != nullptr) {
    if (url->abspath != nullptr && url->abspath[0] != '\0') {
      path = url->abspath;
    }
    gst_rtsp_url_free(url);
  } else if (uri != nullptr && std::string(uri) == "*") {
    path = "*";
  }
  gchar *authorization = nullptr;
  const bool credentials =
      gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &authorization, 0) == GST_RTSP_OK;
  const gchar *method_text = gst_rtsp_method_as_text(method);
  const double seconds = static_cast<double>(g_get_monotonic_time() - g_started_us) / G_USEC_PER_SEC;
  g_autofree gchar *line = g_strdup_printf(
      "vidstow-testcam: request t=%.3f %s %s authorization=%s status=%d%s\n", seconds,
      method_text != nullptr ? method_text : "?", path.c_str(), credentials ? "yes" : "no",
      static_cast<int>(code), credentials && code == GST_RTSP_STS_UNAUTHORIZED ? " login=refused" : "");
  // One write per line (stderr is unbuffered): clients are served from
  // several threads.
  std::fprintf(stderr, "%s", line);
}

void log_client_requests(GstRTSPServer * /*server*/, GstRTSPClient *client, gpointer /*data*/) {
  g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), nullptr);
}

gboolean on_stall_deadline(gpointer /*data*/) {
  std::fprintf(stderr, "vidstow-testcam: stalling: no more media will be sent\n");
  g_stalled.store(true);
  return G_SOURCE_REMOVE;
}

// Ends the stream of the media being served: its sources send end of
// stream, and the server says BYE to every client.
gboolean on_end_deadline(gpointer /*data*/) {
  GstRTSPMedia *held = g_held_media.load();
  if (held == nullptr) {
    return G_SOURCE_CONTINUE; // nobody plays yet
  }
  std::fprintf(stderr, "vidstow-testcam: ending the stream\n");
  g_autoptr(GstElement) element = gst_rtsp_media_get_element(held);
  gst_element_send_event(element, gst_event_new_eos());
  return G_SOURCE_REMOVE;
}

gboolean on_pause_start(gpointer /*data*/) {
  std::fprintf(stderr, "vidstow-testcam: pausing: no media is sent for a while\n");
  g_paused.store(true);
  return G_SOURCE_REMOVE;
}

gboolean on_pause_end(gpointer /*data*/) {
  std::fprintf(stderr, "vidstow-testcam: pause over: media is sent again\n");
  g_paused.store(false);
  return G_SOURCE_REMOVE;
}

gboolean on_keyframes_deadline(gpointer /*data*/) {
  std::fprintf(stderr, "vidstow-testcam: no more key frames until a new session\n");
  g_no_keyframes.store(true);
  return G_SOURCE_REMOVE;
}

gboolean on_session_cleanup(gpointer data) {
  gst_rtsp_session_pool_cleanup(static_cast<GstRTSPSessionPool *>(data));
  return G_SOURCE_CONTINUE;
}

gboolean on_quit_signal(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_CONTINUE;
}

GstRTSPFilterResult drop_client(GstRTSPServer * /*server*/, GstRTSPClient * /*client*/, gpointer /*data*/) {
  return GST_RTSP_FILTER_REMOVE;
}

// Makes the mount accessible only with the given credentials (Basic, or
// Digest with --digest).
void require_auth(GstRTSPServer *server, GstRTSPMediaFactory *factory, const Options &o) {
  g_autoptr(GstRTSPAuth) auth = gst_rtsp_auth_new();
  gst_rtsp_auth_set_realm(auth, "vidstow-testcam");
  g_autoptr(GstRTSPToken) token =
      gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
  if (o.digest) {
    gst_rtsp_auth_add_digest(auth, o.user.c_str(), o.pass.c_str(), token);
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
  } else {
    g_autofree gchar *basic = gst_rtsp_auth_make_basic(o.user.c_str(), o.pass.c_str());
    gst_rtsp_auth_add_basic(auth, basic, token);
  }
  gst_rtsp_server_set_auth(server, auth);
  gst_rtsp_media_factory_add_role(factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                  TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
}

} // namespace

int main(int argc, char **argv) {
  // A harness that dies must not leave its camera behind.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGTERM));
  if (getppid() != parent) {
    return 0;
  }
  // Clients that hang up mid-write must not kill the server.
  signal(SIGPIPE, SIG_IGN);

  Options options;
  if (!parse_options(argc, argv, options)) {
    return kExitUsage;
  }

  MediaDescription media = describe_media(options);
  if (!check_media(media)) {
    return kExitUsage;
  }

  g_autoptr(GstRTSPServer) server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, std::to_string(options.port).c_str());
  gst_rtsp_server_set_backlog(server, kListenBacklog);
  g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), nullptr);
  if (options.log_requests) {
    g_started_us = g_get_monotonic_time();
    g_signal_connect(server, "client-connected", G_CALLBACK(log_client_requests), nullptr);
  }

  // Owned by the mount points once added.
  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, ("( " + media.launch + " )").c_str());
  // --udp-blackhole: a media of its own for every session. A client that
  // gives up on UDP tears its session down and sets up another over TCP at
  // once; on a shared media the pause for the first can land after the play
  // of the second, and nothing more is sent.
  g_shared_media = !options.udp_blackhole;
  gst_rtsp_media_factory_set_shared(factory, g_shared_media ? TRUE : FALSE);
  gst_rtsp_media_factory_set_latency(factory, kFactoryLatencyMs);
  // Keep the pipeline running as it is between clients, and never send EOS
  // on teardown: the next client then finds the media as the last one left
  // it, or a fresh one once the old one was released.
  gst_rtsp_media_factory_set_suspend_mode(factory, GST_RTSP_SUSPEND_MODE_NONE);
  gst_rtsp_media_factory_set_eos_shutdown(factory, FALSE);
  if (options.stall_after_seconds > 0.0 || options.pause_at_seconds > 0.0) {
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);
  }
  if (options.no_keyframes_after_seconds > 0.0 && options.video != VideoKind::kNone) {
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure_keyframes), nullptr);
  }
  g_udp_blackhole = options.udp_blackhole;
  g_session_timeout = static_cast<guint>(options.session_timeout);
  g_redirect_path = options.redirect_from;
  if (options.auth_setup_only) {
    g_autofree gchar *basic = gst_rtsp_auth_make_basic(options.user.c_str(), options.pass.c_str());
    g_setup_credentials = std::string("Basic ") + basic;
  } else if (options.auth) {
    require_auth(server, factory, options);
  }
  {
    g_autoptr(GstRTSPMountPoints) mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, options.path.c_str(), factory);
  }

  g_autoptr(GError) error = nullptr;
  g_autoptr(GSource) listener = gst_rtsp_server_create_source(server, nullptr, &error);
  if (listener == nullptr) {
    std::fprintf(stderr, "vidstow-testcam: cannot listen on 127.0.0.1:%d: %s\n", options.port,
                 error != nullptr ? error->message : "unknown error");
    return kExitFailure;
  }
  g_source_attach(listener, nullptr);
  const int bound_port = gst_rtsp_server_get_bound_port(server);
  g_redirect_target = "rtsp://127.0.0.1:" + std::to_string(bound_port) + options.path;

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  const guint sigint_id = g_unix_signal_add(SIGINT, on_quit_signal, loop);
  const guint sigterm_id = g_unix_signal_add(SIGTERM, on_quit_signal, loop);
  g_autoptr(GstRTSPSessionPool) sessions = gst_rtsp_server_get_session_pool(server);
  const guint cleanup_id = g_timeout_add_seconds(kSessionCleanupSeconds, on_session_cleanup, sessions);
  guint stall_id = 0;
  if (options.stall_after_seconds > 0.0) {
    stall_id = g_timeout_add(static_cast<guint>(std::lround(options.stall_after_seconds * 1000.0)),
                             on_stall_deadline, nullptr);
  }

  if (options.end_after_seconds > 0.0) {
    g_timeout_add(static_cast<guint>(std::lround(options.end_after_seconds * 1000.0)), on_end_deadline,
                  nullptr);
  }

  // One-shot timers; they end by themselves, or with the process.
  if (options.pause_at_seconds > 0.0) {
    const auto start_ms = static_cast<guint>(std::lround(options.pause_at_seconds * 1000.0));
    const auto end_ms =
        static_cast<guint>(std::lround((options.pause_at_seconds + options.pause_for_seconds) * 1000.0));
    g_timeout_add(start_ms, on_pause_start, nullptr);
    g_timeout_add(end_ms, on_pause_end, nullptr);
  }
  if (options.no_keyframes_after_seconds > 0.0) {
    g_timeout_add(static_cast<guint>(std::lround(options.no_keyframes_after_seconds * 1000.0)),
                  on_keyframes_deadline, nullptr);
  }

  std::printf("rtsp://127.0.0.1:%d%s\n", bound_port, options.path.c_str());
  std::fflush(stdout);

  g_main_loop_run(loop);

  std::fprintf(stderr, "vidstow-testcam: shutting down\n");
  // Removing the signal sources restores the default actions, so a second
  // SIGINT or SIGTERM kills us outright; and should the server be wedged,
  // the alarm ends the process rather than leave a harness waiting.
  g_source_remove(sigterm_id);
  g_source_remove(sigint_id);
  alarm(kShutdownGraceSeconds);
  if (stall_id != 0 && !g_stalled.load()) {
    g_source_remove(stall_id);
  }
  g_source_remove(cleanup_id);
  g_source_destroy(listener);
  // Closing the clients tears down their sessions and stops the pipelines.
  gst_rtsp_server_client_filter(server, drop_client, nullptr);
  if (GstRTSPMedia *held = g_held_media.exchange(nullptr); held != nullptr) {
    gst_rtsp_media_unprepare(held);
    g_object_unref(held);
  }
  return 0;
}
