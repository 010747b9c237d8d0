// Which documents the engine runs and which it refuses, and how it says so.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/core/instance.h"
#include "engine/core/registry.h"
#include "engine/transport/tls.h"
#include "support/temp_dir.h"

namespace tavik::engine {
namespace {

using nlohmann::json;

json tls_block(const std::string& sni) {
  return {{"enabled", true}, {"server_name", sni}, {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
}

// The local-proxy document as the application builds it, with the node
// outbounds given by the caller.
json local_proxy_document(json nodes, const std::string& log_path, const std::string& cache_path) {
  std::vector<std::string> tags;
  for (const auto& n : nodes) tags.push_back(n["tag"]);
  json outbounds = nodes;
  outbounds.push_back({{"type", "urltest"},
                       {"tag", "auto"},
                       {"outbounds", tags},
                       {"url", "https://www.gstatic.com/generate_204"},
                       {"interval", "3m"}});
  std::vector<std::string> select_tags = tags;
  select_tags.push_back("auto");
  outbounds.push_back({{"type", "selector"},
                       {"tag", "select"},
                       {"outbounds", select_tags},
                       {"default", "auto"},
                       {"interrupt_exist_connections", true}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return {
      {"log", {{"level", "info"}, {"output", log_path}, {"timestamp", true}}},
      {"inbounds",
       {{{"type", "mixed"},
         {"tag", "socks-in"},
         {"listen", "127.0.0.1"},
         {"listen_port", 0},
         {"users", {{{"username", "u"}, {"password", "p"}}}}}}},
      {"experimental", {{"cache_file", {{"enabled", true}, {"path", cache_path}, {"store_fakeip", true}}}}},
      {"route",
       {{"final", "select"},
        {"rules",
         {{{"domain", {"zarn", "tavik", "rt"}},
           {"domain_suffix", {".zarn", ".tavik", ".rt"}},
           {"port", {80}},
           {"action", "route"},
           {"outbound", "direct"},
           {"override_address", "127.0.0.1"},
           {"override_port", 18080}},
          {{"action", "route"},
           {"domain_suffix", {"example.org"}},
           {"ip_cidr", {"10.0.0.0/8", "192.0.2.7/32"}},
           {"invert", true},
           {"outbound", "direct"}}}}}},
      {"outbounds", outbounds},
  };
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(EngineConfig, LocalProxyDocumentLoadsAndLogs) {
  testing::TempDir dir;
  json nodes = {{{"type", "socks"}, {"tag", "node-0"}, {"server", "127.0.0.1"}, {"server_port", 9}},
                {{"type", "socks"}, {"tag", "node-1"}, {"server", "127.0.0.1"}, {"server_port", 9}}};
  auto doc = local_proxy_document(nodes, dir.file("zarn-engine.log"), dir.file("zarn-engine-cache.db"));
  auto made = Instance::create(doc);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto& engine = **made;
  EXPECT_EQ(engine.default_outbound(), "select");
  EXPECT_EQ(*engine.group_current("select"), "auto");
  EXPECT_EQ(*engine.group_current("auto"), "node-0");
  ASSERT_TRUE(engine.start().has_value());
  EXPECT_TRUE(engine.inbound_port("socks-in").has_value());
  EXPECT_FALSE(engine.start().has_value()) << "a second start is refused";
  ASSERT_TRUE(engine.close().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.file("zarn-engine-cache.db")));
  std::string log = read_text(dir.file("zarn-engine.log"));
  // One line per event, each with the local date and time in front.
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '/' && line[7] == '/') << line;
  }
  EXPECT_GE(count, 3);
  EXPECT_NE(log.find("INFO inbound/mixed[socks-in]: listening on 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find(" p\n"), std::string::npos) << "no password in the log";
}

// Every outbound type comes from the one list in outbound/builtin.cpp; a
// library linked like any other has them all.
TEST(EngineConfig, EveryOutboundTypeIsRegistered) {
  EXPECT_EQ(registered_outbound_types(),
            (std::vector<std::string>{"anytls", "direct", "selector", "shadowsocks", "shadowtls", "socks", "trojan",
                                      "urltest", "vless"}));
  EXPECT_EQ(find_outbound_factory("hysteria2"), nullptr);
  // The list refuses a type entered twice.
  OutboundRegistry registry;
  ASSERT_TRUE(registry.add("direct", find_outbound_factory("direct")).has_value());
  EXPECT_FALSE(registry.add("direct", find_outbound_factory("direct")).has_value());
}

// The application's documents for trojan, VLESS over WebSocket, VLESS over
// gRPC and AnyTLS nodes.
TEST(EngineConfig, NodeProtocolsOfStageOneLoad) {
  for (const char* type : {"trojan", "vless", "anytls"}) ASSERT_NE(find_outbound_factory(type), nullptr) << type;
  testing::TempDir dir;
  json trojan_tls = tls_block("node.example");
  trojan_tls["alpn"] = {"h2", "http/1.1"};
  json nodes = {
      {{"type", "trojan"},
       {"tag", "node-0"},
       {"server", "192.0.2.1"},
       {"server_port", 443},
       {"password", "pw"},
       {"tls", trojan_tls}},
      {{"type", "vless"},
       {"tag", "node-1"},
       {"server", "192.0.2.2"},
       {"server_port", 443},
       {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
       {"tls", tls_block("ws.example")},
       {"transport", {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "ws.example"}}}}}},
      {{"type", "vless"},
       {"tag", "node-2"},
       {"server", "192.0.2.3"},
       {"server_port", 443},
       {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
       {"tls", tls_block("grpc.example")},
       {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}},
      {{"type", "anytls"},
       {"tag", "node-3"},
       {"server", "192.0.2.4"},
       {"server_port", 443},
       {"password", "pw"},
       {"tls", trojan_tls}},
  };
  auto doc = local_proxy_document(nodes, dir.file("engine.log"), dir.file("cache.db"));
  auto made = Instance::create(doc);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE((*made)->start().has_value());
  (*made)->close();
  // The fingerprint is sent now: nothing to warn about.
  std::string log = read_text(dir.file("engine.log"));
  EXPECT_EQ(log.find("utls"), std::string::npos) << log;
}

// A fingerprint this engine does not know, or a malformed REALITY block,
// refuses the document as a configuration error.
TEST(EngineConfig, UnknownFingerprintAndBadRealityAreParseErrors) {
  struct Case {
    std::string name;
    json tls;
    std::string want;
  };
  const Case cases[] = {
      {"unknown fingerprint",
       {{"enabled", true}, {"server_name", "a"}, {"utls", {{"enabled", true}, {"fingerprint", "netscape"}}}},
       "parse config: outbounds[0].tls: utls: unknown fingerprint \"netscape\""},
      {"reality key not base64url",
       {{"enabled", true},
        {"server_name", "a"},
        {"reality", {{"enabled", true}, {"public_key", "not a key"}, {"short_id", "01"}}}},
       "parse config: outbounds[0].tls.reality.public_key: must be a 32-byte X25519 key in base64url"},
      {"reality short id too long",
       {{"enabled", true},
        {"server_name", "a"},
        {"reality",
         {{"enabled", true},
          {"public_key", "Z2V0IHRoZSBwb2ludCBhY3Jvc3MgaW4gMzIgYnl0ZXM"},
          {"short_id", "0123456789abcdef01"}}}},
       "parse config: outbounds[0].tls.reality.short_id: must be at most 16 hexadecimal digits"},
      {"reality short id odd",
       {{"enabled", true},
        {"server_name", "a"},
        {"reality",
         {{"enabled", true}, {"public_key", "Z2V0IHRoZSBwb2ludCBhY3Jvc3MgaW4gMzIgYnl0ZXM"}, {"short_id", "abc"}}}},
       "parse config: outbounds[0].tls.reality.short_id: must be an even number of hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = {{"inbounds", {{{"type", "mixed"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
                {"outbounds",
                 {{{"type", "vless"},
                   {"tag", "node-0"},
                   {"server", "192.0.2.9"},
                   {"server_port", 443},
                   {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                   {"tls", c.tls}}}},
                {"route", {{"final", "node-0"}}}};
    auto made = Instance::create(doc);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message().rfind(c.want, 0), 0u) << made.error().message();
  }
}

// A Shadowsocks node riding its ShadowTLS carrier: both outbounds load, the
// groups name the node alone, and the carrier's fingerprint is honoured by our
// own TLS client, so the log does not claim OpenSSL's ClientHello.
TEST(EngineConfig, ShadowsocksOverShadowTlsLoads) {
  testing::TempDir dir;
  json nodes = {{{"type", "shadowsocks"},
                 {"tag", "node-0"},
                 {"method", "2022-blake3-aes-128-gcm"},
                 {"password", "AAECAwQFBgcICQoLDA0ODw=="},
                 {"detour", "node-0-stls"}}};
  auto doc = local_proxy_document(nodes, dir.file("engine.log"), dir.file("cache.db"));
  json tls = {
      {"enabled", true}, {"server_name", "cover.example"}, {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
  doc["outbounds"].insert(doc["outbounds"].begin() + 1, json{{"type", "shadowtls"},
                                                             {"tag", "node-0-stls"},
                                                             {"server", "192.0.2.4"},
                                                             {"server_port", 443},
                                                             {"version", 3},
                                                             {"password", "stls-pw"},
                                                             {"tls", tls}});
  auto made = Instance::create(doc);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE((*made)->start().has_value());
  (*made)->close();
  std::string log = read_text(dir.file("engine.log"));
  EXPECT_EQ(log.find("OpenSSL's own ClientHello"), std::string::npos) << log;
  EXPECT_EQ(log.find("stls-pw"), std::string::npos) << "no password in the log";
}

TEST(EngineConfig, RefusesWhatItDoesNotRun) {
  testing::TempDir dir;
  json base = {{"inbounds", {{{"type", "mixed"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
               {"outbounds",
                {{{"type", "direct"}, {"tag", "direct"}},
                 {{"type", "selector"}, {"tag", "select"}, {"outbounds", {"direct"}}, {"default", "direct"}}}},
               {"route", {{"final", "select"}}}};
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"tun inbound",
       [](json& d) {
         d["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}, {"stack", "gvisor"}});
       },
       "parse config: inbounds[1].type: inbound type \"tun\" is not supported by this engine yet"},
      {"dns section without servers",
       [](json& d) {
         d["dns"] = {{"servers", json::array()}};
       },
       "parse config: dns.servers: at least one server is needed"},
      {"dns server type not built",
       [](json& d) {
         d["dns"] = {{"servers", {{{"type", "tls"}, {"tag", "t"}, {"server", "192.0.2.53"}}}}};
       },
       "parse config: dns.servers[0].type: DNS server type \"tls\" is not supported by this engine yet"},
      {"anytls without tls",
       [](json& d) {
         d["outbounds"].push_back(
             {{"type", "anytls"}, {"tag", "n"}, {"server", "192.0.2.4"}, {"server_port", 443}, {"password", "pw"}});
       },
       "parse config: outbounds[2].tls: anytls needs tls"},
      {"anytls idle sessions kept below zero",
       [](json& d) {
         d["outbounds"].push_back({{"type", "anytls"},
                                   {"tag", "n"},
                                   {"server", "192.0.2.4"},
                                   {"server_port", 443},
                                   {"password", "pw"},
                                   {"min_idle_session", -1},
                                   {"tls", {{"enabled", true}}}});
       },
       "parse config: outbounds[2].min_idle_session: must be from 0 to 1024"},
      {"shadowtls outbound of version 2",
       [](json& d) {
         d["outbounds"].push_back({{"type", "shadowtls"},
                                   {"tag", "n"},
                                   {"server", "127.0.0.1"},
                                   {"server_port", 443},
                                   {"version", 2},
                                   {"password", "p"},
                                   {"tls", {{"enabled", true}, {"server_name", "cover.example"}}}});
       },
       "parse config: outbounds[2].version: only version 3 is supported"},
      {"unknown sniffer",
       [](json& d) {
         d["route"]["rules"] = {{{"action", "sniff"}, {"sniffer", {"tls", "bittorrent"}}}};
       },
       "parse config: route.rules[0].sniffer: unknown sniffer \"bittorrent\""},
      {"unknown protocol",
       [](json& d) {
         d["route"]["rules"] = {{{"protocol", "ssh"}, {"action", "hijack-dns"}}};
       },
       "parse config: route.rules[0].protocol: unknown protocol \"ssh\""},
      {"other rule action",
       [](json& d) {
         d["route"]["rules"] = {{{"action", "resolve"}}};
       },
       "parse config: route.rules[0].action: \"resolve\" is not supported by this engine yet"},
      {"process rule",
       [](json& d) {
         d["route"]["rules"] = {{{"process_name", {"Safari"}}, {"outbound", "direct"}}};
       },
       "parse config: route.rules[0].process_name: unknown field"},
      {"domain resolver without a dns section",
       [](json& d) {
         d["route"]["default_domain_resolver"] = {{"server", "local"}};
       },
       "parse config: route.default_domain_resolver: no DNS server \"local\""},
      {"domain resolver with an unknown field",
       [](json& d) {
         d["route"]["default_domain_resolver"] = {{"server", "local"}, {"rewrite_ttl", 5}};
       },
       "parse config: route.default_domain_resolver.rewrite_ttl: unknown field"},
      {"unknown top-level key", [](json& d) { d["mystery"] = 1; }, "parse config: mystery: unknown field"},
      {"unknown inbound key", [](json& d) { d["inbounds"][0]["sniff"] = true; },
       "parse config: inbounds[0].sniff: unknown field"},
      {"selector default not a member", [](json& d) { d["outbounds"][1]["default"] = "node-9"; },
       "parse config: outbound \"select\": default \"node-9\" is not a member"},
      {"final names nothing", [](json& d) { d["route"]["final"] = "gone"; },
       "parse config: route.final: no outbound tagged \"gone\""},
      {"rule names nothing",
       [](json& d) {
         d["route"]["rules"] = {{{"port", {80}}, {"outbound", "gone"}}};
       },
       "parse config: route.rules[0].outbound: no outbound tagged \"gone\""},
      {"duplicate tag",
       [](json& d) {
         d["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
       },
       "parse config: outbounds[2].tag: duplicate tag \"direct\""},
      {"bad port", [](json& d) { d["inbounds"][0]["listen_port"] = 70000; },
       "parse config: inbounds[0].listen_port: must be a port number"},
      {"bad level",
       [](json& d) {
         d["log"] = {{"level", "loud"}};
       },
       "parse config: log.level: unknown level \"loud\""},
      {"bad cidr",
       [](json& d) {
         d["route"]["rules"] = {{{"ip_cidr", {"10.0.0.0/40"}}, {"outbound", "direct"}}};
       },
       "parse config: route.rules[0].ip_cidr: invalid network \"10.0.0.0/40\""},
      {"bad interval",
       [](json& d) {
         d["outbounds"].push_back(
             {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"direct"}}, {"interval", "soon"}});
       },
       "parse config: outbounds[2].interval: invalid duration \"soon\""},
      {"detour names nothing", [](json& d) { d["outbounds"][0]["detour"] = "carrier"; },
       "parse config: detour \"carrier\": no outbound with that tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = base;
    c.change(doc);
    auto made = Instance::create(doc);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), c.want);
  }
  auto text = Instance::create(std::string_view("{not json"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "parse config: not valid JSON");
  ASSERT_TRUE(Instance::create(base).has_value()) << "the base document itself loads";
}

// The TUN document without its "tun" inbound: the DNS section, the sniff and
// hijack-dns rules and the domain resolver load; the fake-address server
// answers through the instance's resolver.
TEST(EngineConfig, TunDocumentSectionsLoad) {
  testing::TempDir dir;
  json doc = local_proxy_document({{{"type", "socks"}, {"tag", "node-0"}, {"server", "127.0.0.1"}, {"server_port", 9}}},
                                  dir.file("engine.log"), dir.file("cache.db"));
  doc["route"]["auto_detect_interface"] = true;
  doc["route"]["default_domain_resolver"] = {{"server", "local"}};
  json rules = {{{"action", "sniff"}, {"inbound", {"tun-in"}}}, {{"protocol", "dns"}, {"action", "hijack-dns"}}};
  for (const auto& r : doc["route"]["rules"]) rules.push_back(r);
  doc["route"]["rules"] = rules;
  doc["dns"] = {{"servers",
                 {{{"type", "fakeip"}, {"tag", "fake"}, {"inet4_range", "198.18.0.0/15"}, {"inet6_range", "fc00::/18"}},
                  {{"type", "local"}, {"tag", "local"}}}},
                {"final", "local"},
                {"strategy", "ipv4_only"},
                {"independent_cache", true},
                {"rules",
                 {{{"query_type", {"HTTPS", "SVCB", "PTR"}}, {"action", "predefined"}, {"rcode", "NOTIMP"}},
                  {{"query_type", {"A", "AAAA"}}, {"server", "fake"}, {"rewrite_ttl", 1}}}}};
  auto made = Instance::create(doc);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const auto& router = (*made)->router();
  EXPECT_EQ(router.default_domain_resolver(), "local");
  ASSERT_EQ(router.rules().size(), 4u);
  EXPECT_EQ(router.rules()[0].action, Rule::Action::sniff);
  // A sniff rule is a step: routing goes on past it; hijack-dns takes what
  // the inbound knows to be DNS, and nothing else.
  Target t = Target::from_host("www.example.org", 53);
  EXPECT_TRUE(router.route(t, "tun-in", "dns").hijack_dns);
  EXPECT_FALSE(router.route(t, "tun-in").hijack_dns);
  EXPECT_FALSE(router.route(t, "tun-in", "tls").hijack_dns);
  ASSERT_NE((*made)->dns(), nullptr);
  // 12-byte header (id 0x0102, RD, one question) and "a.example" A IN.
  const std::uint8_t query[] = {1, 2,   1,   0,   0,   1,   0,   0,   0, 0, 0, 0, 1, 'a',
                                7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  auto answer = (*made)->dns()->answer(query);
  ASSERT_GE(answer.size(), 16u + sizeof query);
  // The last four bytes are the fake address, and it maps back to the name.
  auto* a = answer.data() + answer.size() - 4;
  EXPECT_EQ((*made)->dns()->domain_of(asio::ip::address_v4({a[0], a[1], a[2], a[3]})), "a.example");
  EXPECT_EQ(a[0], 198);
}

TEST(EngineConfig, TlsBlocks) {
  struct Case {
    std::string name;
    json block;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"with utls and pinned certificate",
       {{"enabled", true},
        {"server_name", "a"},
        {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
        {"alpn", {"h2", "http/1.1"}},
        {"certificate", {"-----BEGIN CERTIFICATE-----"}}},
       ""},
      {"reality without a usable key",
       {{"enabled", true}, {"reality", {{"enabled", true}, {"public_key", "k"}}}},
       "tls.reality.public_key: must be a 32-byte X25519 key in base64url"},
      {"unknown reality key",
       {{"enabled", true}, {"reality", {{"enabled", true}, {"spider_x", "/"}}}},
       "tls.reality.spider_x: unknown field"},
      {"unknown utls key",
       {{"enabled", true}, {"utls", {{"enabled", true}, {"spoof", 1}}}},
       "tls.utls.spoof: unknown field"},
      {"unknown key", {{"enabled", true}, {"min_version", "1.3"}}, "tls.min_version: unknown field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigObject o(c.block, "tls");
    auto parsed = parse_tls_client(o);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_TRUE(parsed->utls);
      EXPECT_EQ(parsed->alpn.size(), 2u);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavik::engine
