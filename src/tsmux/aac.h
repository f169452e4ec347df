// Checks on AAC frames on their way into a segment.
#pragma once

#include <cstddef>

// Whether data holds whole ADTS frames, each with a header that reads right
// and a first raw data block that starts as the channel configuration
// requires (after any fill or data stream elements). A frame whose payload
// is anything else (a length prefix left in front of it, for one) is no AAC
// frame that a decoder takes.
bool aac_adts_valid(const unsigned char *data, size_t size);

// The length of an MP4A-LATM PayloadLengthInfo (bytes of 255, then the
// last one) at the start of a raw AAC frame of size bytes, when it counts
// exactly the bytes after it; 0 when the frame starts with no such prefix.
size_t latm_length_prefix(const unsigned char *data, size_t size);
