#include "release/release.h"

#include <atomic>

namespace {

struct job_t {
  GstElement *element;
  bool via_ready;
  released_fn done;
  gpointer data;
};

// At most this many elements are stopped at once; the rest wait their turn.
constexpr gint WORKERS = 16;

std::atomic<int> pending{0};
std::atomic<int> awaited{0};     // of them, those with a callback
GAsyncQueue *finished = nullptr; // of job_t*, element already released

gboolean run_finished(gpointer /*data*/) {
  while (auto *job = static_cast<job_t *>(g_async_queue_try_pop(finished))) {
    if (job->done != nullptr) {
      job->done(job->data);
      awaited--;
    }
    delete job;
    pending--;
  }
  return G_SOURCE_REMOVE;
}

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
  g_async_queue_push(finished, job);
  g_idle_add(run_finished, nullptr);
}

GThreadPool *pool() {
  static GThreadPool *workers = [] {
    finished = g_async_queue_new();
    // Workers that have nothing to do end after a second.
    g_thread_pool_set_max_idle_time(1000);
    return g_thread_pool_new(stop_element, nullptr, WORKERS, FALSE, nullptr);
  }();
  return workers;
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
  gint64 deadline = g_get_monotonic_time() + timeout;
  pool();
  while (awaited.load() > 0) {
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0)
      break;
    auto *job = static_cast<job_t *>(g_async_queue_timeout_pop(finished, static_cast<guint64>(left)));
    if (job == nullptr)
      break;
    if (job->done != nullptr) {
      job->done(job->data);
      awaited--;
    }
    delete job;
    pending--;
  }
  return awaited.load();
}
