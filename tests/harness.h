// Helpers for end-to-end tests: child processes, polling, files, ffprobe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A child process whose standard output and error go to files. The child is
// killed when the parent dies and when the record goes out of scope.
struct child_t {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
  int status = -1; // raw wait status once reaped

  child_t() = default;
  child_t(const child_t &) = delete;
  child_t &operator=(const child_t &) = delete;
  ~child_t();

  std::string out() const;
  std::string err() const;
  bool running();
  void signal(int sig) const;
  // Waits up to seconds for the child to end; true when it has.
  bool wait_exit(double seconds);
  int exit_code() const; // -1 unless it exited normally
};

// Starts argv[0] with the given arguments and extra environment; output goes
// to {dir}/{tag}.out and {dir}/{tag}.err.
void spawn(child_t &child, const std::vector<std::string> &argv, const std::string &dir,
           const std::string &tag, const std::map<std::string, std::string> &env = {});

// Factor applied to every deadline (VIDSTOW_TEST_TIME_SCALE, at least 1).
double time_scale();

// Polls cond every 50 ms until it holds or seconds (times time_scale()) have
// passed.
bool wait_for(const std::function<bool()> &cond, double seconds);

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &text);
std::string make_tmpdir(const char *tag);
void remove_tree(const std::string &path);
int count_substr(const std::string &text, const std::string &needle);

// Segment names listed in an HLS playlist, in order.
std::vector<std::string> playlist_segments(const std::string &playlist_path);

// ffprobe of a file: codec name -> packets read, for every stream.
std::map<std::string, long> probe_packets(const std::string &path);

// Whether the process has a handler installed for the signal.
bool catches_signal(pid_t pid, int sig);

// The state word of a camera directory, without the line feed ("" if none).
std::string state_word(const std::string &camdir);

// A test camera on a free loopback port; returns its URL (empty on failure).
std::string start_testcam(child_t &cam, const std::string &dir, const std::string &tag,
                          const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &env = {});

// Port of a test camera's URL.
std::string url_port(const std::string &url);

// Starts a test camera on a given port (with extra arguments), retrying
// while the port is still held by the previous one; true once it serves.
bool restart_testcam(child_t &cam, const std::string &dir, const std::string &tag, const std::string &port,
                     const std::vector<std::string> &args = {});

// Runs a command to completion; returns its exit code and fills output.
int run_command(const std::vector<std::string> &argv, std::string *output, double seconds = 30);

// The built binaries under test.
extern const char *const VIDSTOW;
extern const char *const TESTCAM;

// A loopback TCP port that refuses connections for as long as the record
// holds it: bound but not listening, so no other program (a test camera of
// a test running beside) can take it meanwhile. port is 0 on failure.
struct refused_port_t {
  int fd = -1;
  int port = 0;
  refused_port_t();
  ~refused_port_t() { release(); }
  refused_port_t(const refused_port_t &) = delete;
  refused_port_t &operator=(const refused_port_t &) = delete;
  // Lets the port go (for a camera to be started on it).
  void release();
};

// Watches the state files of some cameras from a thread of its own, reading
// them every 5 ms, and records every change of word. Any read that is not
// one of the known words followed by a line feed counts as torn.
struct state_watch_t {
  std::vector<std::string> dirs;
  std::vector<std::vector<std::string>> words; // per camera, in order of change
  std::vector<std::string> torn;               // contents that were no whole word
  long reads = 0;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::thread thread;

  explicit state_watch_t(std::vector<std::string> camera_dirs);
  state_watch_t(const state_watch_t &) = delete;
  state_watch_t &operator=(const state_watch_t &) = delete;
  ~state_watch_t();
  void finish();
  void run();
  std::vector<std::string> history(size_t i);
  int count(size_t i, const std::string &word);
};

// Words separated by single spaces.
std::string join_words(const std::vector<std::string> &words);
