#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tavik::gui {
const std::map<std::string, std::string_view>& assets();
}
