#pragma once
// The document's "dns" section, read strictly: the servers ("fakeip" with
// its two ranges, "local": the system's resolver reached outside the
// tunnel), "final", "strategy", "independent_cache" and the rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/config_object.h"
#include "engine/dns/message.h"

namespace tavik::engine::dns {

enum class ServerType { kFakeIp, kLocal };

struct ServerConfig {
  std::string tag;
  ServerType type = ServerType::kLocal;
  std::string inet4_range;  // fakeip only
  std::string inet6_range;
};

enum class Strategy { kAsIs, kIpv4Only };

struct RuleConfig {
  std::vector<std::uint16_t> query_types;  // empty: any
  std::vector<std::string> domains;        // exact, normalised
  std::vector<std::string> domain_suffixes;
  bool predefined = false;  // action "predefined": answer from rcode/answer
  std::string server;       // action "route"
  std::optional<std::uint32_t> rewrite_ttl;
  std::uint8_t rcode = kRcodeNoError;
  std::vector<Record> answer;
};

struct DnsConfig {
  std::vector<ServerConfig> servers;
  std::string final_server;  // empty: the first server
  Strategy strategy = Strategy::kAsIs;
  bool independent_cache = false;
  std::vector<RuleConfig> rules;
};

[[nodiscard]] base::Result<DnsConfig> parse_dns_config(ConfigObject& obj);

// One record of a predefined answer in the zone-file notation
// "example.com. 60 IN A 192.0.2.1" (TTL and class optional; A and AAAA).
[[nodiscard]] base::Result<Record> parse_answer_line(std::string_view line);

}  // namespace tavik::engine::dns
