#include "release/release.h"

#include <atomic>
#include <memory>

namespace {

struct job_t {
  GstElement *element;
  bool via_ready;
  released_fn done;
  gpointer data;
};

// At most this many elements are stopped at once; the rest wait their turn.
constexpr gint WORKERS = 16;

// Counted up as a release is asked for and down as its outcome reaches the
// main loop, both on the main thread; atomic so that any thread may read.
std::atomic<int> pending{0};
std::atomic<int> awaited{0}; // of them, those with a callback

// The one way a release comes back: on the main loop, once the element has
// been released on a worker.
gboolean finished(gpointer data) {
  std::unique_ptr<job_t> job(static_cast<job_t *>(data));
  if (job->done != nullptr) {
    job->done(job->data);
    awaited--;
  }
  pending--;
  return G_SOURCE_REMOVE;
}

// Runs on a worker of the pool; the job is the worker's until it is handed
// to the main loop.
void stop_element(gpointer data, gpointer /*pool_data*/) {
  auto *job = static_cast<job_t *>(data);
  if (job->via_ready) {
    gst_element_set_state(job->element, GST_STATE_READY);
    g_usleep(50000);
  }
  bool said = false;
  while (gst_element_set_state(job->element, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    if (!said)
      g_message("%s did not stop; it is released once it has", GST_OBJECT_NAME(job->element));
    said = true;
    g_usleep(G_USEC_PER_SEC);
  }
  gst_object_unref(job->element);
  job->element = nullptr;
  g_idle_add(finished, job);
}

GThreadPool *pool() {
  static GThreadPool *workers = [] {
    // Workers that have nothing to do end after a second.
    g_thread_pool_set_max_idle_time(1000);
    return g_thread_pool_new(stop_element, nullptr, WORKERS, FALSE, nullptr);
  }();
  return workers;
}

gboolean time_is_up(gpointer data) {
  *static_cast<bool *>(data) = true;
  return G_SOURCE_REMOVE;
}

} // namespace

void release_element(GstElement *element, bool via_ready, released_fn done, gpointer data) {
  GThreadPool *workers = pool();
  pending++;
  if (done != nullptr)
    awaited++;
  g_thread_pool_push(workers, new job_t{element, via_ready, done, data}, nullptr);
}

int release_pending() {
  return pending.load();
}

int release_wait_all(gint64 timeout) {
  if (timeout <= 0 || awaited.load() == 0)
    return awaited.load();
  // The loop runs here until the releases with a callback are back or the
  // time is up: their callbacks come the way they always do.
  bool up = false;
  guint alarm = g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>((timeout + 999) / 1000), time_is_up,
                                   &up, nullptr);
  while (awaited.load() > 0 && !up)
    g_main_context_iteration(nullptr, TRUE);
  if (!up)
    g_source_remove(alarm);
  return awaited.load();
}
