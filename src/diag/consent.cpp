#include "diag/consent.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"
#include "diag/state_files.h"
#include "nodecheck/nodecheck.h"

namespace tavik::diag {
namespace consent_detail {

constexpr std::size_t kSmallFile = 4096;

std::string path_in(const std::string& dir, std::string_view name) { return base::join_path(dir, name); }

// The trimmed content of a one-line file, empty when it cannot be read.
std::string read_line(const std::string& dir, std::string_view name) {
  if (dir.empty()) return {};
  auto text = read_state_file(path_in(dir, name), kSmallFile);
  return text ? base::trim_space(*text) : std::string();
}

std::mutex& rotation_mutex() {
  static std::mutex mu;
  return mu;
}

int read_rotation(const std::string& dir) {
  std::string text = read_line(dir, kRotationFile);
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) return 0;
  return static_cast<int>(v % kRotationModulus);
}

base::Status remove_in(const std::string& dir, std::string_view name) {
  if (dir.empty()) return base::fail("diag: no state directory", kNoStateDir);
  return base::remove_file(path_in(dir, name));
}

}  // namespace consent_detail

base::Result<std::string> read_state_file(const std::string& path, std::size_t limit) {
  auto fd = base::open_own_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  std::array<char, 8192> buf{};
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errno_text(errno));
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > limit) return base::fail("file too large");
  }
}

base::Status write_state_file(const std::string& dir, std::string_view name, std::string_view data) {
  if (dir.empty()) return base::fail("diag: no state directory", kNoStateDir);
  if (auto made = base::make_dirs(dir, 0700); !made) return made;
  return base::write_file(consent_detail::path_in(dir, name), data, 0600);
}

Consent LoadConsent(const std::string& state_dir) {
  std::string v = consent_detail::read_line(state_dir, kConsentFile);
  if (v == "1" || v == "on" || v == "yes" || v == "true") return {true, true};
  if (v == "0" || v == "no" || v == "off" || v == "false") return {false, true};
  return {true, false};
}

base::Status SaveConsent(const std::string& state_dir, bool on) {
  return write_state_file(state_dir, kConsentFile, on ? "1" : "0");
}

std::string NormaliseCountry(std::string_view text) {
  std::string s = base::trim_space(text);
  if (s.size() != 2) return {};
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return {};
  }
  return s;
}

std::string LoadCountryOverride(const std::string& state_dir) {
  return NormaliseCountry(consent_detail::read_line(state_dir, kCountryFile));
}

base::Status SaveCountryOverride(const std::string& state_dir, std::string_view code) {
  std::string c = NormaliseCountry(code);
  if (c.empty()) return consent_detail::remove_in(state_dir, kCountryFile);
  return write_state_file(state_dir, kCountryFile, c);
}

std::string EffectiveCountry(const std::string& state_dir, std::string_view zone) {
  std::string c = LoadCountryOverride(state_dir);
  if (!c.empty()) return c;
  return NormaliseCountry(nodecheck::GuessCountry("", zone));
}

ProbeID LoadOrCreateProbeID(const std::string& state_dir, base::Random& random) {
  std::string have = consent_detail::read_line(state_dir, kProbeIDFile);
  if (have.size() == 32) return {have, base::ok()};
  std::array<std::uint8_t, 16> raw{};
  if (auto filled = random.fill(raw); !filled) return {"", std::unexpected(filled.error())};
  std::string id = base::hex_encode(raw);
  return {id, write_state_file(state_dir, kProbeIDFile, id)};
}

base::Status ResetProbeID(const std::string& state_dir) { return consent_detail::remove_in(state_dir, kProbeIDFile); }

int PeekRotation(const std::string& state_dir) {
  std::lock_guard lock(consent_detail::rotation_mutex());
  return consent_detail::read_rotation(state_dir);
}

base::Result<int> NextRotation(const std::string& state_dir, int step) {
  std::lock_guard lock(consent_detail::rotation_mutex());
  int v = consent_detail::read_rotation(state_dir);
  long long next = (static_cast<long long>(v) + (step < 1 ? 1 : step)) % kRotationModulus;
  if (auto w = write_state_file(state_dir, kRotationFile, std::to_string(next)); !w) return std::unexpected(w.error());
  return v;
}

base::Status ForgetEverything(const std::string& state_dir, const std::string& queue_dir) {
  base::Status first = base::ok();
  auto note = [&](base::Status s) {
    if (!s && first) first = std::move(s);
  };
  if (!queue_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(queue_dir, ec);
    if (ec) note(base::fail("diag: removing the spool: " + ec.message()));
  }
  for (auto name : {kHistoryFile, kProbeIDFile, kRotationFile, kCountryFile}) {
    note(consent_detail::remove_in(state_dir, name));
  }
  return first;
}

}  // namespace tavik::diag
