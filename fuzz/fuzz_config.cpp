// libFuzzer target: bytes written as the configuration file and loaded.
#include <glib.h>
#include <glib/gstdio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

namespace {

// One scratch file for the whole run.
const std::string &scratch_path() {
  static const std::string path = [] {
    g_autofree gchar *dir = g_dir_make_tmp("vidstow-fuzz-XXXXXX", nullptr);
    return std::string(dir != nullptr ? dir : "/tmp") + "/hls.conf";
  }();
  return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &path = scratch_path();
  // No fsync: the file only has to be there for the next line.
  if (!g_file_set_contents_full(path.c_str(), reinterpret_cast<const gchar *>(data),
                                static_cast<gssize>(size), G_FILE_SET_CONTENTS_NONE, 0644, nullptr))
    return 0;
  // Every run starts from the defaults.
  config_t config;
  if (read_config(path.c_str(), &config) == 0) {
    // What was accepted obeys the documented limits.
    const settings_t &settings = config.settings;
    // max-files is -1 when the file does not set it.
    if (settings.target_duration < 1 || settings.max_files < -1 || settings.playlist_length < 1)
      __builtin_trap();
    for (const camera_conf_t &camera : config.cameras) {
      std::string state = settings.basedir + "/" + camera.name + "/state";
      if (camera.url.empty() || camera.name.empty() || camera.name == "." || camera.name == ".." ||
          camera.name.find('/') != std::string::npos || state.size() > PATH_LIMIT)
        __builtin_trap();
      if (camera.auth == 0 && (!camera.user.empty() || !camera.pass.empty()))
        __builtin_trap();
    }
  } else if (!config.cameras.empty()) {
    __builtin_trap(); // a refused file adds no camera
  }
  return 0;
}
