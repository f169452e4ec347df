#include "fdbudget/fdbudget.h"

#include <glib.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

// The main thread's: set at start-up, then taken and given back by the
// cameras on the main loop.
uint64_t limit = 1024;
int64_t promised = 0;

// Open descriptors of the process right now.
int64_t open_descriptors() {
  GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (dir == nullptr)
    return 0;
  int64_t n = 0;
  while (g_dir_read_name(dir) != nullptr)
    n++;
  g_dir_close(dir);
  return n;
}

} // namespace

uint64_t fd_budget_init() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur != lim.rlim_max) {
      struct rlimit raised = lim;
      raised.rlim_cur = lim.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        lim = raised;
    }
    limit = lim.rlim_cur == RLIM_INFINITY ? UINT64_C(1) << 20 : static_cast<uint64_t>(lim.rlim_cur);
  }
  promised = 0;
  return limit;
}

bool fd_budget_fits(int n) {
  auto room = static_cast<int64_t>(limit) - FDS_RESERVED;
  if (promised + n > room)
    return false;
  // What is open already counts too: the estimate may be short of a
  // camera's real use.
  return open_descriptors() + n <= static_cast<int64_t>(limit) - FDS_RESERVED / 2;
}

bool fd_budget_take(int n) {
  if (!fd_budget_fits(n))
    return false;
  promised += n;
  return true;
}

void fd_budget_give(int n) {
  promised = promised > n ? promised - n : 0;
}

uint64_t fd_budget_limit() {
  return limit;
}

uint64_t fd_budget_needed(uint64_t cameras) {
  // A camera's directory and lock file and its relay; a camera keeps its
  // probe's share until its relay has taken its own, so as to keep its
  // turn: one such moment at a time is counted.
  return FDS_RESERVED + FDS_PER_PROBE + cameras * (FDS_PER_DIRECTORY + FDS_PER_RELAY);
}

uint64_t fd_budget_fit(uint64_t limit, uint64_t cameras) {
  // Every camera holds its directory, relaying or not.
  uint64_t kept = FDS_RESERVED + FDS_PER_PROBE + cameras * FDS_PER_DIRECTORY;
  return limit > kept ? std::min(cameras, (limit - kept) / FDS_PER_RELAY) : 0;
}
