// vidstow: republishes RTSP cameras as HLS files on local disk.
#include <glib-unix.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "probe/probe.h"

namespace {

GMainLoop *loop = nullptr;

void print_help() {
  fprintf(stderr, "usage: vidstow [-htvd][-f filename]\n");
  fprintf(stderr, "-h help message\n");
  fprintf(stderr, "-t force rtsp over tcp\n");
  fprintf(stderr, "-v verbose\n");
  fprintf(stderr, "-d foreground (debug mode)\n");
  fprintf(stderr, "-f filename\tfilename of the config file (default: %s)\n", conf_file.c_str());
}

gboolean sigint_handle(gpointer /*data*/) {
  g_message("catched SIGINT");
  for (GList *l = camera_list; l != nullptr; l = l->next) {
    auto *camera = static_cast<camera_t *>(l->data);
    if (camera->pipeline != nullptr) {
      g_message("stop %s", mask_credentials(camera->url).c_str());
      gst_element_set_state(camera->pipeline, GST_STATE_READY);
    }
  }
  g_usleep(50000);
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

void gfunc_connect(gpointer camera, gpointer /*user_data*/) {
  camera_connect(static_cast<camera_t *>(camera));
}

// Every element a camera may need, with the plugin set that provides it.
bool elements_present() {
  static const char *const needed[][2] = {
      {"rtspsrc", "gst-plugins-good"},      {"rtph264depay", "gst-plugins-good"},
      {"h264parse", "gst-plugins-bad"},     {"mpegtsmux", "gst-plugins-bad"},
      {"hlssink2", "gst-plugins-bad"},      {"splitmuxsink", "gst-plugins-good"},
      {"rtpmp4gdepay", "gst-plugins-good"}, {"aacparse", "gst-plugins-good"},
      {"rtpmp4adepay", "gst-plugins-good"},
  };
  bool ok = true;
  for (const auto &element : needed) {
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(element[0]);
    if (factory == nullptr) {
      fprintf(stderr, "missing GStreamer element %s (from %s)\n", element[0], element[1]);
      ok = false;
    }
  }
  return ok;
}

} // namespace

int main(int argc, char *argv[]) {
  bool foreground = false;
  int opt;
  while ((opt = getopt(argc, argv, "tdf:hv")) != -1) {
    switch (opt) {
    case 't':
      force_tcp = 1;
      break;
    case 'd':
      foreground = true;
      break;
    case 'f':
      conf_file = optarg;
      break;
    case 'h':
      print_help();
      return 0;
    case 'v':
      setenv("G_MESSAGES_DEBUG", "all", 1);
      break;
    default:
      fprintf(stderr, "unknown option %c\n", opt);
      break;
    }
  }

  if (load_config(conf_file.c_str()) < 0)
    return 1;
  if (!g_file_test(basedir.c_str(), G_FILE_TEST_IS_DIR)) {
    fprintf(stderr, "directory %s doesn't exist\n", basedir.c_str());
    return 255;
  }

  if (foreground) {
    g_debug("debug mode");
  } else {
    if (daemon(1, 1) != 0) {
      fprintf(stderr, "error: %d\n", errno);
      return 1;
    }
    fprintf(stderr, "vidstow started. pid=%u\n", static_cast<unsigned>(getpid()));
  }

  // RTSP connections go straight to the cameras. Without this, the first
  // connection loads the desktop proxy settings (libproxy, dconf) and their
  // threads, which costs start-up time and memory. Set it to override;
  // before any thread exists (the signal source starts one).
  g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", FALSE);
  g_unix_signal_add(SIGINT, sigint_handle, nullptr);
  gst_init(&argc, &argv);
  if (!elements_present())
    return 1;
  loop = g_main_loop_new(nullptr, FALSE);
  g_list_foreach(camera_list, gfunc_connect, nullptr);
  g_main_loop_run(loop);
  return 0;
}
