#pragma once
// The file form of a bundle node as the settings carry it ("bootstrap_nodes"):
// keys in node order, the optional credentials left out when empty.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bundle/records.h"

namespace tavik::config {

nlohmann::ordered_json NodeToJSON(const bundle::NodeEntry& node);
// `where` names the value in error texts, e.g. "bootstrap_nodes[2]".
base::Result<bundle::NodeEntry> NodeFromJSON(const nlohmann::json& j, const std::string& where);

}  // namespace tavik::config
