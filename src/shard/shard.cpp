#include "shard/shard.h"

#include <glib.h>

namespace {

// Spreads the bits of a hash over the whole word (the finaliser of
// SplitMix64): FNV-1a alone scores names that differ in their last byte
// too much alike.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A whole number of at most 9 digits, nothing else.
bool read_number(const std::string &text, int32_t *value) {
  if (text.empty() || text.size() > 9)
    return false;
  int32_t v = 0;
  for (char ch : text) {
    if (!g_ascii_isdigit(ch))
      return false;
    v = v * 10 + (ch - '0');
  }
  *value = v;
  return true;
}

} // namespace

uint64_t shard_fnv1a(const std::string &text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char ch : text) {
    hash ^= static_cast<uint8_t>(ch);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

uint64_t shard_score(const std::string &name, int32_t index) {
  // The name, a zero byte (never in a name) and the shard's number.
  std::string key = name;
  key.push_back('\0');
  key += std::to_string(index);
  return mix(shard_fnv1a(key));
}

int32_t shard_preferred(const std::string &name, int32_t count) {
  int32_t best = 0;
  uint64_t best_score = 0;
  for (int32_t i = 0; i < count; i++) {
    uint64_t score = shard_score(name, i);
    if (i == 0 || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

bool shard_parse(const std::string &text, shard_t *shard) {
  size_t slash = text.find('/');
  if (slash == std::string::npos)
    return false;
  shard_t s;
  if (!read_number(text.substr(0, slash), &s.index) || !read_number(text.substr(slash + 1), &s.count))
    return false;
  if (s.count < 1 || s.index >= s.count)
    return false;
  *shard = s;
  return true;
}

std::string shard_text(const shard_t &shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}
