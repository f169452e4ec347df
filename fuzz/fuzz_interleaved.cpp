// libFuzzer target: the bytes of a camera's RTSP connection once it plays
// over TCP, through the reader the receive loop uses.
//
// The first byte says how the bytes arrive (pieces of 1 to 64 bytes, or all
// at once), the next two which channels are in use (a pair from the first,
// and whether the rest are); the remaining bytes are the connection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "receive/interleaved.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3)
    return 0;
  const size_t piece = data[0] == 0 ? size : data[0] % 64 + 1;
  interleaved_channels_t channels = (data[2] & 1) != 0
                                        ? interleaved_channels_t::all()
                                        : interleaved_channels_t{data[1], uint8_t(data[1] + 1)};
  data += 3;
  size -= 3;
  interleaved_reader_t reader(size_t{4} * 1024);
  reader.set_channels(channels);
  for (size_t at = 0; at < size; at += piece) {
    reader.feed(reinterpret_cast<const char *>(data) + at, std::min(piece, size - at));
    for (;;) {
      auto item = reader.next();
      if (item == interleaved_reader_t::item_t::none)
        break;
      if (item == interleaved_reader_t::item_t::too_large)
        return 0;
      if (item == interleaved_reader_t::item_t::data) {
        // A frame is handed out on a channel in use, within what was fed.
        if (reader.channel() < 0 || reader.channel() > 255 || !channels.has(uint8_t(reader.channel())) ||
            reader.payload_size() > 0xffff)
          __builtin_trap();
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < reader.payload_size(); i++)
          sum = uint8_t(sum + reader.payload()[i]);
        continue;
      }
      const wire_message_t &message = reader.message();
      if (!message.request && message.code != 0 && (message.code < 100 || message.code > 999))
        __builtin_trap();
      if (message.body.size() > 4 * 1024)
        __builtin_trap();
    }
  }
  return 0;
}
