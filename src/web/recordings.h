// A camera's recordings as the web server shows them, read from the camera
// directory at each request (never through a link, relative to directory
// descriptors):
//
//   /{camera}/rec/YYYY-MM-DD/HH.m3u8   an hour's playlist as written; its
//                                      URIs lead to the segment files
//   /{camera}/rec/hours.json           the hours that have a playlist,
//                                      oldest first: ["2026-12-16/05", ...]
//   /{camera}/range.m3u8?from=ISO&to=ISO
//                                      a VOD playlist of the segments kept
//                                      that overlap [from, to): 400 for a
//                                      span that cannot be read or is
//                                      reversed, 404 when none is kept
//
// Any other spelling below rec/ is 404.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <functional>
#include <string>
#include <vector>

struct recordings_reply_t {
  unsigned status = 404;
  std::string type; // of the body, when status is 200
  std::string body;
};

// Whether the path's names (the camera's first) are one of the paths above,
// whatever else they say: such a request is answered by recordings_answer.
bool recordings_path(const std::vector<std::string> &parts);

// The answer to such a path below basedir, with the request's query (null:
// none). A span stops being read once cancellable (may be null) is
// cancelled: the answer is then 404, for nobody.
recordings_reply_t recordings_answer(const std::string &basedir, const std::vector<std::string> &parts,
                                     const char *query, GCancellable *cancellable = nullptr);

// recordings_answer in a worker thread (a span may cover tens of thousands
// of segments); callback runs in the caller's thread-default main context,
// where recordings_answer_finish gives the answer.
void recordings_answer_async(const std::string &basedir, const std::vector<std::string> &parts,
                             const char *query, GCancellable *cancellable, GAsyncReadyCallback callback,
                             gpointer data);
recordings_reply_t recordings_answer_finish(GAsyncResult *result);

// Gives a request for the recordings its answer: msg waits, paused, while a
// worker reads them; then, on the main loop, respond sets the answer (false:
// the server is gone, nothing is sent) unless the request finished
// meanwhile. At most four are read at once: beyond, 429 at once. Main loop
// only.
using recordings_respond_fn = std::function<bool(SoupServerMessage *msg, const recordings_reply_t &reply)>;
void recordings_serve(SoupServerMessage *msg, const std::string &basedir,
                      const std::vector<std::string> &parts, recordings_respond_fn respond);

// The text of a range playlist for [from_us, to_us) from the hourly
// playlists of the camera directory dirfd; empty when none of its segments
// is kept, or when cancellable (may be null) is cancelled while the hours
// are read.
std::string recordings_range(int dirfd, long long from_us, long long to_us,
                             GCancellable *cancellable = nullptr);
