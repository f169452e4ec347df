// Checks on AAC frames on their way into a segment.
#pragma once

#include <cstddef>

// Whether data holds whole ADTS frames, each with a header that reads right
// and a first raw data block that starts as the channel configuration
// requires (after any fill or data stream elements). A frame whose payload
// is anything else (a length prefix left in front of it, for one) is no AAC
// frame that a decoder takes.
bool aac_adts_valid(const unsigned char *data, size_t size);
