// Which instance of several relays a camera: each instance is shard I of N,
// and a camera prefers the shard that rendezvous hashing of its name gives.
// Growing N from N to N+1 moves about 1/(N+1) of the cameras, all of them to
// the new shard. The hash is written here and fixed: every instance, on
// every machine and in every release, must pick the same shard.
#pragma once

#include <cstdint>
#include <string>

struct shard_t {
  int32_t index = 0; // I, 0 <= I < count
  int32_t count = 1; // N
};

// 64-bit FNV-1a of the bytes of text.
uint64_t shard_fnv1a(const std::string &text);

// The rendezvous score of a camera name for one shard.
uint64_t shard_score(const std::string &name, int32_t index);

// The shard of count (at least 1) that prefers the camera: the highest
// score, the lowest index on a tie.
int32_t shard_preferred(const std::string &name, int32_t count);

// Reads "I/N" (two whole numbers, N >= 1, 0 <= I < N); false when text is
// anything else.
bool shard_parse(const std::string &text, shard_t *shard);

// "I/N".
std::string shard_text(const shard_t &shard);
