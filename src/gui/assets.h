#pragma once
// The page files compiled into the binary, by path ("index.html", "app.js", ...).

#include <map>
#include <string>
#include <string_view>

namespace tavik::gui {

const std::map<std::string, std::string_view>& assets();

}  // namespace tavik::gui
