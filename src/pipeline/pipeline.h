// The relay: a camera's RTSP session, its media read by a receive loop and
// written into segments, and its supervision.
//
// A relay is told what to do by its owner and reports up through the events
// given at start; it never calls its owner otherwise. Its session and media
// check run on the main loop; depayloading and the segmenter run on the
// receive loop that reads the session's sockets (see receive.h).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "playlist/store.h"
#include "retention/recording.h"

// What the relays of a camera have written, for the metrics: written by the
// receive loop of the relay running, read by anyone.
struct relay_counters_t {
  std::atomic<uint64_t> segments{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<gint64> last_segment_time{0}; // real time (µs), 0: none
  // Packets dropped for coming from another sender than the camera (another
  // address or port, or another RTP source beside the camera's).
  std::atomic<uint64_t> foreign_packets{0};
};

// What the relay plays and where it writes.
struct relay_request_t {
  camera_conf_t camera;
  int32_t audio_type = 0; // audio_type_t
  std::shared_ptr<const settings_t> settings;
  // The camera's directory (the segmenter takes a duplicate of dir_fd), and
  // its playlist store, lent to the relay until it has been released: its
  // receive loop writes it under the segmenter's lock meanwhile.
  int dir_fd = -1;
  std::string dir;
  playlist_store_t *store = nullptr;
  relay_counters_t *counters = nullptr; // the camera's, outliving the relay
  recording_inbox_t *inbox = nullptr;   // the camera's: every segment listed goes there
  // The session whose DESCRIBE was the probe, to go on with; null: the
  // relay connects itself.
  std::shared_ptr<struct rtsp_handover_t> handover;
};

// Why a relay cannot go on. The relay has said why (except for write, and
// for error and stalled, whose line it leaves to its owner: a camera that
// fails the same way session after session says so once), and waits for its
// owner to stop it.
enum class relay_end_t {
  error,         // the session failed: line
  login_refused, // the camera refused the relay's login at SETUP or PLAY: reason
  write,         // a segment file could not be written: code and path (not said)
  end_of_stream, // the camera ended the session (said)
  stalled,       // no media, or no key frame, for too long: line
  moved,         // its directory is no longer the one at its path (said by in_place)
};

struct relay_failure_t {
  relay_end_t what = relay_end_t::error;
  std::string reason; // login_refused: in an operator's words
  int code = 0;       // write: errno
  std::string path;   // write: the file
  std::string line;   // error, stalled: what to log, URL and camera named (password masked)
  std::string detail; // stalled: what arrived, said after the line (counts that differ each time)
};

// What a relay reports, on the main loop, with the user data given at start.
struct relay_events_t {
  // The session's first segment is listed in a written playlist.
  void (*delivering)(gpointer user);
  // Segments were written since the last check (every 2 s).
  void (*progress)(gpointer user);
  // Asked at every check: whether the directory written is still in place.
  bool (*in_place)(gpointer user);
  // The relay cannot go on; at most once, and never once it is stopped.
  void (*failed)(gpointer user, const relay_failure_t &failure);
  // The relay stopped by relay_stop is released: its sockets are read no more,
  // the segment in progress is listed, and the store is the owner's again;
  // next_file is the number for the next segment file.
  void (*released)(gpointer user, uint64_t next_file);
};

struct relay_t;

// Seconds without media reaching the multiplexer after which a relay is
// torn down.
gint64 stall_limit_seconds(int32_t target_duration);

// Starts a relay: it goes on with the handed-over session, or connects.
std::shared_ptr<relay_t> relay_start(const relay_request_t &request, const relay_events_t &events,
                                     gpointer user);

// Stops a relay without a word: its sockets leave the receive pool, its
// session is torn down (bounded, without waiting here), the segment in
// progress is listed, and released is reported from the main loop. It may
// be called from the relay's own events.
void relay_stop(const std::shared_ptr<relay_t> &relay);

// Relays stopped whose release is still to be reported.
int relays_releasing();
