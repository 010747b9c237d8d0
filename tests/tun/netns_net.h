#pragma once
// The network the device tests run in: a "client" namespace whose uplink
// (veth "uplink0", 10.77.0.1/24 and fd77::1/64, default routes through the
// far end) reaches a "server" namespace holding the destinations 10.99.0.1
// and fd99::1 on its loopback. Nothing here touches the machine's own
// namespace.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/netns_thread.h"

namespace tavik::tun::testnet {

inline constexpr const char* kDest4 = "10.99.0.1";
inline constexpr const char* kDest6 = "fd99::1";

// Makes the network; empty on success, else what failed.
std::string make_uplink(testing::NetnsThread& client, testing::NetnsThread& server);

// Runs "ip -j <args>" in the calling thread's namespace; its parsed output
// (null when the command fails or prints no JSON).
nlohmann::json ip_json(const std::string& args);

// In the calling thread's namespace: the rules at our priorities (both
// families, each tagged with "family" 4 or 6), the routes of our table (both
// families), and whether a link of that name exists.
std::vector<nlohmann::json> our_rules();
std::vector<nlohmann::json> our_table_routes();
bool link_present(const std::string& name);
// Whether the nftables table of strict_route is loaded here.
bool nft_fence_present();

}  // namespace tavik::tun::testnet
