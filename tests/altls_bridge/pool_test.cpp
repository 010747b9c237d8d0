#include "altls/bridge/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tavik::altls::bridge {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

const pins::PinSet kPinsA{{std::string(64, 'a')}, {}};
const pins::PinSet kPinsAB{{std::string(64, 'a'), std::string(64, 'b')}, {}};

class OriginPoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<OriginStream> stream() { return std::make_unique<OriginStream>(boost::beast::tcp_stream(io_), tls_); }
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  base::ManualClock clock_;
  OriginPool pool_{clock_};
};

TEST_F(OriginPoolTest, ReusesWithinTheIdleLimitOnlyForTheSamePins) {
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    const pins::PinSet* pins;
    bool want_reuse;
  };
  const Step steps[] = {
      {"at once", 0s, &kPinsA, true},
      {"just inside the idle limit", 89s, &kPinsA, true},
      {"at the idle limit", 90s, &kPinsA, false},
      {"long idle", 600s, &kPinsA, false},
      {"pins changed", 1s, &kPinsAB, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto conn = stream();
    const OriginStream* put = conn.get();
    pool_.put("site.zarn", kPinsA, std::move(conn));
    clock_.advance(s.advance);
    auto got = pool_.take("site.zarn", *s.pins);
    EXPECT_EQ(got.get() == put, s.want_reuse);
    EXPECT_EQ(got != nullptr, s.want_reuse);
    EXPECT_EQ(pool_.idle_count("site.zarn"), 0u);
  }
}

TEST_F(OriginPoolTest, KeepsFourPerSiteNewestFirstAndSitesApart) {
  std::vector<const OriginStream*> put;
  for (int i = 0; i < 5; ++i) {
    auto conn = stream();
    put.push_back(conn.get());
    pool_.put("site.zarn", kPinsA, std::move(conn));
  }
  pool_.put("other.zarn", kPinsA, stream());
  EXPECT_EQ(pool_.idle_count("site.zarn"), 4u);
  EXPECT_EQ(pool_.idle_count("other.zarn"), 1u);
  for (int i = 4; i >= 1; --i) EXPECT_EQ(pool_.take("site.zarn", kPinsA).get(), put[i]) << i;
  EXPECT_EQ(pool_.take("site.zarn", kPinsA), nullptr);
  EXPECT_EQ(pool_.take("third.zarn", kPinsA), nullptr);
}

TEST_F(OriginPoolTest, NewPinsOnReturnDropTheOldIdleOnes) {
  pool_.put("site.zarn", kPinsA, stream());
  pool_.put("site.zarn", kPinsA, stream());
  auto fresh = stream();
  const OriginStream* fresh_ptr = fresh.get();
  pool_.put("site.zarn", kPinsAB, std::move(fresh));
  EXPECT_EQ(pool_.idle_count("site.zarn"), 1u);
  auto taken = pool_.take("site.zarn", kPinsAB);
  EXPECT_EQ(taken.get(), fresh_ptr);
  pool_.put("site.zarn", kPinsAB, std::move(taken));
  EXPECT_EQ(pool_.take("site.zarn", kPinsA), nullptr);  // asked with other pins: everything goes
  EXPECT_EQ(pool_.idle_count("site.zarn"), 0u);
}

}  // namespace
}  // namespace tavik::altls::bridge
