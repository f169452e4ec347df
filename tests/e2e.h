// Fixture for end-to-end tests: a scratch directory, a configuration file
// and the service as a child process.
#pragma once

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "harness.h"

struct E2E : ::testing::Test {
  std::string dir;  // scratch directory of the test
  std::string base; // basedir of the service
  std::string conf; // configuration file
  child_t service;

  void SetUp() override {
    dir = make_tmpdir("e2e");
    ASSERT_FALSE(dir.empty());
    base = dir + "/hls";
    conf = dir + "/hls.conf";
    ASSERT_EQ(g_mkdir(base.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (service.running()) {
      service.signal(SIGKILL);
      service.wait_exit(5);
    }
    if (HasFailure()) {
      fprintf(stderr, "--- service stdout ---\n%s\n--- service stderr ---\n%s\n", service.out().c_str(),
              service.err().c_str());
    }
    remove_tree(dir);
  }

  // Writes a configuration with the given generic keys and camera groups.
  void configure(const std::string &generic, const std::string &cameras) {
    write_file(conf, "[generic]\nbasedir=" + base + "\n" + generic + cameras);
  }

  // Starts the service in the foreground with debug output.
  void start(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {VIDSTOW, "-d", "-v", "-f", conf};
    argv.insert(argv.end(), extra.begin(), extra.end());
    spawn(service, argv, dir, "vidstow");
  }

  // Everything the service logged: GLib sends debug lines to standard output
  // and messages to standard error.
  std::string log() const { return service.out() + service.err(); }

  std::string camdir(const std::string &name) const { return base + "/" + name; }

  bool wait_state(const std::string &name, const std::string &word, double seconds) {
    return wait_for([&] { return state_word(camdir(name)) == word; }, seconds);
  }

  // Waits until the camera's playlist lists at least n segments.
  bool wait_segments(const std::string &name, size_t n, double seconds) {
    return wait_for([&] { return playlist_segments(camdir(name) + "/playlist.m3u8").size() >= n; }, seconds);
  }
};
