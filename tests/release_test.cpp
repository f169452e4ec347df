// Elements stopped off the main loop: what comes back, and when.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "release/release.h"

namespace {

struct calls_t {
  int done = 0;
};

void count_done(gpointer data) {
  static_cast<calls_t *>(data)->done++;
}

GstElement *playing_element() {
  GstElement *element = gst_element_factory_make("fakesrc", nullptr);
  gst_object_ref_sink(element);
  return element;
}

// Lets every release asked for so far come back.
void drain() {
  gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (release_pending() > 0 && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, FALSE);
}

TEST(Release, TheStopWaitHandsEveryCallbackBackOnceAndLeavesNothingForLater) {
  drain();
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); i++)
    g_main_context_iteration(nullptr, FALSE);
  calls_t calls;
  for (int i = 0; i < 6; i++)
    release_element(playing_element(), i % 2 == 0, count_done, &calls);
  release_element(playing_element(), false, nullptr, nullptr);
  EXPECT_EQ(release_wait_all(5 * G_USEC_PER_SEC), 0);
  EXPECT_EQ(calls.done, 6);
  // Nothing of those releases is left queued for the loop to run again.
  drain();
  EXPECT_EQ(release_pending(), 0);
  EXPECT_FALSE(g_main_context_pending(nullptr));
  for (int i = 0; i < 20; i++)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(calls.done, 6);
}

TEST(Release, CallbacksRunOnTheLoopAndTheWaitEndsWithTheTime) {
  drain();
  calls_t calls;
  // Released through READY, which takes 50 ms: not back within no time.
  release_element(playing_element(), true, count_done, &calls);
  EXPECT_EQ(release_wait_all(0), 1);
  EXPECT_EQ(release_wait_all(1000), 1);
  EXPECT_EQ(calls.done, 0);
  drain();
  EXPECT_EQ(calls.done, 1);
  EXPECT_EQ(release_wait_all(1000), 0);
  EXPECT_EQ(calls.done, 1);
}

} // namespace
