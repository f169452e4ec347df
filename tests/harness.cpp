/*
 * Runs the programs under test as child processes and gives the tests ways to wait for and read
 * what they do. spawn() sends a child's output to files, which out() and err() read back at any
 * time, and running() collects its exit status, on which signal() and exit_code() rely. Nearly
 * every wait goes through wait_for(), which polls a condition up to a deadline stretched by
 * time_scale(). On top of these stand the test camera, single commands and a thread that records
 * the words in state files.
 */
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <set>

const char *const VIDSTOW = VIDSTOW_BIN;
const char *const TESTCAM = TESTCAM_BIN;

// Kills a child still running and then waits for it, so that a test that fails half way leaves
// neither a process nor a zombie behind.
child_t::~child_t() {
  if (pid > 0 && running()) {
    ::kill(pid, SIGKILL);
    wait_exit(5);
  }
}

std::string child_t::out() const {
  return read_file(out_path);
}
std::string child_t::err() const {
  return read_file(err_path);
}

// A status of -1 means that no exit has been collected yet. Once it has, waitpid is not called
// again, since the system may give the pid to another process. A child that never started counts
// as not running.
bool child_t::running() {
  if (pid <= 0 || status != -1)
    return false;
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    status = st;
    return false;
  }
  // 0 means the child is still alive. An error from waitpid also gives false, and leaves status at
  // -1.
  return r == 0;
}

// Sends nothing once the exit is collected, because the pid may by then belong to another process.
void child_t::signal(int sig) const {
  if (pid > 0 && status == -1)
    ::kill(pid, sig);
}

// True as well for a child that never started. The seconds are stretched by time_scale().
bool child_t::wait_exit(double seconds) {
  return wait_for([this] { return !running(); }, seconds);
}

// Gives -1 for a child killed by a signal as well as for one whose exit has not been collected.
int child_t::exit_code() const {
  return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// argv[0] must be a full path, as execve does not search PATH. The child's pid and status are
// overwritten, so a child_t used again must have exited first.
void spawn(child_t &child, const std::vector<std::string> &argv, const std::string &dir,
           const std::string &tag, const std::map<std::string, std::string> &env) {
  child.out_path = dir + "/" + tag + ".out";
  child.err_path = dir + "/" + tag + ".err";
  // Everything the child needs is prepared before fork.
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; e++) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // A variable given in env replaces the inherited one, so the child never sees the same name
    // from both.
    if (env.count(key) == 0)
      env_strings.push_back(entry);
  }
  for (const auto &kv : env)
    env_strings.push_back(kv.first + "=" + kv.second);
  std::vector<char *> envp;
  envp.reserve(env_strings.size() + 1);
  // Pointers are taken only when env_strings is complete, since a vector that grows moves its
  // strings.
  for (auto &e : env_strings)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  // The flag closes this descriptor at execve. The copies dup2 makes on 1 and 2 don't carry it and
  // stay open.
  int out_fd = open(child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = open(child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Taken before fork for the check in the child: a parent that dies before prctl takes effect
  // would send no signal, but getppid then gives another pid.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Linux ties this to the thread that forked, so a child spawned from a thread is killed when
    // that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(args[0], args.data(), envp.data());
    // Reached only if execve fails; the test then sees the exit code 127. _exit leaves alone the
    // stdio buffers copied from the parent.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  // If fork fails this is -1, which the other methods take as a child that is not running.
  child.pid = pid;
  child.status = -1;
}

// Sanitizer builds run several times slower: VIDSTOW_TEST_TIME_SCALE
// stretches every deadline of a wait by that factor.
double time_scale() {
  // Read once, at the first wait; a later change of the variable has no effect.
  static const double scale = [] {
    const char *text = g_getenv("VIDSTOW_TEST_TIME_SCALE");
    double value = text != nullptr ? g_ascii_strtod(text, nullptr) : 1.0;
    // With "3" a wait of 10 s may last 30 s. A value below 1, or text that is no number, gives 1,
    // so deadlines are never shortened.
    return value >= 1.0 ? value : 1.0;
  }();
  return scale;
}

bool wait_for(const std::function<bool()> &cond, double seconds) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * time_scale() * G_USEC_PER_SEC);
  while (true) {
    // Tested before the deadline is looked at, so the condition is tried at least once even with 0
    // seconds, and once more after the last sleep.
    if (cond())
      return true;
    if (g_get_monotonic_time() >= deadline)
      return false;
    g_usleep(50000);
  }
}

// A missing file and an empty one both give "". Where the difference matters, ask file_exists()
// too.
std::string read_file(const std::string &path) {
  g_autofree gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr))
    return "";
  return std::string(text, len);
}

bool file_exists(const std::string &path) {
  return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

void write_file(const std::string &path, const std::string &text) {
  g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

std::string make_tmpdir(const char *tag) {
  std::string tmpl = std::string("vidstow-") + tag + "-XXXXXX";
  g_autofree gchar *dir = g_dir_make_tmp(tmpl.c_str(), nullptr);
  return dir != nullptr ? dir : "";
}

void remove_tree(const std::string &path) {
  // Leaves short paths alone: "", "/" and "/tmp/" have at most 5 characters and are not removed.
  if (path.size() > 5)
    run_command({"/bin/rm", "-rf", path}, nullptr);
}

// Matches don't overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
// search would not move on.
int count_substr(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    n++;
  return n;
}

std::vector<std::string> playlist_segments(const std::string &playlist_path) {
  std::vector<std::string> out;
  g_auto(GStrv) lines = g_strsplit(read_file(playlist_path).c_str(), "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    std::string line = g_strstrip(*l);
    if (!line.empty() && line[0] != '#')
      out.push_back(line);
  }
  return out;
}

std::map<std::string, long> probe_packets(const std::string &path) {
  std::string output;
  std::map<std::string, long> packets;
  run_command({"/usr/bin/ffprobe", "-v", "error", "-count_packets", "-show_entries",
               "stream=codec_name,nb_read_packets", "-of", "csv=p=0", path},
              &output);
  g_auto(GStrv) lines = g_strsplit(output.c_str(), "\n", -1);
  for (gchar **l = lines; *l != nullptr; l++) {
    g_auto(GStrv) fields = g_strsplit(g_strstrip(*l), ",", 2);
    // A line "h264,25" adds 25 under "h264". Streams of the same codec are summed, and lines
    // without a comma are passed over.
    if (fields[0] != nullptr && fields[1] != nullptr)
      packets[fields[0]] += strtol(fields[1], nullptr, 10);
  }
  return packets;
}

bool catches_signal(pid_t pid, int sig) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nSigCgt:\t");
  if (at == std::string::npos)
    return false;
  // The 9 characters skipped are the newline, "SigCgt:" and the tab. In the hexadecimal mask
  // signal n is bit n - 1, so SIGTERM (15) is 0x4000.
  unsigned long long mask = strtoull(status.c_str() + at + 9, nullptr, 16);
  return ((mask >> (sig - 1)) & 1ULL) != 0;
}

std::string state_word(const std::string &camdir) {
  std::string s = read_file(camdir + "/state");
  if (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

std::string start_testcam(child_t &cam, const std::string &dir, const std::string &tag,
                          const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &env) {
  std::vector<std::string> argv = {TESTCAM, "--port", "0", "--width", "320", "--height", "240"};
  // Added after the defaults; restart_testcam() relies on its own --port coming after the "0"
  // above.
  argv.insert(argv.end(), args.begin(), args.end());
  spawn(cam, argv, dir, tag, env);
  std::string url;
  wait_for(
      [&] {
        std::string out = cam.out();
        size_t nl = out.find('\n');
        // Waits for the whole line, so that a URL only partly written is not taken.
        if (nl != std::string::npos && out.rfind("rtsp://", 0) == 0)
          url = out.substr(0, nl);
        // Also ends the wait when the camera has exited. The URL is then empty, which is how
        // callers learn of the failure.
        return !url.empty() || !cam.running();
      },
      15);
  return url;
}

std::string url_port(const std::string &url) {
  // From "host:8554/x" this keeps "8554/x", and the next line cuts it to "8554". The URL must name
  // its port.
  std::string port = url.substr(url.rfind(':') + 1);
  return port.substr(0, port.find('/'));
}

bool restart_testcam(child_t &cam, const std::string &dir, const std::string &tag, const std::string &port,
                     const std::vector<std::string> &args) {
  for (int attempt = 0; attempt < 10; attempt++) {
    std::vector<std::string> all = {"--port", port};
    all.insert(all.end(), args.begin(), args.end());
    // Each attempt has its own tag, so the output of an earlier one is not overwritten.
    std::string url = start_testcam(cam, dir, tag + std::to_string(attempt), all);
    if (!url.empty())
      return true;
    cam.signal(SIGKILL);
    cam.wait_exit(5);
    // A plain pause between attempts: the condition never holds. It is stretched by time_scale()
    // too.
    wait_for([] { return false; }, 0.5);
  }
  return false;
}

int run_command(const std::vector<std::string> &argv, std::string *output, double seconds) {
  g_autofree gchar *dir = g_dir_make_tmp("vidstow-cmd-XXXXXX", nullptr);
  int code = -1;
  {
    // The inner block ends the child's life before its files go: one that ran out of time is
    // killed by the destructor, and the code stays -1.
    child_t child;
    spawn(child, argv, dir, "cmd");
    if (child.wait_exit(seconds))
      code = child.exit_code();
    if (output != nullptr)
      *output = child.out() + child.err();
  }
  std::string out_file = std::string(dir) + "/cmd.out";
  std::string err_file = std::string(dir) + "/cmd.err";
  g_unlink(out_file.c_str());
  g_unlink(err_file.c_str());
  // Removes only an empty directory, hence the two files first.
  g_rmdir(dir);
  return code;
}

// Binds a loopback port but never listens on it, so connections are refused while no other program
// can be given the port. Port 0 lets the system choose a free one, and getsockname tells which.
refused_port_t::refused_port_t() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
}

void refused_port_t::release() {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// The thread starts in the body, when every member it uses has been set up.
state_watch_t::state_watch_t(std::vector<std::string> camera_dirs)
    : dirs(std::move(camera_dirs)), words(dirs.size()) {
  thread = std::thread([this] { run(); });
}

state_watch_t::~state_watch_t() {
  finish();
}

// May be called more than once, and the destructor calls it again. The thread stops after its
// current round.
void state_watch_t::finish() {
  stop = true;
  if (thread.joinable())
    thread.join();
}

void state_watch_t::run() {
  static const std::set<std::string> known = {"CONNECTING\n", "CONNECTED\n", "DICONNECTED\n",
                                              "ERROR:NO_H264\n", "ERROR:PIPELINE\n"};
  while (!stop) {
    for (size_t i = 0; i < dirs.size(); i++) {
      std::string path = dirs[i] + "/state";
      std::string text = read_file(path);
      std::lock_guard<std::mutex> guard(lock);
      reads++;
      // Tells a file that isn't there from one that is there but empty; the latter goes to torn
      // below.
      if (text.empty() && !file_exists(path))
        continue; // not written yet
      if (known.count(text) == 0) {
        torn.push_back(text);
        continue;
      }
      std::string word = text.substr(0, text.size() - 1);
      // Only changes are kept: a word read a hundred times in a row is one entry. A state that
      // lasts less than one round may be missed.
      if (words[i].empty() || words[i].back() != word)
        words[i].push_back(word);
    }
    g_usleep(5000);
  }
}

std::vector<std::string> state_watch_t::history(size_t i) {
  // Returns a copy made under the lock, as the thread may still be adding words.
  std::lock_guard<std::mutex> guard(lock);
  return words[i];
}

int state_watch_t::count(size_t i, const std::string &word) {
  std::lock_guard<std::mutex> guard(lock);
  int n = 0;
  for (const auto &w : words[i])
    n += w == word ? 1 : 0;
  return n;
}

std::string join_words(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words)
    out += (out.empty() ? "" : " ") + w;
  return out;
}
