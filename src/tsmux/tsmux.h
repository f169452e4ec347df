// An MPEG transport stream writer for one program of H.264 video and,
// optionally, AAC audio in ADTS frames: what an HLS segment holds.
//
// It is called on the streaming threads as each access unit arrives, so the
// relay needs no multiplexer thread and no buffer per 188-byte packet.
// Timestamps come in nanoseconds of the stream's running time; the stream
// carries them at 90 kHz, one second later (so that the clock reference,
// which runs a little ahead of decoding, never goes below zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t TS_PACKET_SIZE = 188;

struct ts_muxer_t {
  bool audio = false;                   // the program has an audio stream
  uint8_t continuity[4] = {0, 0, 0, 0}; // per stream: PAT, PMT, video, audio
};

// Appends the program's tables (PAT and PMT): every segment starts with them.
void ts_write_tables(ts_muxer_t *mux, std::vector<uint8_t> *out);

// Appends one H.264 access unit in byte-stream form as a PES packet. A key
// frame is marked as a random access point. dts may equal pts. An access
// unit without an access unit delimiter gets one.
void ts_write_video(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns, uint64_t dts_ns,
                    bool key, std::vector<uint8_t> *out);

// Appends one ADTS frame (or several) as a PES packet.
void ts_write_audio(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns,
                    std::vector<uint8_t> *out);

// The MPEG-2 CRC of PSI sections.
uint32_t ts_crc32(const uint8_t *data, size_t size);
