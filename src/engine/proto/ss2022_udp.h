#pragma once
// Shadowsocks 2022 UDP packets, no sockets (SIP022, its UDP section and the
// chacha construction of its optional methods).
//
// AES methods: a packet is
//   AES-ECB(PSK, separate header) || AEAD(session subkey, nonce, body)
// with the separate header session id (8 bytes) || packet id (u64 BE), the
// session subkey BLAKE3 derive_key("shadowsocks 2022 session subkey",
// PSK || session id) and the nonce bytes 4..16 of the plain separate header.
// 2022-blake3-chacha20-poly1305: a packet is a random 24-byte nonce ||
// XChaCha20-Poly1305(PSK, nonce, separate header || body).
// The body: type (0 client, 1 server), timestamp (u64 BE, Unix seconds), in
// server packets the client's session id, padding length (u16 BE), padding,
// the SOCKS address, the payload.
//
// UdpClientSession is the client side of one association: a random session
// id of its own, packet ids from zero, and for answers the checks the
// document asks for (type, our session id, timestamp within 30 s, a sliding
// window over each server session's packet ids). It keeps the current and
// one older server session; a new one is refused while the older one was
// heard from less than a minute ago.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "engine/proto/shadowsocks.h"
#include "engine/proto/target.h"

namespace tavik::engine::ss {

inline constexpr std::size_t kUdpSessionIdLen = 8;
using UdpSessionId = std::array<std::uint8_t, kUdpSessionIdLen>;

enum class UdpPacketType : std::uint8_t { kClient = 0, kServer = 1 };

struct UdpHeader {
  UdpSessionId session{};
  std::uint64_t packet_id = 0;
  UdpPacketType type = UdpPacketType::kClient;
  std::int64_t timestamp = 0;
  UdpSessionId client_session{};  // server packets only
  std::size_t padding = 0;
  Target address;
};

struct UdpPacket {
  UdpHeader header;
  std::vector<std::uint8_t> body;  // the opened body
  std::size_t payload_offset = 0;
  std::span<const std::uint8_t> payload() const { return std::span(body).subspan(payload_offset); }
};

// Seals and opens the packets of any session under one PSK; keeps the
// session AEADs of the few sessions it saw last.
class UdpCipher {
 public:
  // A 2022 method; `psk` is its key. `random` gives the chacha nonces.
  [[nodiscard]] static base::Result<UdpCipher> create(const Method& m, std::span<const std::uint8_t> psk,
                                                      base::Random& random);
  UdpCipher(UdpCipher&&) noexcept;
  UdpCipher& operator=(UdpCipher&&) noexcept;
  ~UdpCipher();

  // Fails only for an address that has no SOCKS form, a padding over 0xFFFF,
  // or when no random nonce can be had.
  [[nodiscard]] base::Status seal(const UdpHeader& h, std::span<const std::uint8_t> payload,
                                  std::vector<std::uint8_t>& out);
  // Any packet that does not authenticate or whose body is malformed fails.
  [[nodiscard]] base::Result<UdpPacket> open(std::span<const std::uint8_t> packet);

 private:
  struct State;
  explicit UdpCipher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Which packet ids of one session were taken: the highest accepted one and
// the kSize - 1 ids below it. An id above the highest is new; one already
// accepted, or kSize or more below the highest, is a replay.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 2048;
  bool fresh(std::uint64_t id) const;
  // Marks `id` as taken; call only after fresh(id) and only for a packet
  // that authenticated.
  void accept(std::uint64_t id);

 private:
  std::bitset<kSize> seen_;  // bit id % kSize
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

class UdpClientSession {
 public:
  // Old server sessions stay preferred over new ones this long after their
  // last packet.
  static constexpr std::int64_t kServerSessionHoldSeconds = 60;

  [[nodiscard]] static base::Result<UdpClientSession> create(const Method& m, std::span<const std::uint8_t> psk,
                                                             base::Random& random);

  const UdpSessionId& session_id() const { return id_; }

  // The sending side: the next packet to `to`.
  [[nodiscard]] base::Status wrap(const Target& to, std::span<const std::uint8_t> payload, std::int64_t now_unix,
                                  std::size_t padding, std::vector<std::uint8_t>& out);
  // The receiving side: a server packet, or why it is dropped. Only a packet
  // that passes every check moves the replay window.
  [[nodiscard]] base::Result<UdpPacket> unwrap(std::span<const std::uint8_t> packet, std::int64_t now_unix);

 private:
  struct ServerSession {
    UdpSessionId id{};
    ReplayWindow window;
    std::int64_t last_seen = 0;
  };
  UdpClientSession(UdpCipher send, UdpCipher receive, UdpSessionId id)
      : send_(std::move(send)), receive_(std::move(receive)), id_(id) {}
  ServerSession* server_session(const UdpSessionId& id, std::int64_t now_unix);

  // One cipher per direction: a sender and a receiver share no state.
  UdpCipher send_;
  UdpCipher receive_;
  UdpSessionId id_;
  std::uint64_t next_packet_id_ = 0;
  std::optional<ServerSession> current_;
  std::optional<ServerSession> old_;
};

}  // namespace tavik::engine::ss
