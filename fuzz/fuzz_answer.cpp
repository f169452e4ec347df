// libFuzzer target: a camera's answers to the session's requests, read as
// the session reads them (every channel taken for a frame) and their fields
// taken apart as the session takes them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "receive/interleaved.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  interleaved_reader_t reader(size_t{4} * 1024);
  reader.feed(reinterpret_cast<const char *>(data), size);
  for (;;) {
    auto item = reader.next();
    if (item == interleaved_reader_t::item_t::none || item == interleaved_reader_t::item_t::too_large)
      return 0;
    if (item == interleaved_reader_t::item_t::data)
      continue;
    const wire_message_t &message = reader.message();
    if (message.request) {
      if (message.method.empty())
        __builtin_trap();
      continue;
    }
    // A status code is three digits or none.
    if (message.code != 0 && (message.code < 100 || message.code > 999))
      __builtin_trap();
    const std::string *length = message.header("Content-Length");
    if (length == nullptr && !message.body.empty())
      __builtin_trap();
    for (const auto &field : message.headers)
      if (field.first.find('\n') != std::string::npos || field.second.find('\n') != std::string::npos)
        __builtin_trap();
  }
}
