// vidstow-floor: the floor under the relay. N RTSP sessions to one camera
// URL, their media read by the receive loops (one per core) into nothing:
// what receiving alone costs, with the design the relay uses.
//
//   vidstow-floor --url rtsp://127.0.0.1:8554/cam --n 20 --warmup 3 --window 10 [--tick-us 20000] [--tcp]
//
// Prints "playing" once every session plays, "start" after the warm-up
// and "end" after the window, each with the counts so far as key=value:
// wakeups (of all loops), datagrams, batches, cpu_ms (this process) and
// ctx (context switches, this process); bench/floor.py reads them.
// SIGINT or SIGTERM ends the wait early: the sessions are torn down as at
// the end of the window (bench/bench.py runs it as a relay kind that way).
#include <glib-unix.h>
#include <glib.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "receive/receive.h"
#include "rtsp/session.h"

namespace {

struct camera_t {
  rtsp_session_ptr session;
  std::vector<uint64_t> ids;
  bool playing = false;
  std::string failure;
};

void say(const char *what, receive_pool_t &pool) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double cpu_ms = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  receive_stats_t stats = pool.stats();
  printf("%s t=%.3f wakeups=%llu datagrams=%llu batches=%llu truncated=%llu cpu_ms=%.1f ctx=%ld\n", what,
         static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC,
         static_cast<unsigned long long>(stats.wakeups), static_cast<unsigned long long>(stats.datagrams),
         static_cast<unsigned long long>(stats.batches), static_cast<unsigned long long>(stats.truncated),
         cpu_ms, usage.ru_nvcsw + usage.ru_nivcsw);
  fflush(stdout);
}

// Set by SIGINT or SIGTERM; main loop only.
bool g_stopping = false;
// The loop run_for runs, for the signal handler to quit; main loop only.
GMainLoop *g_running = nullptr;

struct run_t {
  GMainLoop *loop = nullptr;
  guint timer = 0;
};

gboolean quit_loop(gpointer data) {
  auto *run = static_cast<run_t *>(data);
  run->timer = 0;
  g_main_loop_quit(run->loop);
  return G_SOURCE_REMOVE;
}

gboolean on_stop_signal(gpointer /*data*/) {
  g_stopping = true;
  if (g_running != nullptr)
    g_main_loop_quit(g_running);
  return G_SOURCE_CONTINUE;
}

// Runs the main context (the sessions' keep-alives) for that long, or until
// a stop signal when interruptible.
void run_for(double seconds, bool interruptible = true) {
  if (g_stopping && interruptible)
    return;
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  run_t run;
  run.loop = loop;
  run.timer = g_timeout_add(static_cast<guint>(seconds * 1000), quit_loop, &run);
  g_running = interruptible ? loop : nullptr;
  g_main_loop_run(loop);
  g_running = nullptr;
  if (run.timer != 0)
    g_source_remove(run.timer);
}

} // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  g_autofree gchar *url = nullptr;
  gint n = 1;
  gdouble warmup = 3;
  gdouble window = 10;
  gint64 tick_us = RECEIVE_TICK_US;
  gint threads = 0;
  gboolean tcp = FALSE;
  const GOptionEntry entries[] = {
      {"url", 0, 0, G_OPTION_ARG_STRING, &url, "Camera URL", "URL"},
      {"n", 0, 0, G_OPTION_ARG_INT, &n, "Sessions (default 1)", "N"},
      {"warmup", 0, 0, G_OPTION_ARG_DOUBLE, &warmup, "Seconds before the window (default 3)", "S"},
      {"window", 0, 0, G_OPTION_ARG_DOUBLE, &window, "Seconds measured (default 10)", "S"},
      {"tick-us", 0, 0, G_OPTION_ARG_INT64, &tick_us,
       "µs between wake-ups of a loop, 0: on readiness (default: the relay's)", "US"},
      {"threads", 0, 0, G_OPTION_ARG_INT, &threads, "Receive loops (default: one per core)", "N"},
      {"tcp", 0, 0, G_OPTION_ARG_NONE, &tcp, "Interleaved TCP instead of UDP", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error) || url == nullptr || n < 1) {
    fprintf(stderr, "vidstow-floor: %s\n",
            error != nullptr ? error->message : "--url and --n >= 1 are needed");
    return 2;
  }
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  receive_pool_t pool(static_cast<unsigned>(threads), tick_us);
  std::vector<std::unique_ptr<camera_t>> cameras;
  auto nothing = [](const datagram_t *, size_t, gint64) {};
  for (gint i = 0; i < n; i++) {
    auto camera = std::make_unique<camera_t>();
    camera_t *self = camera.get();
    size_t affinity = static_cast<size_t>(i);
    rtsp_callbacks_t callbacks;
    callbacks.described = [self](const GstSDPMessage *sdp) {
      std::vector<int> all;
      for (guint m = 0; m < gst_sdp_message_medias_len(sdp); m++)
        all.push_back(static_cast<int>(m));
      rtsp_session_setup(self->session.get(), all);
    };
    callbacks.playing = [self, &pool, affinity, nothing](const rtsp_playing_t &playing) {
      self->playing = true;
      if (playing.tcp) {
        self->ids.push_back(pool.add_tcp(playing.tcp_fd, affinity, playing.already, playing.channels,
                                         playing.writer, nothing, nullptr, nullptr));
        return;
      }
      for (const auto &stream : playing.streams) {
        self->ids.push_back(pool.add_udp(stream.rtp_fd, affinity, nothing));
        self->ids.push_back(pool.add_udp(stream.rtcp_fd, affinity, nothing));
      }
    };
    callbacks.failed = [self](rtsp_failure_t, const std::string &reason) { self->failure = reason; };
    callbacks.ended = [self](const std::string &reason) { self->failure = reason; };
    rtsp_options_t options;
    options.url = url;
    options.tcp = tcp != FALSE;
    camera->session = rtsp_session_start(options, callbacks);
    cameras.push_back(std::move(camera));
  }
  gint64 deadline = g_get_monotonic_time() + gint64{60} * G_USEC_PER_SEC;
  for (;;) {
    size_t playing = 0;
    for (const auto &camera : cameras) {
      if (!camera->failure.empty()) {
        fprintf(stderr, "vidstow-floor: a session failed: %s\n", camera->failure.c_str());
        return 1;
      }
      playing += camera->playing ? 1 : 0;
    }
    if (playing == cameras.size() || g_stopping)
      break;
    if (g_get_monotonic_time() > deadline) {
      fprintf(stderr, "vidstow-floor: only %zu of %d sessions play\n", playing, n);
      return 1;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  say("playing", pool);
  run_for(warmup);
  say("start", pool);
  run_for(window);
  say("end", pool);
  for (auto &camera : cameras) {
    for (uint64_t id : camera->ids)
      pool.remove(id);
    rtsp_session_stop(std::move(camera->session));
  }
  // The TEARDOWNs go out, stopped or not.
  run_for(0.5, false);
  return 0;
}
