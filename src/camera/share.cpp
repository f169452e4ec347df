#include "camera/share.h"

#include <glib.h>

#include <algorithm>
#include <deque>

#include "fdbudget/fdbudget.h"

namespace {

// Cameras that found no descriptors to spare, in the order they asked. While
// any waits, only the first in line takes a share (or a camera that holds
// one already: the probe's, as its relay starts), so that cameras failing
// again and again cannot take every share given back while a camera that
// answers waits. A camera leaves the line once it has the share it asked for
// (one that waited for a relay's share keeps its place while it probes
// again), when an attempt of it fails, and when it stops. Main loop only.
std::deque<fd_share_t *> fd_line;

// Starts the first camera in line at once when the share it asked for is
// there to take, unless it is already under way.
void wake_fd_line() {
  if (fd_line.empty())
    return;
  fd_share_t *next = fd_line.front();
  if (next->reserved > 0 || next->busy(next->user) || !fd_budget_fits(next->wanted))
    return;
  next->wake(next->user);
}

// Joins the line of cameras waiting for count descriptors (said once).
void wait_for_fds(fd_share_t *share, int count, const char *not_done) {
  if (std::find(fd_line.begin(), fd_line.end(), share) == fd_line.end())
    fd_line.push_back(share);
  share->wanted = count;
  if (!share->said)
    g_message(
        "camera %s: %s: no file descriptors to spare (limit %" G_GUINT64_FORMAT
        "); raise the limit of open files (LimitNOFILE= in the unit, ulimit -n); trying again every 5 s",
        share->name.c_str(), not_done, fd_budget_limit());
  share->said = true;
}

} // namespace

void share_leave_line(fd_share_t *share) {
  auto at = std::find(fd_line.begin(), fd_line.end(), share);
  if (at != fd_line.end())
    fd_line.erase(at);
  share->wanted = 0;
}

bool share_take(fd_share_t *share, int count, const char *not_done, bool probing) {
  if (share->probe >= count && !probing) {
    // The relay takes over the share its probe took for it.
    share->probe = 0;
    return true;
  }
  // A camera holding a share (its probe's, as its relay starts) has its turn.
  bool turn = share->reserved > 0 || fd_line.empty() || fd_line.front() == share;
  if (!turn || !fd_budget_take(count)) {
    wait_for_fds(share, count, not_done);
    return false;
  }
  share->reserved += count;
  if (count >= share->wanted) {
    share_leave_line(share);
    wake_fd_line();
  }
  return true;
}

void share_give(fd_share_t *share, int count) {
  if (share->reserved >= count) {
    fd_budget_give(count);
    share->reserved -= count;
    wake_fd_line();
  }
}

bool share_take_probe(fd_share_t *share, bool failing) {
  if (share->probe > 0)
    return true;
  // While cameras wait for descriptors, a camera that has not been failing
  // probes with the relay's share, which its relay takes over: the cameras
  // woken after it cannot take the room its relay needs meanwhile.
  int count = !failing && !fd_line.empty() ? FDS_PER_RELAY : FDS_PER_PROBE;
  if (!share_take(share, count, "not started", false))
    return false;
  share->probe = count;
  return true;
}

void share_give_probe(fd_share_t *share) {
  if (share->probe > 0)
    share_give(share, share->probe);
  share->probe = 0;
}
