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

// One muxer writes one session of a camera: the first packet of each of its
// streams carries the discontinuity indicator, as its counters and clock
// start anew.
struct ts_muxer_t {
  bool audio = false;                       // the program has an audio stream
  uint8_t continuity[4] = {0, 0, 0, 0};     // per stream: PAT, PMT, video, audio
  bool fresh[4] = {true, true, true, true}; // no packet of the stream written yet
  bool have_pcr = false;
  uint64_t last_pcr = 0; // latest clock reference written, 90 kHz, not wrapped
};

// The clock reference is written at least this often (90 kHz units): on the
// video stream's packets, and in packets of its own where video frames come
// further apart. It follows the video's decoding times alone, a little
// behind them, and never goes back but where the video's timeline does;
// the packet that carries it then has the discontinuity indicator.
constexpr uint64_t TS_PCR_INTERVAL = 9000;

// The stream starts on a new timeline (a run after a hole): the next packet
// of every stream carries the discontinuity indicator, and the clock
// reference starts again at the next video frame, whatever the last one was.
void ts_new_timeline(ts_muxer_t *mux);

// Appends the program's tables (PAT and PMT): every segment and every part
// of one starts with them.
void ts_write_tables(ts_muxer_t *mux, std::vector<uint8_t> *out);

// Appends one H.264 access unit in byte-stream form as a PES packet. A key
// frame is marked as a random access point. dts may equal pts, and may lie
// up to a second before zero; the clock reference follows dts. An access unit begins with an access unit
// delimiter: it gets one if it has none before its first slice, and one
// that comes after parameter sets is moved to the front.
void ts_write_video(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns, int64_t dts_ns,
                    bool key, std::vector<uint8_t> *out);

// Appends one ADTS frame (or several) as a PES packet; false, and nothing
// appended, when the data is not whole, valid AAC frames (aac.h).
bool ts_write_audio(ts_muxer_t *mux, const uint8_t *data, size_t size, uint64_t pts_ns,
                    std::vector<uint8_t> *out);

// The MPEG-2 CRC of PSI sections.
uint32_t ts_crc32(const uint8_t *data, size_t size);
