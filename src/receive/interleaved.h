// What travels over an RTSP connection, byte by byte: the messages of the
// control protocol and, once a session plays over TCP, the media framed in
// between them ('$', channel, 16-bit length, payload).
//
// The reader takes whatever the socket gave and hands out whole items. A
// frame on a channel not in use (a track that was not set up, such as a
// camera's metadata) is skipped whole when what follows it starts a frame or
// a message. A peer that sends bytes that are neither (junk between frames, a
// stray line) is resynchronised on the next '$' of a channel in use or the
// next "RTSP/". A message whose head or body passes the size limit ends the
// reading: the peer is cut off with a reason.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// An RTSP message as read: a response ("RTSP/1.0 200 OK") or a request
// ("GET_PARAMETER rtsp://... RTSP/1.0") from the peer.
struct wire_message_t {
  bool request = false;
  int code = 0;       // responses: the three-digit code (0: none such)
  std::string reason; // responses
  std::string method; // requests
  std::string uri;    // requests
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string *header(const char *name) const;
};

// A set of interleaved channels: any of 0-255, the whole range a frame's
// channel byte can name.
class interleaved_channels_t {
public:
  interleaved_channels_t() = default;
  interleaved_channels_t(std::initializer_list<uint8_t> channels) {
    for (uint8_t channel : channels)
      add(channel);
  }
  static interleaved_channels_t all() {
    interleaved_channels_t every;
    every.set_.set();
    return every;
  }

  void add(uint8_t channel) { set_.set(channel); }
  bool has(uint8_t channel) const { return set_.test(channel); }
  size_t size() const { return set_.count(); }
  bool operator==(const interleaved_channels_t &other) const { return set_ == other.set_; }

private:
  std::bitset<256> set_;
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

  // Channels whose frames are handed out; a frame on any other is skipped
  // (whole when well framed). All by default.
  void set_channels(const interleaved_channels_t &channels) { channels_ = channels; }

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
  // Bytes skipped as junk so far, and frames skipped on channels not in use.
  uint64_t junk() const { return junk_; }
  uint64_t skipped() const { return skipped_; }
  // Unread bytes, to hand the connection over to another reader.
  std::string take_rest();

private:
  // Whether the byte at index at of buffer_ can start a frame or a message.
  bool starts_item(size_t at) const;
  item_t fail(std::string reason);
  // Where a message or frame could start at or after from (for resync).
  size_t resync_from(size_t from) const;
  item_t read_message(size_t head_end, size_t body_at);

  size_t limit_;
  interleaved_channels_t channels_ = interleaved_channels_t::all();
  std::string buffer_;
  size_t pos_ = 0; // first unread byte of buffer_
  bool failed_ = false;
  int channel_ = -1;
  const uint8_t *payload_ = nullptr;
  size_t payload_size_ = 0;
  wire_message_t message_;
  std::string reason_;
  uint64_t junk_ = 0;
  uint64_t skipped_ = 0;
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
