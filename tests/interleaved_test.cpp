// The reading of an RTSP connection: frames, messages, junk between them,
// and peers that send too much.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receive/interleaved.h"

namespace {

// Builds RTSP byte streams by hand, runs them through the interleaved reader and compares what
// comes out with short text records. One helper wraps payloads as '$' frames, another feeds the
// stream in pieces and turns each item into a string, so a case is just bytes and the list
// expected from them. The table test repeats each case at several piece sizes; the last test
// checks the bytes a reader gives back unread.
std::string frame(int channel, const std::string &payload) {
  std::string out = "$";
  out += static_cast<char>(channel);
  // The length is two bytes, high byte first: "abc" gives 0x00 0x03. A payload over 65535 bytes
  // would not fit and its length would wrap.
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xff);
  return out + payload;
}

// What a reader hands out for the bytes, fed in pieces of the given size:
// "d<channel>:<payload>" per frame, "m<code or method>" per message,
// "x<reason>" once cut off.
std::vector<std::string> read_all(const std::string &bytes, size_t piece,
                                  const interleaved_channels_t &channels = interleaved_channels_t::all()) {
  // The small limit lets bodies of 5000 bytes and lines of 3000 run past it; the expected reasons
  // quote it as 1 KB.
  interleaved_reader_t reader(1024);
  reader.set_channels(channels);
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    // One piece may complete several items or none, so the reader is drained before it is fed
    // again.
    for (;;) {
      auto item = reader.next();
      if (item == interleaved_reader_t::item_t::none)
        break;
      if (item == interleaved_reader_t::item_t::data) {
        // Built from pointer and size, so zero bytes in a payload survive.
        out.push_back("d" + std::to_string(reader.channel()) + ":" +
                      std::string(reinterpret_cast<const char *>(reader.payload()), reader.payload_size()));
      } else if (item == interleaved_reader_t::item_t::message) {
        auto &m = reader.message();
        out.push_back("m" + (m.request ? m.method : std::to_string(m.code)) +
                      (m.body.empty() ? "" : ":" + m.body));
      } else {
        // A cut-off ends the run: the bytes left are not fed, and the reason is the last record.
        out.push_back("x" + reader.reason());
        return out;
      }
    }
  }
  return out;
}

struct reader_case_t {
  const char *name;
  std::string bytes;
  std::vector<std::string> expected;
  interleaved_channels_t channels = interleaved_channels_t::all();
};

TEST(Interleaved, ReadsFramesMessagesAndSkipsJunk) {
  const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12\r\n\r\n";
  // Where only channels 0 and 1 are in use, a '$' of another channel may be a frame or junk. In
  // "$\x07zz" the length would be 0x7a7a, 31354 bytes, yet the frame after it must still come out.
  // A length of 3 that ends inside the next frame must not swallow that frame either. The 13-byte
  // payload on channel 4 holds what look like frames of channels 0 and 1; as a real frame follows
  // it, none of them may be reported.
  const std::vector<reader_case_t> cases = {
      {"frames", frame(0, "abc") + frame(1, "rtcp"), {"d0:abc", "d1:rtcp"}},
      {"answer between frames", frame(0, "a") + ok + frame(0, "b"), {"d0:a", "m200", "d0:b"}},
      {"answer with a body",
       "RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nv=0\n" + frame(2, "x"),
       {"m200:v=0\n", "d2:x"}},
      {"junk between frames",
       frame(0, "a") + "garbage\r\n\x01\x02" + frame(0, "b") + "zz" + ok,
       {"d0:a", "d0:b", "m200"}},
      {"junk that looks like a request", frame(0, "a") + "JUNK" + frame(0, "b"), {"d0:a", "d0:b"}},
      {"junk that begins like an answer",
       frame(0, "a") + "RTSP/" + frame(0, std::string("b\n\x80\x01", 4)) + "RTSP/1.x\n" + ok,
       {"d0:a", "d0:" + std::string("b\n\x80\x01", 4), "m200"}},
      {"a '$' of no channel in use", frame(0, "a") + "$\x07zz" + frame(0, "b"), {"d0:a", "d0:b"}, {0, 1}},
      {"a frame of a channel not in use is skipped whole",
       frame(0, "a") + frame(4, std::string("m$\x00\x00\x02zz$\x01\x00\x01r", 13)) + frame(0, "b") + ok,
       {"d0:a", "d0:b", "m200"},
       {0, 1}},
      {"a '$' of no channel in use whose length ends inside a frame",
       std::string("$\x04\x00\x03", 4) + frame(0, "b") + frame(1, "c"),
       {"d0:b", "d1:c"},
       {0, 1}},
      {"channels past 127",
       frame(200, "a") + frame(255, "r") + frame(7, "x") + frame(201, "b"),
       {"d200:a", "d255:r", "d201:b"},
       {200, 201, 255}},
      {"junk that ends short of a status line", std::string(64, '\xff'), {}},
      {"a status code of more than three digits",
       "RTSP/1.0 99999999999999999999 Big\r\nCSeq: 2\r\n\r\nRTSP/1.0 2000 OK\r\n\r\n"
       "RTSP/1.0 020 OK\r\n\r\nRTSP/1.0 200\r\n\r\n",
       {"m0", "m0", "m0", "m200"}},
      {"a request of the camera",
       "GET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 9\r\n\r\n" + frame(0, "a"),
       {"mGET_PARAMETER", "d0:a"}},
      {"lines ending in LF only", "RTSP/1.0 454 Session Not Found\nCSeq: 4\n\n", {"m454"}},
      {"an empty frame", frame(1, "") + frame(0, "a"), {"d1:", "d0:a"}},
      {"a body past the limit",
       "RTSP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'),
       {"xa message body of 5000 bytes, over 1 KB: cut off"}},
      {"a head past the limit",
       "RTSP/1.0 200 OK\r\n" + std::string(3000, 'h'),
       {"xa message head of over 1 KB: cut off"}},
      {"a header line without end",
       "RTSP/1.0 200 OK\r\nX-Long: " + std::string(3000, 'h') + "\r\n\r\n",
       {"xa message head of over 1 KB: cut off"}},
      {"a status line without end",
       "RTSP/1.0 200 " + std::string(3000, 'O'),
       {"xa line of over 1 KB without end: cut off"}},
  };
  for (const auto &c : cases) {
    // The result must not depend on how the bytes arrive: pieces of 1 and 3 split even the
    // four-byte frame header, while the full size delivers everything in one call.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, c.bytes.size()}) {
      EXPECT_EQ(read_all(c.bytes, piece, c.channels), c.expected)
          << c.name << ", fed " << piece << " at a time";
    }
  }
}

TEST(Interleaved, HandsOverWhatIsLeft) {
  interleaved_reader_t reader;
  std::string bytes = "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n" + frame(0, "first") + frame(1, "se");
  reader.feed(bytes.data(), bytes.size());
  // Called once only, so both frames stay unread in the reader; the assertion stops the test
  // before a message that is not there is looked at.
  ASSERT_EQ(reader.next(), interleaved_reader_t::item_t::message);
  EXPECT_EQ(*reader.message().header("cseq"), "5");
  // The rest comes back as raw bytes, frame headers included: 9 for the first frame and 6 for the
  // second.
  EXPECT_EQ(reader.take_rest(), frame(0, "first") + frame(1, "se"));
}

} // namespace
