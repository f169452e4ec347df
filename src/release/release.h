// Stopping and releasing elements off the main loop.
//
// An rtspsrc changing to NULL waits for its connection thread, and a camera
// (or anything posing as one) can keep that thread in a read for as long as
// the RTSP time-out, again and again: done on the main loop, one such peer
// would stall every other camera. Elements are therefore stopped on worker
// threads; the main loop hears back when one is done.
#pragma once

#include <gst/gst.h>

// Called on the main loop once the element has reached NULL.
using released_fn = void (*)(gpointer data);

// Takes the reference to element, sets it to NULL on a worker thread (first
// to READY and 50 ms later to NULL when via_ready is set), releases it, and
// then calls done(data) on the main loop, if done is set. An element whose
// change to NULL fails is asked again every second and released only once
// it is there: disposing it earlier aborts the process.
void release_element(GstElement *element, bool via_ready, released_fn done, gpointer data);

// Releases still in progress.
int release_pending();

// On the main thread, at shutdown: runs the main loop for up to timeout
// (µs), until the releases in progress that have a callback are back (their
// callbacks run as they always do). Returns how many of them are still
// pending.
int release_wait_all(gint64 timeout);
