// The process's file descriptors as a budget. Running out makes GLib abort
// the whole process, so cameras take their share from this budget before
// they start and wait when it is spent.
#pragma once

#include <cstdint>

// Descriptors a camera takes while it probes, and while it relays, a few
// more than it was seen to hold (counted in /proc/PID/fd, one camera with
// AAC audio relaying from the test camera): a probe holds its connection; a
// relay over UDP holds 7 (the connection, an RTP and an RTCP socket per
// stream, the segment file being written and the segmenter's copy of the
// directory), over TCP 3. What is open only for a moment (a playlist being
// replaced, an hourly playlist) is counted on top. The receive loops' own
// descriptors are the process's, whatever the cameras. A camera's lock
// file is counted apart.
constexpr int FDS_PER_PROBE = 3;
constexpr int FDS_PER_RELAY = 10;
// Descriptors a camera holds for as long as it has its directory: the
// directory itself and its lock file.
constexpr int FDS_PER_DIRECTORY = 2;
// Descriptors kept for the process itself: GLib, the receive loops, logs,
// and what is open for a moment (a file being replaced). An idle service
// holds about 12.
constexpr int FDS_RESERVED = 32;

// Raises the soft limit of open files to the hard limit and sets the budget
// from it. Returns the limit now in force.
uint64_t fd_budget_init();

// Takes n descriptors from the budget; false (and nothing taken) when they
// are not there, counting both what is promised and what is really open.
bool fd_budget_take(int n);

// Gives n descriptors back.
void fd_budget_give(int n);

// Whether n descriptors could be taken now.
bool fd_budget_fits(int n);

// The limit the budget was set from.
uint64_t fd_budget_limit();

// Descriptors a configuration of n cameras needs at most: each relays
// (its lock file and its relay), and one more probe may be under way.
uint64_t fd_budget_needed(uint64_t cameras);

// How many of a configuration's cameras can relay at once under the limit.
uint64_t fd_budget_fit(uint64_t limit, uint64_t cameras);
