#pragma once
// The application version, shared by tavik and tavik-helper. It is the
// project's version (CMakeLists.txt); the package test checks that both
// executables print the version the package carries.

#include <string_view>

namespace tavik::base {

inline constexpr std::string_view kAppVersion = "0.18.6";

}  // namespace tavik::base
