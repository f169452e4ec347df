// The process's file descriptors as a budget. Running out makes GLib abort
// the whole process, so cameras take their share from this budget before
// they start and wait when it is spent.
#pragma once

#include <cstdint>

// Descriptors a camera takes while it probes, and while it relays, a few
// more than it was seen to hold (counted in /proc/PID/fd with one to eight
// cameras, GStreamer 1.22): a probe holds 4 (its connection and the wake-up
// descriptors of its task); a relay over UDP holds 25 with AAC audio
// (sockets for RTP and RTCP of each stream and the connection, wake-up
// descriptors of its threads, the segment file), 15 without audio, and over
// TCP 5 or 6. A camera's lock file is counted apart.
constexpr int FDS_PER_PROBE = 6;
constexpr int FDS_PER_RELAY = 28;
// Descriptors kept for the process itself (GLib, GStreamer, logs, the
// lock files of the cameras are counted apart).
constexpr int FDS_RESERVED = 64;

// Raises the soft limit of open files to the hard limit and sets the budget
// from it. Returns the limit now in force.
uint64_t fd_budget_init();

// Sets the budget to a limit (tests).
void fd_budget_set_limit(uint64_t limit);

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

// How many of n cameras can relay at once under the limit (every camera
// holds its directory and lock file, relaying or not).
uint64_t fd_budget_fit(uint64_t limit, uint64_t cameras);
