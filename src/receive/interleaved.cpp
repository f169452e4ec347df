/*
 * Cuts the byte stream of an RTSP connection into whole messages and media frames, and sends both
 * out over a socket. On the reading side feed appends to one buffer and next moves a position
 * through it: it hands out an item, asks for more bytes, or steps over junk to the place
 * resync_from finds. A message head is delimited by next and parsed by read_message, which
 * consumes nothing until the body is there too. On the writing side everything passes through one
 * queue under one lock, emptied by send_locked as far as the socket accepts.
 */
#include "receive/interleaved.h"

#include <glib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char STATUS_START[] = "RTSP/";
constexpr size_t STATUS_START_LEN = sizeof STATUS_START - 1;
constexpr size_t WRITER_LIMIT = size_t{256} * 1024;

// Whether text (size bytes, perhaps cut short) can begin a status line:
// "RTSP/", the version, a space and a three-digit code ('9': any digit).
// Junk that merely starts with "RTSP/" is no answer to wait for.
bool may_be_status(const char *text, size_t size) {
  static const char pattern[] = "RTSP/9.9 999";
  // Text shorter than the pattern passes if it matches so far; bytes after the twelfth are not
  // looked at.
  for (size_t i = 0; i < size && i < sizeof pattern - 1; i++) {
    const char want = pattern[i];
    if (want == '9' ? !g_ascii_isdigit(text[i]) : text[i] != want)
      return false;
  }
  return true;
}

// The three-digit code (100-999) at the start of text, followed by a space
// or nothing; 0 for anything else (a longer number, a sign, letters).
int status_code(const std::string &text) {
  if (text.size() < 3 || (text.size() > 3 && text[3] != ' ') || text[0] == '0')
    return 0;
  int code = 0;
  for (size_t i = 0; i < 3; i++) {
    if (!g_ascii_isdigit(text[i]))
      return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

// Upper case only, so a run of lower-case junk is not held for the start of a request.
bool is_method_char(char c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// Strips '\r' as well, because next cuts its lines at '\n' alone.
std::string trim(const std::string &text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string kilobytes(size_t bytes) {
  return std::to_string(bytes / 1024) + " KB";
}

} // namespace

const std::string *wire_message_t::header(const char *name) const {
  for (const auto &field : headers)
    if (g_ascii_strcasecmp(field.first.c_str(), name) == 0)
      return &field.second;
  return nullptr;
}

void interleaved_reader_t::feed(const char *data, size_t size) {
  if (failed_)
    return;
  // What was handed out is no longer needed: drop it before it piles up.
  if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
    // Erasing moves the unread bytes forward. As at least half the buffer has been read by then,
    // no more is moved than dropped: with 3000 of 5000 bytes read, 2000 move.
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(data, size);
}

std::string interleaved_reader_t::take_rest() {
  std::string rest = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return rest;
}

bool interleaved_reader_t::starts_item(size_t at) const {
  return buffer_[at] == '$' || is_method_char(buffer_[at]);
}

// Final: nothing resets failed_, so later feeds are ignored and next keeps returning too_large.
interleaved_reader_t::item_t interleaved_reader_t::fail(std::string reason) {
  failed_ = true;
  reason_ = std::move(reason);
  buffer_.clear();
  pos_ = 0;
  return item_t::too_large;
}

size_t interleaved_reader_t::resync_from(size_t from) const {
  size_t frame = from;
  while ((frame = buffer_.find('$', frame)) != std::string::npos) {
    // A '$' in the last byte counts too, since its channel byte has yet to arrive.
    if (frame + 1 >= buffer_.size() || channels_.has(static_cast<uint8_t>(buffer_[frame + 1])))
      break;
    frame++;
  }
  size_t status = buffer_.find(STATUS_START, from, STATUS_START_LEN);
  // npos is the largest size_t, so the minimum is whichever was found, or npos when neither was.
  // In that case the last four bytes are kept, as they may be the "RTSP" of a cut "RTSP/".
  size_t found = std::min(frame, status);
  if (found != std::string::npos)
    return found;
  // A status line may begin in the last bytes, cut short.
  return buffer_.size() > from + STATUS_START_LEN ? buffer_.size() - STATUS_START_LEN + 1 : from;
}

interleaved_reader_t::item_t interleaved_reader_t::next() {
  if (failed_)
    return item_t::too_large;
  payload_ = nullptr;
  payload_size_ = 0;
  channel_ = -1;
  for (;;) {
    size_t avail = buffer_.size() - pos_;
    if (avail == 0)
      return item_t::none;
    const char *at = buffer_.data() + pos_;
    if (at[0] == '$') {
      if (avail < 4)
        return item_t::none;
      auto channel = static_cast<uint8_t>(at[1]);
      // Big-endian: bytes 0x05 0x78 give 1400. The casts keep bytes above 0x7f from turning
      // negative.
      size_t size = static_cast<size_t>(static_cast<uint8_t>(at[2])) << 8 | static_cast<uint8_t>(at[3]);
      if (channels_.has(channel)) {
        if (avail < 4 + size)
          return item_t::none;
        channel_ = channel;
        // Points into buffer_ without a copy, which is why the next feed ends its validity.
        payload_ = reinterpret_cast<const uint8_t *>(at + 4);
        payload_size_ = size;
        pos_ += 4 + size;
        return item_t::data;
      }
      // A frame on a channel not in use, of a size one of ours could have:
      // skipped whole once what follows it shows that it was one.
      if (4 + size <= limit_) {
        // One byte beyond the frame is needed to judge it: a payload of 100 waits for 105 bytes.
        if (avail <= 4 + size)
          return item_t::none;
        if (starts_item(pos_ + 4 + size)) {
          pos_ += 4 + size;
          skipped_++;
          continue;
        }
      }
    } else if (avail < STATUS_START_LEN && memcmp(at, STATUS_START, avail) == 0) {
      return item_t::none;
    } else if ((avail >= STATUS_START_LEN && memcmp(at, STATUS_START, STATUS_START_LEN) == 0 &&
                may_be_status(at, avail)) ||
               is_method_char(at[0])) {
      size_t line_end = buffer_.find('\n', pos_);
      if (line_end == std::string::npos) {
        if (avail > limit_)
          return fail("a line of over " + kilobytes(limit_) + " without end: cut off");
        // A request line is a method, then anything up to the line's end.
        size_t i = 0;
        while (i < avail && is_method_char(at[i]))
          i++;
        // Waits while the line can still become a message: "OPTI" and "OPTIONS rtsp" do, "ABC1"
        // goes on to the junk skipping below.
        if ((at[0] == 'R' && may_be_status(at, avail)) || i == avail || at[i] == ' ')
          return item_t::none;
      } else {
        std::string line = trim(buffer_.substr(pos_, line_end - pos_));
        // The length check is needed because may_be_status accepts a cut text; "RTSP/1.0 200" has
        // exactly 12 characters.
        bool status = line.size() >= 12 && may_be_status(line.data(), line.size());
        size_t method_end = 0;
        while (method_end < line.size() && is_method_char(line[method_end]))
          method_end++;
        bool request = !status && method_end > 0 && method_end < line.size() && line[method_end] == ' ' &&
                       line.size() > 9 && line.compare(line.size() - 9, 9, " RTSP/1.0") == 0;
        if (status || request) {
          size_t crlf = buffer_.find("\r\n\r\n", pos_);
          size_t lf = buffer_.find("\n\n", pos_);
          size_t head_end = std::min(crlf, lf);
          if (head_end == std::string::npos) {
            if (avail > limit_)
              return fail("a message head of over " + kilobytes(limit_) + ": cut off");
            // pos_ has not moved, so the next call looks at the same message from its first line
            // again.
            return item_t::none;
          }
          if (head_end - pos_ > limit_)
            return fail("a message head of over " + kilobytes(limit_) + ": cut off");
          return read_message(head_end, head_end + (head_end == crlf ? 4 : 2));
        }
      }
    }
    // Junk: skip to where a frame or a message could start.
    size_t resume = resync_from(pos_ + 1);
    // The search began one byte after pos_, so every round moves forward and the loop cannot stall
    // on the same junk.
    junk_ += resume - pos_;
    pos_ = resume;
  }
}

// Parses into a local message and commits it, with pos_, only once the body is complete; until
// then each call parses the head afresh.
interleaved_reader_t::item_t interleaved_reader_t::read_message(size_t head_end, size_t body_at) {
  wire_message_t message;
  std::string head = buffer_.substr(pos_, head_end - pos_);
  size_t content_length = 0;
  size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos)
      end = head.size();
    std::string line = head.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (first) {
      first = false;
      if (line.compare(0, STATUS_START_LEN, STATUS_START) == 0) {
        size_t code_at = line.find(' ');
        if (code_at != std::string::npos) {
          // "RTSP/1.0 404 Not Found" gives code 404 and reason "Not Found".
          message.code = status_code(line.substr(code_at + 1));
          size_t reason_at = line.find(' ', code_at + 1);
          if (reason_at != std::string::npos)
            message.reason = trim(line.substr(reason_at + 1));
        }
      } else {
        message.request = true;
        size_t space = line.find(' ');
        message.method = line.substr(0, space);
        size_t uri_end = line.rfind(' ');
        // With a single space, as in "OPTIONS RTSP/1.0", both searches meet at it and uri stays
        // empty.
        if (uri_end > space)
          message.uri = trim(line.substr(space + 1, uri_end - space - 1));
      }
      continue;
    }
    if (line.empty())
      continue;
    if ((line[0] == ' ' || line[0] == '\t') && !message.headers.empty()) {
      message.headers.back().second += " " + trim(line); // a folded line
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    message.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    if (g_ascii_strcasecmp(message.headers.back().first.c_str(), "Content-Length") == 0) {
      guint64 length = g_ascii_strtoull(message.headers.back().second.c_str(), nullptr, 10);
      // Compared before narrowing to size_t; a number too large for 64 bits is read as the maximum
      // and so refused as well.
      if (length > limit_)
        return fail("a message body of " + std::to_string(length) + " bytes, over " + kilobytes(limit_) +
                    ": cut off");
      content_length = static_cast<size_t>(length);
    }
  }
  // body_at lies within the buffer, since the blank line before it was found, so the subtraction
  // cannot wrap.
  if (buffer_.size() - body_at < content_length)
    return item_t::none;
  message.body = buffer_.substr(body_at, content_length);
  pos_ = body_at + content_length;
  message_ = std::move(message);
  return item_t::message;
}

// The caller holds lock_. True means the socket has not failed, not that everything was sent:
// bytes may still wait for a flush.
bool stream_writer_t::send_locked() {
  while (!waiting_.empty()) {
    // MSG_DONTWAIT keeps a full socket from blocking the thread while it holds the lock;
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t sent = send(fd_, waiting_.data(), waiting_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return true;
      failed_ = true;
      waiting_.clear();
      return false;
    }
    // After a partial send the remainder stays in front, so a frame begun is finished before
    // anything else goes out.
    waiting_.erase(0, static_cast<size_t>(sent));
  }
  return true;
}

bool stream_writer_t::write(const std::string &bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // A refusal for size drops only the new bytes; what already waits stays, and failed_ is not set.
  if (failed_ || waiting_.size() + bytes.size() > WRITER_LIMIT)
    return false;
  waiting_ += bytes;
  return send_locked();
}

bool stream_writer_t::write_frame(uint8_t channel, const uint8_t *data, size_t size) {
  // The frame header has 16 bits for the length.
  if (size > 0xffff)
    return false;
  std::string frame;
  frame.reserve(4 + size);
  frame += '$';
  frame += static_cast<char>(channel);
  frame += static_cast<char>(size >> 8);
  frame += static_cast<char>(size & 0xff);
  frame.append(reinterpret_cast<const char *>(data), size);
  return write(frame);
}

bool stream_writer_t::flush() {
  std::lock_guard<std::mutex> guard(lock_);
  // With nothing waiting this is true, unless the socket failed earlier.
  return !failed_ && send_locked();
}

bool stream_writer_t::pending() {
  std::lock_guard<std::mutex> guard(lock_);
  // Also false after a failure, which empties the queue.
  return !waiting_.empty();
}
