// A camera's directory: the descriptor it is reached through, its lock, its
// state file and its playlist store.
#pragma once

#include <string>

#include "playlist/store.h"

// Everything here is the camera's and touched on the main loop, except the
// store while a relay runs (see below).
struct camera_dir_t {
  std::string name; // the camera's, for messages
  std::string path; // {basedir}/{name} as last taken; empty before the first start
  // The directory's descriptor and its lock, opened and closed together and
  // held until the camera lets go of the directory. Every file of the
  // directory is reached through dir_fd, never through the path: the store
  // borrows the descriptor, the segmenter of a relay holds a duplicate.
  int dir_fd = -1;
  int lock_fd = -1;
  std::string fault;       // the problem said last about the directory, empty: none
  std::string state_fault; // state file that could not be written last, empty: none
  // The playlist and segment files (open when store.dir is path). While a
  // relay runs it lends the store to the relay's segmenter, whose streaming
  // threads use it under the segmenter's lock; the main loop does not touch
  // it until the relay is released (the camera waits for that before it
  // starts again or lets go of the directory).
  playlist_store_t store;
};

enum class dir_status_t {
  ready,    // held, locked
  held,     // another process holds its lock
  failed,   // cannot be used now (said)
  unlocked, // (dir_peek) nobody holds its lock, or it has none yet
};

// Makes the directory path, opens it (never through a link) and takes its
// lock: two instances writing one directory would delete each other's
// segments. A lock whose holder has died is free (the kernel drops it). A
// directory already held is kept when it is still the very one at path
// (see dir_holds), and let go of otherwise.
dir_status_t dir_take(camera_dir_t *dir, const std::string &path);

// Whether a directory is held, and is still the very one at path with its
// lock file (it may have been removed and made again, or replaced; or
// basedir moved).
bool dir_holds(const camera_dir_t *dir, const std::string &path);

// Looks whether anyone holds the lock of the directory at path without
// keeping it: the lock is tried and, when it was free, let go of at once;
// nothing is created or written. held, unlocked (no directory or no lock
// file yet counts as unlocked), or failed (anything else; not said).
dir_status_t dir_peek(const std::string &path);

// The claim file of the directory at path, or of the directory held when
// path is empty: "" when there is none (or it cannot be read, or is a link).
std::string dir_read_claim(const camera_dir_t *dir, const std::string &path);

// Writes text as the claim file of the directory at path (which must
// exist; never through a link). False when it cannot, with the reason in
// *why (the file named).
bool dir_write_claim(const std::string &path, const std::string &text, std::string *why);

// Removes the claim file of the directory held, if any.
void dir_drop_claim(const camera_dir_t *dir);

// Lets go of the directory held, if any (its descriptor and its lock).
void dir_close(camera_dir_t *dir);

// Whether the directory held still exists (has not been removed).
bool dir_still_linked(const camera_dir_t *dir);

// Whether the path still names the very directory held (or none is held).
// When it does not, says so once and returns false: the camera must let go
// of it.
bool dir_in_place(camera_dir_t *dir);

// Records a problem of the directory; true when it differs from the one
// recorded last (and should be said).
bool dir_fault(camera_dir_t *dir, const std::string &text);

// The directory works again: says so if a problem was recorded.
void dir_usable(camera_dir_t *dir);

// Replaces the state file of the directory held ({path}/state) with
// "word\n" (atomically); without one, writes into fallback (the camera's
// path before its first start) if that is a directory (never through a
// link). A file that cannot be written is said once, until a write succeeds.
void dir_write_state(camera_dir_t *dir, const std::string &fallback, const char *word);

// The playlist continues what the directory holds, with these settings
// (window: segments listed); a playlist that changed is written. One that
// another instance has gone on with since this one last held the directory
// is read again. Segments
// that leave the window stay on disk (the camera's recording deletes them).
void dir_open_store(camera_dir_t *dir, int target_duration, int window);
