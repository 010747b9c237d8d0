#pragma once
// The registry of outbound types. Each protocol file registers its factory
// at start-up; the instance looks the "type" of each outbound object up here.
// A new protocol is a new file with one TAVIK_REGISTER_OUTBOUND line; nothing
// else is edited. (The engine library is linked whole so that these
// registrations are never dropped by the linker.)
//
//   base::Result<std::unique_ptr<Outbound>> make_trojan(std::string tag, ConfigObject& obj,
//                                                       const BuildContext& ctx);
//   TAVIK_REGISTER_OUTBOUND("trojan", make_trojan);
//
// The factory gets the object with "type" and "tag" already taken; it reads
// the rest strictly and ends with obj.finish().

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/asio.h"
#include "engine/config_object.h"
#include "engine/outbound.h"

namespace tavik::engine {

class EngineLog;
class CacheFile;
class Connections;

struct BuildContext {
  asio::any_io_executor executor;
  EngineLog* log = nullptr;
  CacheFile* cache = nullptr;  // absent without "experimental.cache_file"
  Connections* connections = nullptr;  // live connections, for groups that interrupt them
};

using OutboundFactory = base::Result<std::unique_ptr<Outbound>> (*)(std::string tag, ConfigObject& obj,
                                                                    const BuildContext& ctx);

bool register_outbound(std::string_view type, OutboundFactory factory);
OutboundFactory find_outbound_factory(std::string_view type);
std::vector<std::string> registered_outbound_types();

#define TAVIK_ENGINE_CONCAT_(a, b) a##b
#define TAVIK_ENGINE_CONCAT(a, b) TAVIK_ENGINE_CONCAT_(a, b)
#define TAVIK_REGISTER_OUTBOUND(type, factory)                                 \
  [[maybe_unused]] static const bool TAVIK_ENGINE_CONCAT(tavik_registered_, __LINE__) = \
      ::tavik::engine::register_outbound(type, factory)

}  // namespace tavik::engine
