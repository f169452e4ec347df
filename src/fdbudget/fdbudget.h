// The process's file descriptors as a budget. Each relaying camera holds
// some twenty-five descriptors (sockets, wake-up pipes of its threads, its
// segment file); running out makes GLib abort the whole process, so cameras
// take their share from this budget before they start and wait when it is
// spent.
#pragma once

#include <cstdint>

// Descriptors a camera takes while it probes, and while it relays.
constexpr int FDS_PER_PROBE = 12;
constexpr int FDS_PER_RELAY = 40;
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

// The limit the budget was set from.
uint64_t fd_budget_limit();

// Descriptors a configuration of n cameras needs at most.
uint64_t fd_budget_needed(uint64_t cameras);
