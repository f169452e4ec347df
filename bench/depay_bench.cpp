// Depayloading benchmark: the CPU time per RTP packet that the receive
// path's own depayloaders take (reorder window, H.264 and AAC depayloading
// into what the segmenter takes) next to GStreamer's rtph264depay +
// h264parse and rtpmp4gdepay + aacparse on the same packets, in one run.
//
// The packets are made first, in memory: 720p25 H.264 at 2 Mbit/s with a
// key frame every second (x264, as the test camera encodes) and 48 kHz
// stereo AAC at 128 kbit/s, packed by GStreamer's payloaders.
//
//   build/bench/depay_bench [seconds of media, default 20] [passes, default 10]
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtp/aac_depay.h"
#include "rtp/h264_depay.h"
#include "rtp/sequence.h"

namespace {

// One stream's RTP packets, each copied whole into its own vector, so that every pass of both
// contestants replays the same bytes. caps is a reference that make_packets takes and main gives
// back at the end.
struct stream_t {
  std::vector<std::vector<uint8_t>> packets;
  GstCaps *caps = nullptr;
  size_t bytes = 0;
};

// The clock covers all threads of the process and stands still while they sleep, so work on
// GStreamer's streaming threads counts and waiting for them does not. 2 s and 5 ns give
// 2000000005.
int64_t cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Runs a payloading pipeline to its end, keeping every packet.
bool make_packets(const std::string &launch, stream_t *out) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr) {
    std::fprintf(stderr, "%s\n", error != nullptr ? error->message : "cannot build the pipeline");
    g_clear_error(&error);
    return false;
  }
  // The launch text must name its appsink "sink". The lookup returns a reference of its own,
  // dropped below.
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (;;) {
    // Blocks until the next packet is there; null means that the stream has ended, which is the
    // way out of the loop.
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (sample == nullptr)
      break;
    // The first packet's caps stand for the whole stream. They belong to the sample, so a
    // reference is taken before the sample goes.
    if (out->caps == nullptr)
      out->caps = gst_caps_ref(gst_sample_get_caps(sample));
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out->packets.emplace_back(map.data, map.data + map.size);
      out->bytes += map.size;
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return !out->packets.empty();
}

// Writes the string fields of the caps as "name=value;" pairs, the form in which aac_generic_init
// is given its parameters. A string field mode holding AAC-hbr becomes "mode=AAC-hbr;", while an
// integer field such as clock-rate yields null and is left out.
std::string fmtp_of(const GstCaps *caps) {
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  std::string fmtp;
  for (int i = 0; i < gst_structure_n_fields(s); i++) {
    const gchar *name = gst_structure_nth_field_name(s, static_cast<guint>(i));
    const gchar *value = gst_structure_get_string(s, name);
    if (value != nullptr)
      fmtp += std::string(name) + "=" + value + ";";
  }
  return fmtp;
}

// Ours: window and depayloader, packet by packet, as a receive loop calls
// them. Returns CPU ns per packet; frames counts what came out.
double run_ours(const stream_t &video, const stream_t &audio, int passes, size_t *frames) {
  const gchar *sprop =
      gst_structure_get_string(gst_caps_get_structure(video.caps, 0), "sprop-parameter-sets");
  const std::string afmtp = fmtp_of(audio.caps);
  // The caps are read before the clock starts. Setting up the windows and depayloaders falls
  // inside it, once per pass, and is spread over that pass's packets.
  const int64_t start = cpu_ns();
  *frames = 0;
  // Every pass replays the same packets with the same sequence numbers, so windows and
  // depayloaders start afresh each time.
  for (int pass = 0; pass < passes; pass++) {
    rtp_sequence_t vseq;
    rtp_sequence_t aseq;
    rtp_sequence_init(&vseq, 90000);
    rtp_sequence_init(&aseq, 48000);
    h264_depay_t vdepay;
    h264_depay_set_sprop(&vdepay, sprop != nullptr ? sprop : "");
    aac_generic_t adepay;
    aac_generic_init(&adepay, afmtp);
    std::vector<rtp_arrival_t> released;
    std::vector<h264_access_unit_t> units;
    std::vector<aac_frame_t> aframes;
    // Interleaved as they arrive: about one audio packet per video frame's worth.
    size_t a = 0;
    const double ratio =
        static_cast<double>(audio.packets.size()) / static_cast<double>(video.packets.size());
    for (size_t v = 0; v < video.packets.size(); v++) {
      // Emptied before each push, so that the loop after it hands on just what this push let out;
      // the vector keeps its memory for the next round.
      released.clear();
      // The time is made up: it advances by 1000 per video packet, and audio packets take the time
      // of the video packet they follow, so both windows run on one clock.
      rtp_sequence_push(&vseq, video.packets[v].data(), video.packets[v].size(),
                        static_cast<int64_t>(v) * 1000, &released);
      for (const rtp_arrival_t &r : released)
        h264_depay_push(&vdepay, r, &units);
      *frames += units.size();
      units.clear();
      // Spreads the audio evenly over the video. With 2000 video and 500 audio packets the ratio
      // is 0.25: audio packet 0 goes after video packet 0, packet 1 after video packet 4 (1 <
      // 1.25). At the last video packet the bound reaches the audio count, so none is left over.
      while (a < audio.packets.size() && static_cast<double>(a) < static_cast<double>(v + 1) * ratio) {
        released.clear();
        rtp_sequence_push(&aseq, audio.packets[a].data(), audio.packets[a].size(),
                          static_cast<int64_t>(v) * 1000, &released);
        for (const rtp_arrival_t &r : released)
          aac_generic_push(&adepay, r, &aframes);
        *frames += aframes.size();
        aframes.clear();
        a++;
      }
    }
  }
  return static_cast<double>(cpu_ns() - start) /
         static_cast<double>(passes * (video.packets.size() + audio.packets.size()));
}

// State of one pass. The probe raises frames on a streaming thread; run_gstreamer reads it after
// the pipeline has gone to NULL, when that thread has stopped.
struct gst_run_t {
  GstElement *pipeline = nullptr;
  GstElement *src = nullptr;
  size_t frames = 0;
};

// Called for each buffer that reaches the fakesink; OK lets the buffer through.
GstPadProbeReturn count_frames(GstPad *, GstPadProbeInfo *, gpointer user) {
  static_cast<gst_run_t *>(user)->frames++;
  return GST_PAD_PROBE_OK;
}

// GStreamer's: appsrc ! depayloader ! parser ! fakesink, all packets pushed
// in one go, then EOS; returns CPU ns per packet (all threads of the
// process), from the first push to the end of the stream: building and
// tearing down the pipeline is not counted.
double run_gstreamer(const stream_t &stream, const char *chain, const char *caps_out, int passes,
                     size_t *frames) {
  int64_t spent = 0;
  *frames = 0;
  for (int pass = 0; pass < passes; pass++) {
    gst_run_t run;
    const std::string launch = std::string("appsrc name=src format=time ! ") + chain + " ! " + caps_out +
                               " ! fakesink name=sink sync=false";
    run.pipeline = gst_parse_launch(launch.c_str(), nullptr);
    run.src = gst_bin_get_by_name(GST_BIN(run.pipeline), "src");
    // No byte limit and no blocking, so the pushing loop never waits for the depayloader. The zero
    // is spelled as guint64 because g_object_set takes variable arguments and reads 64 bits for
    // this property.
    g_object_set(run.src, "caps", stream.caps, "max-bytes", guint64{0}, "block", FALSE, nullptr);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(run.pipeline), "sink");
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    // Attached before the pipeline plays, so that the first buffer is counted too.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_frames, &run, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    const int64_t start = cpu_ns();
    guint64 pts = 0;
    for (const std::vector<uint8_t> &p : stream.packets) {
      // Pushing gives the buffer away, so each pass needs a fresh copy of the packet; the copying
      // is part of the time measured.
      GstBuffer *buffer = gst_buffer_new_memdup(p.data(), p.size());
      // Timestamps 1 ms apart suit the source's time format; the sink has sync=false and does not
      // wait for them.
      GST_BUFFER_PTS(buffer) = pts;
      pts += GST_MSECOND;
      gst_app_src_push_buffer(GST_APP_SRC(run.src), buffer);
    }
    // Without this the wait below would not end: the EOS message comes once the end of the stream
    // has passed through to the sink, behind the last frame.
    gst_app_src_end_of_stream(GST_APP_SRC(run.src));
    GstBus *bus = gst_element_get_bus(run.pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg != nullptr && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
      std::fprintf(stderr, "GStreamer pipeline failed: %s\n", chain);
    spent += cpu_ns() - start;
    if (msg != nullptr)
      gst_message_unref(msg);
    gst_object_unref(bus);
    // An element must be in NULL before its last reference is dropped; this also ends the
    // streaming threads that use run.
    gst_element_set_state(run.pipeline, GST_STATE_NULL);
    gst_object_unref(run.src);
    gst_object_unref(run.pipeline);
    *frames += run.frames;
  }
  return static_cast<double>(spent) / static_cast<double>(passes * stream.packets.size());
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 10;
  // atoi returns 0 for text that is no number, so such arguments end here as well.
  if (seconds <= 0 || passes <= 0) {
    std::fprintf(stderr, "usage: %s [seconds of media] [passes]\n", argv[0]);
    return 2;
  }
  const char *encoder = gst_element_factory_find("avenc_aac") != nullptr ? "avenc_aac" : "voaacenc";
  stream_t video;
  stream_t audio;
  std::fprintf(stderr, "encoding %d s of 720p25 H.264 at 2 Mbit/s and AAC...\n", seconds);
  // For 20 s this makes 500 video frames and 937 audio buffers (937.5 rounded down). The parameter
  // sets go out with every key frame. If the video fails, the audio is not tried.
  if (!make_packets(
          "videotestsrc num-buffers=" + std::to_string(seconds * 25) +
              " horizontal-speed=2 pattern=smpte ! video/x-raw,format=I420,width=1280,height=720,"
              "framerate=25/1 ! x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast "
              "key-int-max=25 bitrate=2000 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
              "rtph264pay pt=96 config-interval=-1 ! appsink name=sink sync=false",
          &video) ||
      !make_packets("audiotestsrc num-buffers=" + std::to_string(seconds * 48000 / 1024) +
                        " samplesperbuffer=1024 wave=sine volume=0.3 ! audio/x-raw,rate=48000,channels=2 ! "
                        "audioconvert ! " +
                        encoder + " bitrate=128000 ! rtpmp4gpay pt=97 ! appsink name=sink sync=false",
                    &audio)) {
    std::fprintf(stderr, "cannot make the packets\n");
    return 1;
  }
  // Counts whole RTP packets, headers included, so it comes out above the encoders' payload rate.
  const double kbits = static_cast<double>(video.bytes + audio.bytes) * 8 / 1000 / seconds;
  std::printf("stream: %zu video + %zu audio RTP packets over %d s (%.0f kbit/s), %d passes\n",
              video.packets.size(), audio.packets.size(), seconds, kbits, passes);
  size_t ours_frames = 0;
  const double ours = run_ours(video, audio, passes, &ours_frames);
  size_t gst_video_frames = 0;
  size_t gst_audio_frames = 0;
  // Alignment au makes each output buffer one access unit, so that counting buffers counts frames.
  const double gst_video =
      run_gstreamer(video, "rtph264depay ! h264parse", "video/x-h264,stream-format=byte-stream,alignment=au",
                    passes, &gst_video_frames);
  const double gst_audio = run_gstreamer(audio, "rtpmp4gdepay ! aacparse", "audio/mpeg,stream-format=adts",
                                         passes, &gst_audio_frames);
  const double total = static_cast<double>(video.packets.size() + audio.packets.size());
  // Our figure covers both streams in one run, so GStreamer's two are averaged by packet count:
  // 3000 video packets at 1000 ns and 1000 audio packets at 2000 ns give 1250 ns.
  const double gst = (gst_video * static_cast<double>(video.packets.size()) +
                      gst_audio * static_cast<double>(audio.packets.size())) /
                     total;
  // Our frame count holds video and audio together; compare it with the sum of the two GStreamer
  // rows.
  std::printf("%-44s %10s %12s\n", "depayloading", "ns/packet", "frames/pass");
  std::printf("%-44s %10.0f %12zu\n", "vidstow (window + H.264 + AAC generic)", ours,
              ours_frames / static_cast<size_t>(passes));
  std::printf("%-44s %10.0f %12zu\n", "GStreamer rtph264depay + h264parse", gst_video,
              gst_video_frames / static_cast<size_t>(passes));
  std::printf("%-44s %10.0f %12zu\n", "GStreamer rtpmp4gdepay + aacparse", gst_audio,
              gst_audio_frames / static_cast<size_t>(passes));
  std::printf("%-44s %10.0f\n", "GStreamer, both, per packet", gst);
  // Below 1 means that our path takes less CPU time per packet.
  std::printf("ratio vidstow / GStreamer: %.3f\n", ours / gst);
  gst_caps_unref(video.caps);
  gst_caps_unref(audio.caps);
  return 0;
}
