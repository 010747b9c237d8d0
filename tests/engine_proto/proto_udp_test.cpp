// UDP over streams: the trojan, VLESS and UDP-over-TCP packet frames, the frame reader
// that takes them off a byte stream, and the per-destination flow table.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/io/flow_table.h"
#include "engine/io/frame_buffer.h"
#include "engine/proto/trojan_udp.h"
#include "engine/proto/udp_over_tcp.h"
#include "engine/proto/vless_udp.h"
#include "test_bytes.h"

namespace tavik::engine {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

TEST(TrojanUdpWire, FramesForEachAddressKindRoundTrip) {
  struct Case {
    const char* name;
    Target address;
    std::string payload;
    std::string wire_hex;
  } cases[] = {
      {"ipv4", Target::from_host("127.0.0.1", 53), "hi",
       "017f0000010035"
       "0002"
       "0d0a"
       "6869"},
      {"domain, empty payload", Target::domain("example.org", 443), "",
       "030b6578616d706c652e6f726701bb"
       "0000"
       "0d0a"},
      {"ipv6", Target::from_host("2001:db8::1", 8080), "x",
       "0420010db80000000000000000000000011f90"
       "0001"
       "0d0a"
       "78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(trojan::append_udp_packet(c.address, bytes_of(c.payload), wire).has_value());
    EXPECT_EQ(to_hex(wire), c.wire_hex);
    // Every strict prefix asks for more; the whole frame parses, with bytes of the next one after it.
    for (std::size_t n = 0; n < wire.size(); ++n) {
      auto part = trojan::parse_udp_packet(std::span(wire).first(n));
      ASSERT_TRUE(part.has_value()) << n;
      EXPECT_FALSE(part->has_value()) << n;
    }
    auto more = wire;
    more.push_back(0x01);
    auto p = trojan::parse_udp_packet(more);
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ((*p)->address, c.address);
    EXPECT_EQ((*p)->size, wire.size());
    EXPECT_EQ((*p)->payload_size, c.payload.size());
    EXPECT_EQ(test::text_of(std::span(wire).subspan((*p)->payload_offset, (*p)->payload_size)), c.payload);
  }
}

TEST(TrojanUdpWire, BadFramesAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"unknown address type",
       "057f0000010035"
       "0002"
       "0d0a"
       "6869"},
      {"empty domain",
       "030000350002"
       "0d0a"
       "6869"},
      {"domain with a space",
       "0302612000350002"
       "0d0a"
       "6869"},
      {"length not followed by CRLF",
       "017f0000010035"
       "0002"
       "0d0b"
       "6869"},
      {"LF CR instead of CRLF",
       "017f0000010035"
       "0002"
       "0a0d"
       "6869"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(trojan::parse_udp_packet(from_hex(c.hex)).has_value());
  }
  // What cannot be framed is refused without writing anything.
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(trojan::append_udp_packet(Target::from_host("127.0.0.1", 1),
                                         std::vector<std::uint8_t>(trojan::kMaxUdpPayload + 1), out)
                   .has_value());
  EXPECT_FALSE(trojan::append_udp_packet(Target::domain(std::string(256, 'a'), 1), bytes_of("x"), out).has_value());
  EXPECT_TRUE(out.empty());
  // The largest payload fits, and the largest frame is what kMaxUdpFrame says.
  ASSERT_TRUE(trojan::append_udp_packet(Target::domain(std::string(255, 'a'), 1),
                                        std::vector<std::uint8_t>(trojan::kMaxUdpPayload), out)
                  .has_value());
  EXPECT_EQ(out.size(), trojan::kMaxUdpFrame);
  auto p = trojan::parse_udp_packet(out);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->payload_size, trojan::kMaxUdpPayload);
}

TEST(UotWire, RequestAndPacketsForEachAddressKind) {
  EXPECT_EQ(uot::magic_destination(), Target::domain("sp.v2.udp-over-tcp.arpa", 0));
  struct Case {
    const char* name;
    Target address;
    std::string payload;
    std::string request_hex;  // isConnect 0, then the SOCKS5 address
    std::string packet_hex;   // the stream's own address types
  } cases[] = {
      {"ipv4", Target::from_host("127.0.0.1", 53), "hi", "00017f0000010035",
       "007f0000010035"
       "0002"
       "6869"},
      {"domain, empty payload", Target::domain("example.org", 443), "", "00030b6578616d706c652e6f726701bb",
       "020b6578616d706c652e6f726701bb"
       "0000"},
      {"ipv6", Target::from_host("2001:db8::1", 8080), "x", "000420010db80000000000000000000000011f90",
       "0120010db80000000000000000000000011f90"
       "0001"
       "78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> request;
    ASSERT_TRUE(uot::append_request(false, c.address, request).has_value());
    EXPECT_EQ(to_hex(request), c.request_hex);
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(uot::append_packet(c.address, bytes_of(c.payload), wire).has_value());
    EXPECT_EQ(to_hex(wire), c.packet_hex);
    for (std::size_t n = 0; n < wire.size(); ++n) {
      auto part = uot::parse_packet(std::span(wire).first(n));
      ASSERT_TRUE(part.has_value()) << n;
      EXPECT_FALSE(part->has_value()) << n;
    }
    auto more = wire;
    more.push_back(0x00);  // the next packet's first byte
    auto p = uot::parse_packet(more);
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ((*p)->address, c.address);
    EXPECT_EQ((*p)->size, wire.size());
    EXPECT_EQ(test::text_of(std::span(more).subspan((*p)->payload_offset, (*p)->payload_size)), c.payload);
  }
  std::vector<std::uint8_t> connect;
  ASSERT_TRUE(uot::append_request(true, Target::from_host("127.0.0.1", 53), connect).has_value());
  EXPECT_EQ(to_hex(connect), "01017f0000010035");
}

TEST(UotWire, BadPacketsAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"SOCKS5 type for a domain", "03016100350000"},
      {"SOCKS5 type for IPv6", "0420010db80000000000000000000000011f900000"},
      {"unknown type", "ff7f00000100350000"},
      {"empty domain", "0200003500"},
      {"domain with a space", "020261200035"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(uot::parse_packet(from_hex(c.hex)).has_value());
  }
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(
      uot::append_packet(Target::from_host("127.0.0.1", 1), std::vector<std::uint8_t>(uot::kMaxPayload + 1), out)
          .has_value());
  EXPECT_FALSE(uot::append_packet(Target::domain(std::string(256, 'a'), 1), bytes_of("x"), out).has_value());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(
      uot::append_packet(Target::domain(std::string(255, 'a'), 1), std::vector<std::uint8_t>(uot::kMaxPayload), out)
          .has_value());
  EXPECT_EQ(out.size(), uot::kMaxPacket);
  auto p = uot::parse_packet(out);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->payload_size, uot::kMaxPayload);
}

TEST(VlessUdpWire, PacketsAreLengthPrefixed) {
  struct Case {
    std::size_t size;
    std::string prefix_hex;
  } cases[] = {{0, "0000"}, {3, "0003"}, {256, "0100"}, {vless::kMaxUdpPayload, "ffff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> payload(c.size, 0x5a);
    std::vector<std::uint8_t> wire;
    ASSERT_TRUE(vless::append_udp_packet(payload, wire).has_value());
    ASSERT_EQ(wire.size(), 2 + c.size);
    EXPECT_EQ(to_hex(std::span(wire).first(2)), c.prefix_hex);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, wire.size() - 1}) {
      if (n >= wire.size()) continue;
      auto part = vless::parse_udp_packet(std::span(wire).first(n));
      ASSERT_TRUE(part.has_value());
      EXPECT_FALSE(part->has_value()) << n;
    }
    wire.push_back(0);  // the next packet's first byte
    auto p = vless::parse_udp_packet(wire);
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ((*p)->payload_offset, 2u);
    EXPECT_EQ((*p)->payload_size, c.size);
    EXPECT_EQ((*p)->size, 2 + c.size);
  }
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(vless::append_udp_packet(std::vector<std::uint8_t>(vless::kMaxUdpPayload + 1), out).has_value());
  EXPECT_TRUE(out.empty());
}

// A byte stream that hands out fixed pieces, then end-of-stream: the reader
// must cope with any split, which a TCP socket on loopback cannot be made to
// produce on demand.
class PieceStream final : public Stream {
 public:
  PieceStream(asio::any_io_executor ex, std::deque<std::vector<std::uint8_t>> pieces)
      : ex_(std::move(ex)), pieces_(std::move(pieces)) {}
  executor_type get_executor() override { return ex_; }
  awaitable<ReadResult> read_some(asio::mutable_buffer b) override {
    if (pieces_.empty()) co_return ReadResult{asio::error::eof, 0};
    auto& front = pieces_.front();
    std::size_t n = std::min(b.size(), front.size());
    std::memcpy(b.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) pieces_.pop_front();
    co_return ReadResult{{}, n};
  }
  awaitable<error_code> write(asio::const_buffer) override { co_return error_code{}; }
  awaitable<error_code> shutdown_write() override { co_return error_code{}; }
  void close() override { pieces_.clear(); }

 private:
  asio::any_io_executor ex_;
  std::deque<std::vector<std::uint8_t>> pieces_;
};

// Reads frames until an error; returns the payloads and the error.
struct FramesRead {
  std::vector<std::string> payloads;
  error_code error;
};
FramesRead read_trojan_frames(std::deque<std::vector<std::uint8_t>> pieces, std::size_t limit) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> awaitable<FramesRead> {
        PieceStream s(io.get_executor(), std::move(pieces));
        FrameBuffer in(limit);
        FramesRead r;
        for (;;) {
          auto next = co_await in.next<trojan::UdpPacket>(s, trojan::parse_udp_packet);
          if (next.error) {
            r.error = next.error;
            co_return r;
          }
          auto payload = in.data().subspan(next.frame.payload_offset, next.frame.payload_size);
          r.payloads.emplace_back(payload.begin(), payload.end());
          in.consume(next.frame.size);
        }
      },
      asio::use_future);
  io.run();
  return fut.get();
}

TEST(FrameBuffer, TakesFramesOffAStreamHoweverTheyAreSplit) {
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(trojan::append_udp_packet(Target::from_host("127.0.0.1", 7), bytes_of("first"), wire));
  ASSERT_TRUE(trojan::append_udp_packet(Target::domain("echo.test", 7), bytes_of(""), wire));
  ASSERT_TRUE(trojan::append_udp_packet(Target::from_host("::1", 7), std::vector<std::uint8_t>(40'000, 'z'), wire));
  struct Case {
    const char* name;
    std::size_t piece;
  } cases[] = {{"one piece", wire.size()}, {"byte by byte", 1}, {"pieces of 7", 7}, {"pieces of 4096", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::vector<std::uint8_t>> pieces;
    for (std::size_t at = 0; at < wire.size(); at += c.piece)
      pieces.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                          wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + c.piece)));
    auto r = read_trojan_frames(std::move(pieces), trojan::kMaxUdpFrame);
    ASSERT_EQ(r.payloads.size(), 3u);
    EXPECT_EQ(r.payloads[0], "first");
    EXPECT_EQ(r.payloads[1], "");
    EXPECT_EQ(r.payloads[2], std::string(40'000, 'z'));
    EXPECT_EQ(r.error, asio::error::eof);
  }
}

TEST(FrameBuffer, BadOversizedOrCutFramesEndTheStream) {
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(trojan::append_udp_packet(Target::from_host("127.0.0.1", 7), bytes_of("ok"), good));
  std::vector<std::uint8_t> big;
  ASSERT_TRUE(trojan::append_udp_packet(Target::from_host("127.0.0.1", 7), std::vector<std::uint8_t>(5000), big));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> after;  // follows one good frame
    std::size_t limit;
    error_code want;
  } cases[] = {
      {"bad CRLF",
       from_hex("017f00000100070001"
                "0a0a"
                "78"),
       trojan::kMaxUdpFrame, make_error(Errc::protocol)},
      {"unknown address type", from_hex("09"), trojan::kMaxUdpFrame, make_error(Errc::protocol)},
      {"frame over the limit", big, 1024, make_error(Errc::protocol)},
      {"cut short", std::vector<std::uint8_t>(big.begin(), big.begin() + 100), trojan::kMaxUdpFrame, asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_trojan_frames({good, c.after}, c.limit);
    ASSERT_EQ(r.payloads.size(), 1u);
    EXPECT_EQ(r.payloads[0], "ok");
    EXPECT_EQ(r.error, c.want) << r.error.message();
  }
}

struct TestFlow {
  int id;
};

TEST(FlowTable, KeepsOneFlowPerDestinationWithinItsLimitAndIdleTime) {
  base::ManualClock clock;
  FlowTable<TestFlow> table({2, std::chrono::seconds(60)}, clock);
  const Target a = Target::from_host("127.0.0.1", 1), b = Target::from_host("127.0.0.1", 2),
               c = Target::domain("c.test", 3);
  auto fa = std::make_shared<TestFlow>(TestFlow{1}), fb = std::make_shared<TestFlow>(TestFlow{2}),
       fc = std::make_shared<TestFlow>(TestFlow{3});
  EXPECT_TRUE(table.add(a, fa).empty());
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(table.add(b, fb).empty());
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(table.use(a), fa);  // a is now the more recently used
  EXPECT_EQ(table.use(c), nullptr);

  // Full: the least recently used flow (b) makes room.
  auto gone = table.add(c, fc);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], fb);
  EXPECT_EQ(table.use(b), nullptr);
  EXPECT_EQ(table.size(), 2u);

  // Idle expiry: a answer (touch) keeps c alive; a goes after 60 s unused.
  clock.advance(std::chrono::seconds(30));
  table.touch(c, fc.get());
  clock.advance(std::chrono::seconds(29));
  EXPECT_TRUE(table.expire().empty());
  clock.advance(std::chrono::seconds(1));
  gone = table.expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], fa);
  EXPECT_EQ(table.use(c), fc);

  // A flow that ended removes itself only while it is still its destination's flow.
  auto newer = std::make_shared<TestFlow>(TestFlow{4});
  gone = table.add(c, newer);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], fc);
  table.remove(c, fc.get());
  table.touch(c, fc.get());
  EXPECT_EQ(table.use(c), newer);
  table.remove(c, newer.get());
  EXPECT_EQ(table.size(), 0u);

  EXPECT_TRUE(table.add(a, fa).empty());
  EXPECT_TRUE(table.add(b, fb).empty());
  EXPECT_EQ(table.take_all().size(), 2u);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace tavik::engine
