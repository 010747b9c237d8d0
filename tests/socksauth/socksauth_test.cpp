#include "socksauth/socksauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace tavik::socksauth {
namespace {

// The credentials are process-wide: every test leaves them empty.
class SocksAuth : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
};

class CountingRandom : public base::Random {
 public:
  base::Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return base::ok();
  }

 private:
  std::uint8_t next_ = 0xf0;
};

class BrokenRandom : public base::Random {
 public:
  base::Status fill(std::span<std::uint8_t>) override { return base::fail("random source failed"); }
};

TEST_F(SocksAuth, ProxyNeedsAUserName) {
  struct Case {
    const char* name;
    Creds creds;
    std::optional<Auth> want;
  } cases[] = {
      {"nothing set", {}, std::nullopt},
      {"password without user name", {"", "secret"}, std::nullopt},
      {"user name without password", {"alice", ""}, Auth{"alice", ""}},
      {"both", {"alice", "secret"}, Auth{"alice", "secret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.creds.Proxy(), c.want);
  }
}

TEST_F(SocksAuth, StartsEmptyAndHoldsWhatWasSet) {
  EXPECT_EQ(Current(), Creds{});
  EXPECT_FALSE(Current().Proxy());

  ASSERT_TRUE(Set({"alice", "secret"}));
  EXPECT_EQ(Current(), (Creds{"alice", "secret"}));
  EXPECT_EQ(Current().Proxy(), (Auth{"alice", "secret"}));

  // Too long for SOCKS5: refused, the old pair stays.
  const std::string at_limit(kMaxFieldBytes, 'u'), too_long(kMaxFieldBytes + 1, 'p');
  auto refused = Set({"bob", too_long});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "socksauth: user name and password are limited to 255 bytes each");
  EXPECT_FALSE(Set({too_long, "pw"}));
  EXPECT_EQ(Current(), (Creds{"alice", "secret"}));
  ASSERT_TRUE(Set({at_limit, at_limit}));
  EXPECT_EQ(Current(), (Creds{at_limit, at_limit}));

  Clear();
  EXPECT_EQ(Current(), Creds{});
}

TEST_F(SocksAuth, GenerateDrawsFromTheInjectedSource) {
  CountingRandom counting;
  auto c = Generate(counting);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username, "f0f1f2f3f4f5f6f7");
  EXPECT_EQ(c->Password, "f8f9fafbfcfdfeff0001020304050607");
  EXPECT_EQ(Current(), Creds{}) << "generating does not install";

  auto a = Generate(base::crypto_random()), b = Generate(base::crypto_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Username, b->Username);
  EXPECT_NE(a->Password, b->Password);
  for (const auto& s : {a->Username, a->Password})
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);

  BrokenRandom broken;
  auto failed = Generate(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "socksauth: random source failed");
}

TEST_F(SocksAuth, ReadersNeverSeeAHalfWrittenPair) {
  // Long values live on the heap, so a torn copy shows as a mixed pair (or as
  // a use after free under the address sanitizer).
  const Creds one{std::string(200, 'a'), std::string(200, 'A')};
  const Creds two{std::string(100, 'b'), std::string(250, 'B')};
  ASSERT_TRUE(Set(one));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::latch running(3);
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      running.count_down();
      while (!done) {
        auto c = Current();
        if (!(c == one || c == two)) ++mixed;
        ++reads;
      }
    });
  running.arrive_and_wait();
  // Keep writing for as long as the readers need to read a good number of times.
  for (int i = 0; i < 20000 || reads < 20000; ++i) ASSERT_TRUE(Set(i % 2 ? one : two));
  done = true;
  readers.clear();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace tavik::socksauth
