#pragma once
// engine::Instance: one engine run from one configuration document.
//
//   auto engine = Instance::create(document);   // errors read "parse config: ..."
//   engine->start();                             // binds the inbounds, starts group tests
//   engine->group_current("auto");               // "node-2"
//   engine->close();                             // every socket and task gone; again is harmless
//
// The engine runs on a thread of its own. Every public method may be called
// from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/core/core.h"
#include "engine/outbound/outbound.h"

namespace tavik::engine {

class Instance {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Instance>> create(const nlohmann::json& document,
                                                                      InstanceOptions options = {});
  [[nodiscard]] static base::Result<std::unique_ptr<Instance>> create(std::string_view json_text,
                                                                      InstanceOptions options = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  [[nodiscard]] base::Status start();
  base::Status close();  // the result only reports; closing twice is harmless
  bool running() const { return thread_.joinable(); }

  // The outbound with that tag, or null. tag() and type() of the result are
  // safe from any thread; so is current() of a GroupOutbound. The pointer is
  // valid until close().
  Outbound* outbound(std::string_view tag) const;
  // The member a group outbound ("selector", "urltest") uses now.
  [[nodiscard]] base::Result<std::string> group_current(std::string_view tag) const;
  // Points a selector at one of its members.
  [[nodiscard]] base::Status select(std::string_view selector, std::string_view member);
  // The tag of the route's final outbound.
  std::string default_outbound() const;

  // The port an inbound listens on (after start), for listen_port 0.
  std::optional<std::uint16_t> inbound_port(std::string_view tag) const;
  // Connections open right now, through every inbound.
  std::size_t connection_count() const;

  // The "dns" section's resolver (where the TUN inbound sends the DNS it
  // takes, and where routing learns a fake address's domain); null without
  // the section. It may be used from any thread.
  dns::Resolver* dns() const { return core_->dns.get(); }
  // The routing rules, as read (they do not change while the engine runs).
  const Router& router() const { return core_->router; }

 private:
  Instance() = default;
  [[nodiscard]] base::Status parse(const nlohmann::json& document);

  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<EngineCore> core_;
  std::thread thread_;
  bool closed_ = false;
  std::vector<std::string> notices_;  // said once in the log at start
  mutable std::mutex mu_;             // start/close against the accessors
};

}  // namespace tavik::engine
