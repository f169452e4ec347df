// Which shard prefers a camera: the same on every machine and in every
// release, spread evenly, and moved as little as possible when shards are
// added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shard/shard.h"

namespace {

std::vector<std::string> names(int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++)
    out.push_back("cam" + std::to_string(i));
  return out;
}

// Instances of different releases and machines must agree: these values
// may never change.
TEST(ShardTest, HashAndChoiceAreFixed) {
  EXPECT_EQ(shard_fnv1a(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(shard_fnv1a("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(shard_fnv1a("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(shard_score("front", 0), 0x8b79dd9f3569a644ULL);
  const struct {
    const char *name;
    int32_t count;
    int32_t shard;
  } cases[] = {
      {"front", 2, 0}, {"front", 3, 0}, {"front", 5, 4}, {"back", 2, 0},  {"back", 3, 0},  {"back", 5, 0},
      {"gate", 2, 1},  {"gate", 3, 1},  {"gate", 5, 1},  {"lobby", 2, 1}, {"lobby", 3, 2}, {"lobby", 5, 2},
      {"cam7", 2, 1},  {"cam7", 3, 2},  {"cam7", 5, 3},  {"dock", 2, 1},  {"dock", 3, 2},  {"dock", 5, 2},
  };
  for (const auto &c : cases)
    EXPECT_EQ(shard_preferred(c.name, c.count), c.shard) << c.name << " of " << c.count;
}

TEST(ShardTest, OneShardTakesEverything) {
  for (const std::string &name : names(50))
    EXPECT_EQ(shard_preferred(name, 1), 0);
}

TEST(ShardTest, CamerasSpreadEvenly) {
  std::vector<int> per(4, 0);
  for (const std::string &name : names(4000))
    per[static_cast<size_t>(shard_preferred(name, 4))]++;
  for (int n : per) {
    EXPECT_GT(n, 850);
    EXPECT_LT(n, 1150);
  }
}

// From N to N+1 shards only the cameras the new shard prefers move (about
// 1/(N+1) of them), and none moves between the old shards.
TEST(ShardTest, GrowingMovesFewCamerasAndOnlyToTheNewShard) {
  const std::vector<std::string> all = names(3000);
  for (int32_t n = 1; n <= 6; n++) {
    int moved = 0;
    for (const std::string &name : all) {
      int32_t before = shard_preferred(name, n);
      int32_t after = shard_preferred(name, n + 1);
      if (before != after) {
        moved++;
        EXPECT_EQ(after, n) << name;
      }
    }
    double expected = static_cast<double>(all.size()) / (n + 1);
    EXPECT_GT(moved, expected * 0.85) << n;
    EXPECT_LT(moved, expected * 1.15) << n;
  }
}

TEST(ShardTest, ParsesOnlyIOverN) {
  shard_t s;
  ASSERT_TRUE(shard_parse("0/1", &s));
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(s.count, 1);
  ASSERT_TRUE(shard_parse("11/12", &s));
  EXPECT_EQ(s.index, 11);
  EXPECT_EQ(s.count, 12);
  EXPECT_EQ(shard_text(s), "11/12");
  for (const char *bad : {"", "1", "/", "1/", "/2", "2/2", "0/0", "-1/2", "+1/2", "1/2/3", "a/b", " 1/2",
                          "1/2 ", "1/9999999999"})
    EXPECT_FALSE(shard_parse(bad, &s)) << bad;
  EXPECT_EQ(shard_text(s), "11/12"); // unchanged by a refusal
}

} // namespace
