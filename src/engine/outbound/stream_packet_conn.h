#pragma once
// Datagrams framed one after another on a single stream (trojan's UDP
// frames, UDP-over-TCP packets). A frame the server gets wrong ends the
// association: a byte stream cannot be resynchronised after it.
//
// Codec gives the wire form:
//   Frame                        payload_offset, payload_size, size, address
//   kMaxPayload, kMaxFrame       the largest payload and frame
//   append(to, payload, out)     -> base::Status; fails for an oversized
//                                   payload or an address it cannot carry
//   parse(bytes)                 -> base::Result<std::optional<Frame>>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/io/frame_buffer.h"
#include "engine/outbound/outbound.h"

namespace tavik::engine {

template <class Codec>
class StreamPacketConn final : public PacketConn {
 public:
  explicit StreamPacketConn(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  ~StreamPacketConn() override { close(); }

  awaitable<error_code> send_to(asio::const_buffer payload, const Target& to) override {
    std::vector<std::uint8_t> frame;
    if (!Codec::append(to, {static_cast<const std::uint8_t*>(payload.data()), payload.size()}, frame)) {
      co_return payload.size() > Codec::kMaxPayload ? asio::error::message_size : asio::error::invalid_argument;
    }
    auto ec = co_await stream_->write(asio::buffer(frame));
    if (ec) stream_->close();
    co_return ec;
  }

  awaitable<Datagram> receive_from(asio::mutable_buffer buffer) override {
    auto next = co_await in_.next<typename Codec::Frame>(*stream_, Codec::parse);
    if (next.error) {
      stream_->close();
      co_return Datagram{next.error, 0, {}};
    }
    const auto& p = next.frame;
    std::size_t n = std::min(buffer.size(), p.payload_size);
    std::memcpy(buffer.data(), in_.data().data() + p.payload_offset, n);
    in_.consume(p.size);
    co_return Datagram{{}, n, p.address};
  }

  void close() override { stream_->close(); }

 private:
  std::unique_ptr<Stream> stream_;
  FrameBuffer in_{Codec::kMaxFrame};
};

}  // namespace tavik::engine
