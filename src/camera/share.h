// A camera's share of the process's descriptor budget, and the line of
// cameras that wait for one. Main loop only.
#pragma once

#include <string>

struct fd_share_t {
  std::string name; // the camera's, for messages
  // Descriptors taken from the budget for the probe and the relay.
  int reserved = 0;
  int probe = 0;     // how many of them are the probe's (kept until the relay has its own)
  bool said = false; // a start was refused for want of descriptors since it last relayed (said)
  int wanted = 0;    // what it asked for then (while it waits in line)
  // How the line starts the camera when its turn has come: busy tells
  // whether it is under way already, wake starts it.
  bool (*busy)(void *user) = nullptr;
  void (*wake)(void *user) = nullptr;
  void *user = nullptr;
};

// Takes count descriptors from the budget; when there are none to spare,
// joins the line, says so once ("camera NAME: NOT_DONE: no file descriptors
// to spare ...") and returns false. A relay (probing false) takes over the
// probe's share when that is enough.
bool share_take(fd_share_t *share, int count, const char *not_done, bool probing);

// Gives back descriptors taken.
void share_give(fd_share_t *share, int count);

// Descriptors for a probe (kept if it holds them already); false when there
// are none to spare. failing: the camera has been failing.
bool share_take_probe(fd_share_t *share, bool failing);

// Gives back what the probe holds.
void share_give_probe(fd_share_t *share);

// Leaves the line (the camera stops, or an attempt of it failed).
void share_leave_line(fd_share_t *share);
