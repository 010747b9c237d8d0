// The leaf cache on a manual clock: reuse until an hour before expiry, the
// bound of 512 names, and refusals passed through.

#include "altls/ca/leafcache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "altls/pins/errors.h"
#include "ca_fixture.h"

namespace tavik::altls::ca::testing {

TEST_F(CaTest, LeafCacheReusesUntilAnHourBeforeExpiry) {
  LocalCA ca = open({"zarn"});
  LeafCache cache(ca, clock_);
  auto first = cache.get("shop.zarn");
  ASSERT_TRUE(first);
  struct Step {
    std::chrono::minutes advance;
    bool same;
  } steps[] = {
      {std::chrono::minutes(0), true}, {std::chrono::minutes(22 * 60 + 59), true}, {std::chrono::minutes(1), false}};
  for (const auto& s : steps) {
    clock_.advance(s.advance);
    auto again = cache.get("SHOP.zarn.");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->leaf == first->leaf, s.same) << s.advance.count();
  }
}

TEST_F(CaTest, LeafCacheEmptiesItselfAtTheLimit) {
  LocalCA ca = open({"zarn"});
  LeafCache cache(ca, clock_);
  for (std::size_t i = 0; i < LeafCache::kMaxNames; ++i) ASSERT_TRUE(cache.get("n" + std::to_string(i) + ".zarn"));
  EXPECT_EQ(cache.size(), LeafCache::kMaxNames);
  auto known = cache.get("n0.zarn");
  ASSERT_TRUE(known);
  EXPECT_EQ(cache.size(), LeafCache::kMaxNames);  // a cached name adds nothing
  ASSERT_TRUE(cache.get("n512.zarn"));
  EXPECT_EQ(cache.size(), 1u);
  auto reissued = cache.get("n0.zarn");
  ASSERT_TRUE(reissued);
  EXPECT_NE(reissued->leaf, known->leaf);

  auto refused = cache.get("example.com");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(pins::ErrOutsideZones));
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace tavik::altls::ca::testing

namespace tavik::altls::ca::testing {

// Many connections asking for one new name at once share one issued leaf;
// other names are issued beside them, and the authority is only read.
TEST_F(CaTest, ConcurrentFirstVisitsShareOneLeaf) {
  LocalCA ca = open({"zarn"});
  LeafCache cache(ca, clock_);
  constexpr int kThreads = 8;
  std::vector<CertPtr> same(kThreads), own(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        if (auto leaf = cache.get("same.zarn")) same[i] = leaf->leaf;
        if (auto leaf = cache.get("own" + std::to_string(i) + ".zarn")) own[i] = leaf->leaf;
      });
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(same[i] && own[i]);
    EXPECT_EQ(same[i], same[0]);
    EXPECT_EQ(common_name(*own[i]), "own" + std::to_string(i) + ".zarn");
  }
  EXPECT_EQ(cache.size(), kThreads + 1u);
}

}  // namespace tavik::altls::ca::testing
