#pragma once
// Shared pieces of the authority's tests: a state folder, a manual clock, and
// readers for what the authority leaves on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "altls/ca/localca.h"
#include "base/clock.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace tavik::altls::ca::testing {

class CaTest : public ::testing::Test {
 public:
  std::string ca_dir() const { return base::join_path(state_.path(), "altls-ca"); }
  std::string ca_file(const std::string& name) const { return base::join_path(ca_dir(), name); }
  std::string read(const std::string& name) const {
    auto text = base::read_file(ca_file(name));
    return text ? *text : std::string();
  }
  Deps deps() { return Deps{.clock = &clock_, .random = nullptr, .write = {}}; }
  LocalCA open(const std::vector<std::string>& zones) {
    auto ca = OpenLocalCA(state_.path(), zones, deps());
    if (!ca) ADD_FAILURE() << ca.error().message();
    return ca ? std::move(*ca) : LocalCA();
  }

  tavik::testing::TempDir state_;
  base::ManualClock clock_;
};

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace tavik::altls::ca::testing
