// The metrics file: label escaping, the series a rendering holds, and
// promtool's verdict on it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace {

// A rendering read back: series ("name{labels}") to value as written, and
// what breaks the layout every family must keep (HELP then TYPE, then all of
// its series, each family once).
struct exposition_t {
  // Each TYPE line adds an entry here, even for a name already seen, so comparing this list with
  // an expected order also catches a repeated family.
  std::vector<std::string> families; // in the order of their TYPE lines
  std::map<std::string, std::string> types;
  // Keys hold the labels as written, escapes included, and values stay text, so "12.500" and
  // "12.5" do not compare equal.
  std::map<std::string, std::string> series;
  std::vector<std::string> faults;
};

// Walks the text line by line with two pieces of state, help_for and current, and goes on after a
// fault, so that one failed test shows every problem found. A HELP line opens a family, the TYPE
// line after it makes the family current, and a series must carry the current family's name.
exposition_t read_exposition(const std::string &text) {
  exposition_t parsed;
  // An empty text passes this check and skips the loop, so it comes back with no families and no
  // faults.
  if (!text.empty() && text.back() != '\n')
    parsed.faults.push_back("the last line has no line feed");
  // Emptied by every line but HELP, so a blank line or a series between HELP and TYPE makes the
  // TYPE line a fault.
  std::string help_for; // family named by the line just before
  std::string current;  // family whose series may follow
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed is still parsed; start then moves past the end of the text
    // and the loop stops.
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts after the 7 characters of "# HELP "; for "# HELP x X." the next space is
      // at 8, which gives a length of 1 and the name "x". Without a help text find gives npos, and
      // substr cuts the huge length down to the rest of the line.
      help_for = line.substr(7, line.find(' ', 7) - 7);
      // Closes the family before, so a series between this line and the next TYPE line is reported
      // as outside its family.
      current.clear();
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      size_t space = line.find(' ', 7);
      std::string name = line.substr(7, space - 7);
      if (name != help_for)
        parsed.faults.push_back("no HELP line just before: " + line);
      if (parsed.types.count(name) != 0)
        parsed.faults.push_back("family given twice: " + name);
      parsed.types[name] = space == std::string::npos ? "" : line.substr(space + 1);
      parsed.families.push_back(name);
      current = name;
      help_for.clear();
      continue;
    }
    help_for.clear();
    // Split at the last space, because label values may hold spaces themselves: {camera="back
    // \"yard\""} must stay whole in the key. A line that ended in a timestamp would have that
    // taken for its value.
    size_t value_at = line.rfind(' ');
    // The test for an empty line has to come before line[0]. Blank lines and comments other than
    // HELP and TYPE are faults too.
    if (line.empty() || line[0] == '#' || value_at == std::string::npos) {
      parsed.faults.push_back("unexpected line: " + line);
      continue;
    }
    std::string key = line.substr(0, value_at);
    // A series without labels has no brace; find then gives npos and the whole key is the name.
    std::string name = key.substr(0, key.find('{'));
    if (name != current)
      parsed.faults.push_back("series outside its family: " + line);
    // On a repeated key emplace keeps the first value, so the fault is the sole trace of the
    // second one.
    if (!parsed.series.emplace(key, line.substr(value_at + 1)).second)
      parsed.faults.push_back("series given twice: " + key);
  }
  return parsed;
}

// The series of one family.
std::map<std::string, std::string> family_series(const exposition_t &parsed, const std::string &family) {
  std::map<std::string, std::string> out;
  // The whole name before the brace is compared, not a prefix; otherwise vidstow_camera_state
  // would also collect vidstow_camera_state_seconds.
  for (const auto &[key, value] : parsed.series)
    if (key.substr(0, key.find('{')) == family)
      out.emplace(key, value);
  return out;
}

// Fields not set here keep the defaults of camera_metrics_t; the tests count on those for counters
// of 0 and for a camera without a segment.
camera_metrics_t camera_record(const std::string &name, const std::string &state, double state_since) {
  camera_metrics_t camera;
  camera.camera = name;
  camera.state = state;
  camera.state_since = state_since;
  return camera;
}

TEST(MetricsEscape, LabelValues) {
  struct escape_case_t {
    std::string value;
    std::string escaped;
  };
  // The \x65 is a plain "e": written as a letter right after \xa9 it would be read as one more hex
  // digit. The value with a NUL is given its length of 6, since a string built from the bare
  // literal would end at the NUL.
  const std::vector<escape_case_t> cases = {
      {"front", "front"},
      {"", ""},
      {"a \"quoted\" \\back\\slash", "a \\\"quoted\\\" \\\\back\\\\slash"},
      {"line\nfeed\n", "line\\nfeed\\n"},
      {"\\n", "\\\\n"},           // a backslash before an n stays two characters
      {"\\\"", "\\\\\\\""},       // backslash then quote: each escaped on its own
      {"tab\tcr\r", "tab\tcr\r"}, // the format escapes only the three
      {"Entr\xc3\xa9\x65 \xe9\x96\x80 \xf0\x9f\x93\xb7", "Entr\xc3\xa9\x65 \xe9\x96\x80 \xf0\x9f\x93\xb7"},
      {"caf\xe9", "caf\xef\xbf\xbd"},                   // Latin-1 byte: U+FFFD
      {"\xe9\x96 cut", "\xef\xbf\xbd\xef\xbf\xbd cut"}, // truncated sequence: per byte
      {std::string("nul\0in", 6), "nul\xef\xbf\xbdin"},
  };
  for (const escape_case_t &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(metrics_escape_label(c.value), c.escaped);
  }
}

TEST(MetricsRender, TwoCamerasHoldExactlyTheirSeries) {
  // The time is handed to metrics_render rather than read from a clock, so ages come out exact:
  // now - 12.5 must render as "12.500".
  const double now = 1700000100.0;
  camera_metrics_t front = camera_record("front", "CONNECTED", now - 12.5);
  front.reconnects = 3;
  front.probe_failures = 7;
  front.segments = 42;
  front.bytes = 123456789012; // past 32 bits
  front.last_segment_time = 1700000099.25;
  front.foreign_packets = 5000;
  // Its state began after "now": the clock was stepped back. No segment yet.
  camera_metrics_t back = camera_record("back \"yard\"", "DICONNECTED", now + 5);
  back.reconnects = 1;
  // Instance 2 of 3 holds both, "back" taken over from another shard.
  front.held = true;
  back.held = true;
  back.foreign = true;
  instance_metrics_t instance;
  instance.shard = 2;
  instance.shards = 3;

  std::string text = metrics_render({front, back}, 1700000000.5, now, instance);
  exposition_t parsed = read_exposition(text);
  // Checked first, because the maps compared below hide repeated series and families.
  EXPECT_TRUE(parsed.faults.empty()) << ::testing::PrintToString(parsed.faults) << "\n" << text;

  const std::vector<std::string> order = {"vidstow_cameras",
                                          "vidstow_start_time_seconds",
                                          "vidstow_shard_info",
                                          "vidstow_camera_up",
                                          "vidstow_camera_state",
                                          "vidstow_camera_state_seconds",
                                          "vidstow_camera_reconnects_total",
                                          "vidstow_camera_probe_failures_total",
                                          "vidstow_camera_segments_total",
                                          "vidstow_camera_bytes_total",
                                          "vidstow_camera_foreign_packets_total",
                                          "vidstow_camera_last_segment_timestamp_seconds",
                                          "vidstow_camera_held",
                                          "vidstow_camera_foreign"};
  EXPECT_EQ(parsed.families, order);
  for (const std::string &family : order) {
    // The size test keeps size() - 6 from wrapping below zero. By the suffix,
    // vidstow_camera_bytes_total must be a counter and vidstow_camera_up a gauge.
    bool counter = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
    // operator[] gives an empty type for a family that is not there, so the comparison fails
    // instead of throwing.
    EXPECT_EQ(parsed.types[family], counter ? "counter" : "gauge") << family;
  }

  const std::string f = "{camera=\"front\"}";
  const std::string b = "{camera=\"back \\\"yard\\\"\"}";
  // The maps must match whole, so an extra series fails as a missing one does. For "back" the age
  // would be now - (now + 5) = -5 and is expected as 0.000, and it has no last-segment series
  // because it has no segment yet.
  const std::map<std::string, std::string> expected = {
      {"vidstow_cameras", "2"},
      {"vidstow_start_time_seconds", "1700000000.500"},
      {"vidstow_shard_info{shard=\"2\",shards=\"3\"}", "1"},
      {"vidstow_camera_up" + f, "1"},
      {"vidstow_camera_up" + b, "0"},
      {"vidstow_camera_state{camera=\"front\",state=\"CONNECTING\"}", "0"},
      {"vidstow_camera_state{camera=\"front\",state=\"CONNECTED\"}", "1"},
      {"vidstow_camera_state{camera=\"front\",state=\"DICONNECTED\"}", "0"},
      {"vidstow_camera_state{camera=\"front\",state=\"ERROR:NO_H264\"}", "0"},
      {"vidstow_camera_state{camera=\"front\",state=\"ERROR:PIPELINE\"}", "0"},
      {"vidstow_camera_state{camera=\"back \\\"yard\\\"\",state=\"CONNECTING\"}", "0"},
      {"vidstow_camera_state{camera=\"back \\\"yard\\\"\",state=\"CONNECTED\"}", "0"},
      {"vidstow_camera_state{camera=\"back \\\"yard\\\"\",state=\"DICONNECTED\"}", "1"},
      {"vidstow_camera_state{camera=\"back \\\"yard\\\"\",state=\"ERROR:NO_H264\"}", "0"},
      {"vidstow_camera_state{camera=\"back \\\"yard\\\"\",state=\"ERROR:PIPELINE\"}", "0"},
      {"vidstow_camera_state_seconds" + f, "12.500"},
      {"vidstow_camera_state_seconds" + b, "0.000"},
      {"vidstow_camera_reconnects_total" + f, "3"},
      {"vidstow_camera_reconnects_total" + b, "1"},
      {"vidstow_camera_probe_failures_total" + f, "7"},
      {"vidstow_camera_probe_failures_total" + b, "0"},
      {"vidstow_camera_segments_total" + f, "42"},
      {"vidstow_camera_segments_total" + b, "0"},
      {"vidstow_camera_bytes_total" + f, "123456789012"},
      {"vidstow_camera_bytes_total" + b, "0"},
      {"vidstow_camera_foreign_packets_total" + f, "5000"},
      {"vidstow_camera_foreign_packets_total" + b, "0"},
      {"vidstow_camera_last_segment_timestamp_seconds" + f, "1700000099.250"},
      {"vidstow_camera_held" + f, "1"},
      {"vidstow_camera_held" + b, "1"},
      {"vidstow_camera_foreign" + f, "0"},
      {"vidstow_camera_foreign" + b, "1"},
  };
  EXPECT_EQ(parsed.series, expected) << text;

  // Cameras keep the order given within every family.
  for (const std::string &family : order) {
    // The search text closes the brace right after the camera label. Families without that exact
    // label set, such as vidstow_camera_state with its second label, are not found and are passed
    // over below.
    size_t at_front = text.find(family + f + " ");
    size_t at_back = text.find(family + b + " ");
    if (at_front != std::string::npos && at_back != std::string::npos) {
      EXPECT_LT(at_front, at_back) << family;
    }
  }
}

TEST(MetricsRender, StateWordsAreOneHot) {
  struct state_case_t {
    std::string state;
    double state_since;
    std::string up;
    // Words here and in zeros are pasted into the series key as they stand, so they must be given
    // in their escaped form.
    std::set<std::string> ones;  // state words whose series is 1
    std::set<std::string> zeros; // state words whose series is 0
    bool state_seconds;          // a state_seconds series
  };
  const std::set<std::string> known = {"CONNECTING", "CONNECTED", "DICONNECTED", "ERROR:NO_H264",
                                       "ERROR:PIPELINE"};
  // Works on a copy, so known stays complete for the cases that expect all five words at 0.
  auto others = [&known](const std::string &word) {
    std::set<std::string> out = known;
    out.erase(word);
    return out;
  };
  const double now = 1700000000.0;
  // An unknown word adds a sixth series at 1 beside five zeros; "connected" in lower case is
  // unknown too and leaves up at 0. The empty state has five zeros and no age.
  const std::vector<state_case_t> cases = {
      {"CONNECTED", now - 1, "1", {"CONNECTED"}, others("CONNECTED"), true},
      {"CONNECTING", now - 1, "0", {"CONNECTING"}, others("CONNECTING"), true},
      {"ERROR:NO_H264", now - 1, "0", {"ERROR:NO_H264"}, others("ERROR:NO_H264"), true},
      {"ERROR:PIPELINE", now - 1, "0", {"ERROR:PIPELINE"}, others("ERROR:PIPELINE"), true},
      // Words outside the list get a series of their own, escaped.
      {"connected", now - 1, "0", {"connected"}, known, true},
      {"DISCONNECTED", now - 1, "0", {"DISCONNECTED"}, known, true},
      {"ODD \"word\"\n", now - 1, "0", {"ODD \\\"word\\\"\\n"}, known, true},
      // Nothing written yet.
      {"", 0, "0", {}, known, false},
  };
  for (const state_case_t &c : cases) {
    SCOPED_TRACE("state \"" + c.state + "\"");
    exposition_t parsed =
        read_exposition(metrics_render({camera_record("cam", c.state, c.state_since)}, 1, now));
    EXPECT_TRUE(parsed.faults.empty()) << ::testing::PrintToString(parsed.faults);

    std::map<std::string, std::string> up = {{"vidstow_camera_up{camera=\"cam\"}", c.up}};
    EXPECT_EQ(family_series(parsed, "vidstow_camera_up"), up);

    std::map<std::string, std::string> states;
    // Builds the complete expected family from both sets, so a word in neither of them would fail
    // the comparison.
    for (const std::string &word : c.ones)
      states["vidstow_camera_state{camera=\"cam\",state=\"" + word + "\"}"] = "1";
    for (const std::string &word : c.zeros)
      states["vidstow_camera_state{camera=\"cam\",state=\"" + word + "\"}"] = "0";
    EXPECT_EQ(family_series(parsed, "vidstow_camera_state"), states);

    EXPECT_EQ(family_series(parsed, "vidstow_camera_state_seconds").size(), c.state_seconds ? 1u : 0u);
  }
}

// promtool run on a text given on its standard input.
struct promtool_run_t {
  // Set by the completion callback on success and on error alike. It stays false if the process
  // could not be started.
  bool done = false;
  bool timed_out = false;
  bool exited = false;
  // Stays -1 unless the process ended by itself, so a killed run cannot pass for status 0.
  int status = -1;
  std::string output; // standard output and error
};

const char *const promtool_path = "/usr/bin/promtool";

// Runs inside the loop of promtool_check, with data pointing to that function's local run. The
// error text goes into output, where the assertions print it.
void on_promtool_done(GObject *source, GAsyncResult *result, gpointer data) {
  auto *run = static_cast<promtool_run_t *>(data);
  auto *process = G_SUBPROCESS(source);
  GBytes *out = nullptr;
  GError *error = nullptr;
  if (g_subprocess_communicate_finish(process, result, &out, nullptr, &error)) {
    gsize size = 0;
    const auto *bytes = static_cast<const char *>(g_bytes_get_data(out, &size));
    // g_bytes_get_data may return null for empty data, which must not reach assign.
    if (bytes != nullptr)
      run->output.assign(bytes, size);
    g_bytes_unref(out);
  } else {
    run->output = error->message;
    g_error_free(error);
  }
  // Needed on both paths above: the loop in promtool_check ends on nothing else.
  run->done = true;
}

// Just raises a flag; the loop in promtool_check does the killing. Fires once, as it removes its
// own source.
gboolean on_promtool_timeout(gpointer data) {
  auto *run = static_cast<promtool_run_t *>(data);
  run->timed_out = true;
  return G_SOURCE_REMOVE;
}

// Feeds the text to the process and drives the asynchronous call with a main context of its own
// until it completes. Both callbacks write to the local run, so the function must not return while
// either can still fire.
promtool_run_t promtool_check(const std::string &text) {
  promtool_run_t run;
  GMainContext *context = g_main_context_new();
  // Must come before the asynchronous call: its completion is delivered to the context that is the
  // thread's default at that moment, and the loop below serves this one alone.
  g_main_context_push_thread_default(context);
  GError *error = nullptr;
  GSubprocess *process = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                        G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                        G_SUBPROCESS_FLAGS_STDERR_MERGE),
                                          &error, promtool_path, "check", "metrics", nullptr);
  if (process == nullptr) {
    run.output = error->message;
    g_error_free(error);
  } else {
    GBytes *input = g_bytes_new(text.data(), text.size());
    g_subprocess_communicate_async(process, input, nullptr, on_promtool_done, &run);
    // The asynchronous call holds its own reference, and g_bytes_new has copied the text.
    g_bytes_unref(input);
    GSource *timeout = g_timeout_source_new_seconds(60);
    g_source_set_callback(timeout, on_promtool_timeout, &run, nullptr);
    // Attached to the private context by hand; g_timeout_add_seconds would use the global default
    // context, which nothing here iterates.
    g_source_attach(timeout, context);
    bool killed = false;
    while (!run.done) {
      // After the kill the loop goes on until the pending call has reported back, since that call
      // still points to run. The killed flag keeps the kill to a single one.
      if (run.timed_out && !killed) {
        g_subprocess_force_exit(process);
        killed = true;
      }
      // Blocks until a source is ready, so the loop does not spin; the timer guarantees a wake-up
      // even if the process hangs.
      g_main_context_iteration(context, TRUE);
    }
    // The timer holds a pointer to run and must be gone before the function returns. The unref
    // gives back the reference from its creation.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    // How the process ended may be asked only after it has, and the exit status only if it exited
    // rather than died by a signal.
    g_subprocess_wait(process, nullptr, nullptr);
    run.exited = g_subprocess_get_if_exited(process) != FALSE;
    if (run.exited)
      run.status = g_subprocess_get_exit_status(process);
    g_object_unref(process);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return run;
}

TEST(MetricsPromtool, RenderingsPassCheckMetrics) {
  if (!g_file_test(promtool_path, G_FILE_TEST_IS_EXECUTABLE))
    GTEST_SKIP() << promtool_path << " is missing (Debian package prometheus)";

  // promtool must read the text at all: a broken one is turned down.
  promtool_run_t broken = promtool_check("# HELP x X.\n# TYPE x gauge\nx{camera=\"a\"b\"} 1\n");
  // Without this the next check would also hold for a process that never started or was killed, as
  // exited is false there too.
  ASSERT_TRUE(broken.done && !broken.timed_out) << broken.output;
  ASSERT_FALSE(broken.exited && broken.status == 0) << "promtool accepted a broken text";

  camera_metrics_t quoted = camera_record("a \"quoted\" \\back\\slash", "CONNECTED", 1700000000.125);
  quoted.reconnects = 2;
  quoted.probe_failures = 5;
  quoted.segments = 1000;
  // The largest value of the 64-bit counter, which promtool must still accept as written.
  quoted.bytes = UINT64_MAX;
  quoted.last_segment_time = 1700000099.999;
  // The state ends in a backslash, which would swallow the closing quote of its label if it were
  // left unescaped.
  camera_metrics_t feed = camera_record("line\nfeed", "ODD \"word\"\\", 1700000050);
  // The state begins 99.75 s after the time of the rendering, so a clock that was stepped back is
  // covered here too.
  camera_metrics_t utf8 = camera_record("Entr\xc3\xa9\x65 \xe9\x96\x80", "ERROR:NO_H264", 1700000200);
  // A name that is not valid UTF-8, together with a state not written yet.
  camera_metrics_t latin1 = camera_record("caf\xe9", "", 0);

  struct render_case_t {
    const char *what;
    std::vector<camera_metrics_t> cameras;
  };
  const std::vector<render_case_t> cases = {
      {"no camera", {}},
      {"one camera", {quoted}},
      {"awkward names and states", {quoted, feed, utf8, latin1}},
  };
  for (const render_case_t &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = metrics_render(c.cameras, 1699999999.5, 1700000100.25);
    promtool_run_t run = promtool_check(text);
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.exited && run.status == 0) << run.output << "\n" << text;
  }
}

} // namespace
