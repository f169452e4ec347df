// What travels over an RTSP connection, byte by byte: the messages of the
// control protocol and, once a session plays over TCP, the media framed in
// between them ('$', channel, 16-bit length, payload).
//
// The reader takes whatever the socket gave and hands out whole items. A peer
// that sends bytes that are neither (junk between frames, a stray line) is
// resynchronised on the next '$' of a channel in use or the next "RTSP/". A
// message whose head or body passes the size limit ends the reading: the peer
// is cut off with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// An RTSP message as read: a response ("RTSP/1.0 200 OK") or a request
// ("GET_PARAMETER rtsp://... RTSP/1.0") from the peer.
struct wire_message_t {
  bool request = false;
  int code = 0;       // responses
  std::string reason; // responses
  std::string method; // requests
  std::string uri;    // requests
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string *header(const char *name) const;
};

class interleaved_reader_t {
public:
  enum class item_t {
    none,      // nothing whole yet: feed more
    data,      // a frame: channel() and payload()
    message,   // an RTSP message: message()
    too_large, // the peer passed the limit: reason() says how; nothing more is read
  };

  explicit interleaved_reader_t(size_t limit = size_t{64} * 1024) : limit_(limit) {}

  // Channels whose frames are expected (bit per channel); a '$' before any
  // other channel is taken for junk. All by default.
  void set_channels(uint64_t low, uint64_t high) { channels_[0] = low, channels_[1] = high; }

  // Appends bytes read from the socket.
  void feed(const char *data, size_t size);

  // The next whole item. Frame payloads stay valid until the next feed
  // (so a batch of frames can be handed over at once); a message until the
  // next call of next.
  item_t next();

  int channel() const { return channel_; }
  const uint8_t *payload() const { return payload_; }
  size_t payload_size() const { return payload_size_; }
  wire_message_t &message() { return message_; }
  const std::string &reason() const { return reason_; }
  // Bytes skipped as junk so far.
  uint64_t junk() const { return junk_; }
  // Unread bytes, to hand the connection over to another reader.
  std::string take_rest();

private:
  bool channel_expected(unsigned channel) const;
  item_t fail(std::string reason);
  // Where a message or frame could start at or after from (for resync).
  size_t resync_from(size_t from) const;
  item_t read_message(size_t head_end, size_t body_at);

  size_t limit_;
  uint64_t channels_[2] = {~0ULL, ~0ULL};
  std::string buffer_;
  size_t pos_ = 0; // first unread byte of buffer_
  bool failed_ = false;
  int channel_ = -1;
  const uint8_t *payload_ = nullptr;
  size_t payload_size_ = 0;
  wire_message_t message_;
  std::string reason_;
  uint64_t junk_ = 0;
};

// Writes to a stream socket (the RTSP connection) from more than one thread:
// the session's keep-alives and the receive loop's reports. Each message is
// written whole or queued whole behind what waits, so frames never
// interleave; flush sends what waits. The socket is not owned.
class stream_writer_t {
public:
  explicit stream_writer_t(int fd) : fd_(fd) {}
  // False when the socket failed or too much waits (over 256 KB).
  bool write(const std::string &bytes);
  bool write_frame(uint8_t channel, const uint8_t *data, size_t size);
  // Sends what waits; false once the socket failed.
  bool flush();
  bool pending();

private:
  bool send_locked();
  std::mutex lock_; // guards everything below
  int fd_;
  std::string waiting_;
  bool failed_ = false;
};
