// A segment file that cannot be written reaches the pipeline's bus as an
// error that carries what failed as values, beside the same text as ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "segmenter/segmenter.h"

namespace {

// Runs a short encode into a segmenter whose output directory has been removed, then reads the
// failure off the pipeline's bus with segment_write_failure. A second test gives the same function
// a hand-built error that looks alike and expects it to be turned down. Segment reports are
// ignored, since only the bus message matters here.
void ignore_segment(const segment_report_t & /*report*/, gpointer /*user*/) {}

TEST(SegmentWriteFailure, TheErrorCarriesTheCodeAndThePath) {
  g_autofree gchar *made = g_dir_make_tmp("vidstow-write-XXXXXX", nullptr);
  std::string dir = made;
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // The directory goes while its descriptor is held: no file can be made
  // in it any more.
  ASSERT_EQ(rmdir(dir.c_str()), 0);

  g_autoptr(GError) err = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(
      "videotestsrc num-buffers=20 ! video/x-raw,format=I420,width=64,height=48 ! x264enc key-int-max=5 ! "
      "h264parse name=vparse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
      "fakesink sync=false",
      &err);
  ASSERT_NE(pipeline, nullptr) << (err != nullptr ? err->message : "");
  g_autoptr(GstElement) parser = gst_bin_get_by_name(GST_BIN(pipeline), "vparse");
  auto segmenter = segmenter_new(dirfd, dir, GST_SECOND, 0, ignore_segment, nullptr);
  // Attached before the pipeline plays, so that no buffer gets past the parser unseen.
  segmenter_attach(segmenter, parser, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  // EOS is awaited too: if no error is posted, the 20 frames run out and the type check below
  // fails at once, while a null message means ten seconds passed with neither.
  g_autoptr(GstMessage) message = gst_bus_timed_pop_filtered(
      bus, 10 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  // Stopping comes before the asserts, which return from the test on failure, and before the
  // close, so no streaming thread still runs when the descriptor goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  close(dirfd);
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_ERROR);

  int code = 0;
  std::string path;
  ASSERT_TRUE(segment_write_failure(message, &code, &path));
  EXPECT_EQ(code, ENOENT);
  EXPECT_EQ(path, dir + "/segment00000.ts");
  g_autoptr(GError) said = nullptr;
  gst_message_parse_error(message, &said, nullptr);
  EXPECT_TRUE(g_error_matches(said, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE));
  EXPECT_EQ(std::string(said->message), "cannot write " + path + ": " + g_strerror(ENOENT));
}

TEST(SegmentWriteFailure, OtherErrorsAreNotTakenForOne) {
  g_autoptr(GstElement) element = gst_element_factory_make("fakesink", nullptr);
  // Domain, code and the start of the text match a real write failure; only the attached values
  // are absent, so matching on those three would fail here.
  g_autoptr(GError) err =
      g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, "cannot write /x: y");
  g_autoptr(GstMessage) message = gst_message_new_error(GST_OBJECT(element), err, nullptr);
  int code = 0;
  std::string path;
  EXPECT_FALSE(segment_write_failure(message, &code, &path));
}

} // namespace
