#include "altls/ca/localca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "altls/ca/texts.h"
#include "altls/pins/errors.h"
#include "altls/pins/pinset.h"
#include "base/files.h"
#include "base/strfmt.h"

namespace tavik::altls::ca {
namespace localca_detail {

constexpr std::string_view kRootCrt = "root.crt";
constexpr std::string_view kRootKey = "root.key";
constexpr std::string_view kInterCrt = "intermediate.crt";
constexpr std::string_view kInterKey = "intermediate.key";
constexpr std::string_view kStateFile = "ca.json";
constexpr std::string_view kSupersededDir = "superseded";
constexpr std::size_t kFileLimit = 1 << 20;

base::Clock& clock_of(const Deps& d) { return d.clock ? *d.clock : base::real_clock(); }
base::Random& random_of(const Deps& d) { return d.random ? *d.random : base::crypto_random(); }

base::Status write_with(const Deps& d, const std::string& path, std::string_view data) {
  if (d.write) return d.write(path, data);
  return base::write_file(path, data, 0600);
}

// A file of this user's own, read without following a link at its name.
base::Result<std::string> read_own(const std::string& path) {
  auto fd = base::open_own_file(path, O_RDONLY);
  if (!fd) return base::fail(fd.error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errno_text(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kFileLimit) return base::fail("file too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The folder, made when missing; always 0700 and never a link.
base::Status private_dir(const std::string& path) {
  if (auto st = base::make_dirs(path, 0700); !st) return st;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return base::fail(base::sprintf("%s is not a folder of this user", path));
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return base::fail(base::sprintf("chmod %s: %s", path, base::errno_text(errno)));
  return base::ok();
}

// Makes renames in the folder durable.
void sync_dir(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Temporary files of writes that a crash interrupted (".<name>.tmp<hex>").
void clear_temporaries(const std::string& path) {
  for (const auto& name : dir_entries(path))
    if (name.starts_with(".") && name.find(".tmp") != std::string::npos)
      (void)base::remove_file(base::join_path(path, name));
}

struct StateRecord {
  std::vector<std::string> zones;
  std::string root_fingerprint;
  std::optional<std::string> installed;
};

std::string state_json(const std::vector<std::string>& zones, const std::string& fp,
                       const std::optional<std::string>& installed) {
  nlohmann::ordered_json j;
  j["zones"] = zones;
  j["root_fingerprint"] = fp;
  j["installed_fingerprint"] = installed ? nlohmann::ordered_json(*installed) : nlohmann::ordered_json(nullptr);
  return j.dump(2) + "\n";
}

base::Result<StateRecord> parse_state(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::fail("ca.json is not a JSON object");
  StateRecord r;
  auto zones = j.find("zones");
  auto fp = j.find("root_fingerprint");
  if (zones == j.end() || !zones->is_array() || fp == j.end() || !fp->is_string())
    return base::fail("ca.json lacks zones or root_fingerprint");
  for (const auto& z : *zones) {
    if (!z.is_string()) return base::fail("ca.json: a zone is not a text");
    r.zones.push_back(z.get<std::string>());
  }
  r.root_fingerprint = fp->get<std::string>();
  if (auto in = j.find("installed_fingerprint"); in != j.end() && !in->is_null()) {
    if (!in->is_string()) return base::fail("ca.json: installed_fingerprint is not a text");
    r.installed = in->get<std::string>();
  }
  return r;
}

// What the folder holds; each part is read on its own so that an incomplete
// authority still tells which root it had.
struct OnDisk {
  std::optional<StateRecord> state;
  CertPtr root, inter;
  KeyPtr root_key, inter_key;

  // Every part present and the parts belong together.
  bool complete() const {
    return state && root && inter && root_key && inter_key && fingerprint(*root) == state->root_fingerprint &&
           key_matches(*root, *root_key) && key_matches(*inter, *inter_key) && signed_by(*root, *root) &&
           signed_by(*inter, *root);
  }
};

CertPtr read_cert(const std::string& path) {
  auto text = read_own(path);
  if (!text) return nullptr;
  auto cert = parse_cert_pem(*text);
  return cert ? *cert : nullptr;
}

KeyPtr read_key(const std::string& path) {
  auto text = read_own(path);
  if (!text) return nullptr;
  auto key = parse_key_pem(*text);
  return key ? *key : nullptr;
}

OnDisk read_disk(const std::string& dir) {
  OnDisk d;
  if (auto text = read_own(base::join_path(dir, kStateFile)))
    if (auto state = parse_state(*text)) d.state = std::move(*state);
  d.root = read_cert(base::join_path(dir, kRootCrt));
  d.root_key = read_key(base::join_path(dir, kRootKey));
  d.inter = read_cert(base::join_path(dir, kInterCrt));
  d.inter_key = read_key(base::join_path(dir, kInterKey));
  return d;
}

Superseded superseded_of(const X509& root) { return {fingerprint(root), common_name(root), cert_pem(root)}; }

// The root on disk may sit in a trust store unless ca.json says it does not:
// recorded as not installed, or another root than the one ca.json names (the
// leftover of a generation that a crash cut short, never installed).
bool may_be_trusted(const OnDisk& d) {
  if (!d.root) return false;
  if (!d.state) return true;
  if (d.state->root_fingerprint != fingerprint(*d.root)) return false;
  return !(d.state->installed && d.state->installed->empty());
}

std::string superseded_dir(const std::string& dir) { return base::join_path(dir, kSupersededDir); }

// Roots kept for removal from the trust stores, oldest first.
std::vector<Superseded> read_pending(const std::string& dir, const std::string& current_fp) {
  struct Kept {
    Superseded s;
    int64_t since;
  };
  std::vector<Kept> kept;
  const std::string sdir = superseded_dir(dir);
  for (const auto& name : dir_entries(sdir)) {
    if (!name.ends_with(".crt") || name.starts_with(".")) continue;
    CertPtr cert = read_cert(base::join_path(sdir, name));
    if (!cert || fingerprint(*cert) == current_fp) continue;
    struct stat st {};
    int64_t since = ::stat(base::join_path(sdir, name).c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
    kept.push_back({superseded_of(*cert), since});
  }
  std::ranges::stable_sort(kept, {}, &Kept::since);
  std::vector<Superseded> out;
  for (auto& k : kept) out.push_back(std::move(k.s));
  return out;
}

base::Status keep_superseded(const std::string& dir, const Superseded& s, const Deps& deps) {
  const std::string sdir = superseded_dir(dir);
  if (auto st = private_dir(sdir); !st) return st;
  if (auto st = write_with(deps, base::join_path(sdir, s.Fingerprint + ".crt"), s.PEM); !st) return st;
  sync_dir(sdir);
  return base::ok();
}

struct Generated {
  KeyPtr root_key, inter_key;
  CertPtr root, inter;
};

base::Result<Generated> generate(const std::vector<std::string>& zones, const Deps& deps) {
  const TimePoint now = clock_of(deps).now();
  Generated g;
  auto root_key = new_key();
  if (!root_key) return base::fail(root_key.error());
  auto root = make_root(*root_key, zones, now, random_of(deps));
  if (!root) return base::fail(root.error());
  auto inter_key = new_key();
  if (!inter_key) return base::fail(inter_key.error());
  auto inter = make_intermediate(*inter_key, *root, *root_key, zones, now, random_of(deps));
  if (!inter) return base::fail(inter.error());
  return Generated{*root_key, *inter_key, *root, *inter};
}

base::Status write_pair(const std::string& dir, std::string_view crt, const X509& cert, std::string_view key_name,
                        const EVP_PKEY& key, const Deps& deps) {
  auto key_text = key_pem(key);
  if (!key_text) return base::fail(key_text.error());
  if (auto st = write_with(deps, base::join_path(dir, crt), cert_pem(cert)); !st) return st;
  return write_with(deps, base::join_path(dir, key_name), *key_text);
}

}  // namespace localca_detail

using namespace localca_detail;

std::optional<Superseded> LocalCA::Superseded() const {
  if (superseded_) return superseded_;
  if (!pending_.empty()) return pending_.front();
  return std::nullopt;
}

base::Status LocalCA::ForgetSuperseded(std::string_view fp) {
  std::erase_if(pending_, [&](const auto& s) { return s.Fingerprint == fp; });
  if (superseded_ && superseded_->Fingerprint == fp) superseded_.reset();
  if (fp.empty() || fp.find('/') != std::string_view::npos) return base::ok();
  return base::remove_file(base::join_path(superseded_dir(dir_), std::string(fp) + ".crt"));
}

base::Status LocalCA::write_state() const {
  if (auto st = write_with(deps_, base::join_path(dir_, kStateFile), state_json(zones_, root_fingerprint_, installed_));
      !st)
    return st;
  sync_dir(dir_);
  return base::ok();
}

void LocalCA::adopt(CertPtr root, KeyPtr root_key, CertPtr inter, KeyPtr inter_key,
                    std::optional<std::string> installed) {
  root_cert_ = std::move(root);
  root_key_ = std::move(root_key);
  inter_cert_ = std::move(inter);
  inter_key_ = std::move(inter_key);
  root_fingerprint_ = fingerprint(*root_cert_);
  installed_ = std::move(installed);
}

// Deletes the old keys at once, then makes and writes a new authority in the
// order root pair, intermediate pair, ca.json; the first failure is returned.
base::Status LocalCA::regenerate() {
  for (auto key : {kRootKey, kInterKey})
    if (auto st = base::remove_file(base::join_path(dir_, key)); !st) return st;
  auto g = generate(zones_, deps_);
  if (!g) return base::fail(g.error());
  adopt(g->root, g->root_key, g->inter, g->inter_key, std::string());
  if (auto st = write_pair(dir_, kRootCrt, *root_cert_, kRootKey, *root_key_, deps_); !st) return st;
  if (auto st = write_pair(dir_, kInterCrt, *inter_cert_, kInterKey, *inter_key_, deps_); !st) return st;
  return write_state();
}

base::Status LocalCA::MarkInstalled() {
  installed_ = root_fingerprint_;
  return write_state();
}

base::Status LocalCA::MarkRemoved() {
  installed_ = std::string();
  return write_state();
}

bool LocalCA::Covers(std::string_view name) const {
  const std::string host = pins::hostOnly(name);
  if (host.empty()) return false;
  return std::ranges::any_of(zones_, [&](const std::string& zone) {
    return host == zone ||
           (host.size() > zone.size() + 1 && host.ends_with(zone) && host[host.size() - zone.size() - 1] == '.');
  });
}

base::Result<IssuedCert> LocalCA::Issue(std::string_view name) const {
  const std::string host = pins::hostOnly(name);
  if (!Covers(host))
    return base::fail(
        base::errorf("%w: %q is outside the permitted zones %v", pins::error(pins::ErrOutsideZones), host, zones_));
  auto key = new_key();
  if (!key) return base::fail(key.error());
  const TimePoint now = clock_of(deps_).now();
  auto leaf = make_leaf(*key, host, inter_cert_, inter_key_, now, random_of(deps_));
  if (!leaf) return base::fail(leaf.error());
  return IssuedCert{{der_of(**leaf), der_of(*inter_cert_)}, *key, *leaf, not_after(**leaf)};
}

base::Status LocalCA::Remove() const {
  base::Status first = base::ok();
  for (auto name : {kRootKey, kInterKey, kRootCrt, kInterCrt, kStateFile}) {
    auto st = base::remove_file(base::join_path(dir_, name));
    if (!st && first) first = st;
  }
  sync_dir(dir_);
  return first;
}

base::Result<LocalCA> OpenLocalCA(const std::string& state_dir, const std::vector<std::string>& zones,
                                  const Deps& deps) {
  std::vector<std::string> wanted = normaliseZones(zones);
  if (wanted.empty()) return base::fail(pins::error(pins::ErrNoZones));
  FilteredZones filtered = filterPublicSuffixZones(wanted);
  if (filtered.kept.empty())
    return base::fail(base::errorf("%w: %s", pins::error(pins::ErrNoZones), DroppedZonesNote(filtered.dropped, "en")));

  LocalCA ca;
  ca.dir_ = base::join_path(state_dir, kDirName);
  ca.zones_ = filtered.kept;
  ca.dropped_ = filtered.dropped;
  ca.deps_ = deps;
  if (auto st = private_dir(ca.dir_); !st) return base::fail(base::errorf("altls: ca directory: %w", st.error()));
  clear_temporaries(ca.dir_);
  clear_temporaries(superseded_dir(ca.dir_));

  OnDisk disk = read_disk(ca.dir_);
  if (disk.complete() && sameZones(disk.state->zones, ca.zones_)) {
    ca.adopt(disk.root, disk.root_key, disk.inter, disk.inter_key, disk.state->installed);
  } else {
    // The old root goes to superseded/ before its keys go, so that a crash
    // from here on can never lose a root that a trust store may hold.
    if (disk.root && may_be_trusted(disk))
      if (auto st = keep_superseded(ca.dir_, superseded_of(*disk.root), deps); !st) return base::fail(st.error());
    if (disk.complete()) ca.superseded_ = superseded_of(*disk.root);
    if (auto st = ca.regenerate(); !st) return base::fail(st.error());
  }
  ca.pending_ = read_pending(ca.dir_, ca.root_fingerprint_);
  return ca;
}

base::Result<std::optional<LocalCA>> LoadLocalCA(const std::string& state_dir, const Deps& deps) {
  const std::string dir = base::join_path(state_dir, kDirName);
  if (!base::file_exists(base::join_path(dir, kStateFile))) return std::optional<LocalCA>();
  OnDisk disk = read_disk(dir);
  if (!disk.complete()) return base::fail("altls: the certificate authority's files are unreadable or do not match");
  LocalCA ca;
  ca.dir_ = dir;
  ca.zones_ = normaliseZones(disk.state->zones);
  ca.deps_ = deps;
  ca.adopt(disk.root, disk.root_key, disk.inter, disk.inter_key, disk.state->installed);
  ca.pending_ = read_pending(dir, ca.root_fingerprint_);
  return std::optional<LocalCA>(std::move(ca));
}

std::optional<LocalCA> TrustedCA(const std::string& state_dir, const std::vector<std::string>& zones,
                                 std::string_view os, const LogFunc& log, const Deps& deps) {
  (void)os;  // every system behaves the same here
  auto existing = LoadLocalCA(state_dir, deps);
  if (!existing || !*existing) return std::nullopt;
  auto ca = OpenLocalCA(state_dir, zones, deps);
  if (!ca) {
    log("the trusted mode is set up but unusable (" + ca.error().message() + ") — using passthrough");
    return std::nullopt;
  }
  if (auto note = DroppedZonesNote(ca->DroppedZones(), "en"); !note.empty()) log(note);
  if (!ca->installed() || *ca->installed() == ca->RootFingerprint()) return std::move(*ca);
  if (ca->installed()->empty())
    log("this device's certificate is not installed yet — install it to get the padlock. zarn sites still work and "
        "are still checked against the chain, with a certificate warning each time until you do.");
  else
    log("the admin-zone list changed, so this device has a new certificate — install it again to get the padlock "
        "back. zarn sites still work and are still checked against the chain, with a certificate warning each time "
        "until you do.");
  return std::nullopt;
}

std::optional<LocalCA> OwnBrowserCA(const std::string& state_dir, const std::vector<std::string>& zones,
                                    const LogFunc& log, const Deps& deps) {
  auto ca = OpenLocalCA(state_dir, zones, deps);
  if (!ca) {
    log("the in-app browser has no certificate authority (" + ca.error().message() + ") — using plain http");
    return std::nullopt;
  }
  if (auto note = DroppedZonesNote(ca->DroppedZones(), "en"); !note.empty()) log(note);
  return std::move(*ca);
}

}  // namespace tavik::altls::ca
