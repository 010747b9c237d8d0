#pragma once
// The device's own small certificate authority for the Zarn zones: a root and
// an intermediate, both held to the zones by critical X.509 name constraints,
// that issue short-lived leaves for the local TLS front. It lives in the
// "altls-ca" folder of the state directory (config::ResolveStateDir:
// ZARN_STATE_DIR, else ".zarn" in the home folder), folder 0700, files 0600:
//
//   root.crt root.key intermediate.crt intermediate.key   PEM
//   ca.json                  zones, root fingerprint, installed fingerprint
//   superseded/<fp>.crt      replaced roots that may still sit in a trust store
//
// Crash safety. Every file is replaced atomically (base::write_file: temporary
// file, fsync, rename) and ca.json is written last, so a crash leaves either
// the old authority or an incomplete new one. An incomplete one is regenerated
// at the next opening, and the root that may have been trusted is never lost:
// before a root's keys are deleted its certificate is copied to superseded/,
// where it stays until the caller has taken it out of the trust stores and
// calls ForgetSuperseded. A leftover temporary file is ignored (and cleared).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/ca/certs.h"
#include "altls/ca/zones.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"

namespace tavik::altls::ca {

struct Superseded {
  std::string Fingerprint;
  std::string Subject;  // the old root's common name
  std::string PEM;      // the old root certificate
  friend bool operator==(const Superseded&, const Superseded&) = default;
};

// An issued leaf: the chain (leaf DER, then the intermediate's DER), the
// leaf's key and the parsed leaf.
struct IssuedCert {
  std::vector<std::string> chain;
  KeyPtr key;
  CertPtr leaf;
  TimePoint not_after;
};

// Writes one file of the authority; base::write_file with mode 0600 unless a
// test puts a failing writer in its place.
using FileWriter = std::function<base::Status(const std::string& path, std::string_view data)>;

// What the authority takes from outside: time, randomness (serial numbers) and
// the file writer. Null members mean the real ones.
struct Deps {
  base::Clock* clock = nullptr;
  base::Random* random = nullptr;
  FileWriter write;
};

inline constexpr std::string_view kDirName = "altls-ca";

class LocalCA {
 public:
  const std::string& dir() const { return dir_; }
  std::vector<std::string> Zones() const { return zones_; }
  std::vector<DroppedZone> DroppedZones() const { return dropped_; }
  std::string RootPEM() const { return cert_pem(*root_cert_); }
  std::string RootFingerprint() const { return root_fingerprint_; }

  // The root replaced during this opening; else the oldest replaced root still
  // kept on disk because it has not been taken out of the trust stores yet.
  std::optional<::tavik::altls::ca::Superseded> Superseded() const;
  // Every replaced root kept on disk, oldest first.
  const std::vector<::tavik::altls::ca::Superseded>& PendingSuperseded() const { return pending_; }
  // Deletes a kept root once it is out of the trust stores.
  base::Status ForgetSuperseded(std::string_view fingerprint);

  // Absent: unrecorded; empty: not installed; else the installed root's fingerprint.
  const std::optional<std::string>& installed() const { return installed_; }
  bool NeedsInstall() const { return installed_ && *installed_ != root_fingerprint_; }
  bool NeverInstalled() const { return installed_ && installed_->empty(); }
  base::Status MarkInstalled();
  base::Status MarkRemoved();

  // The name (as pins::hostOnly gives it) is a zone or lies under one.
  bool Covers(std::string_view name) const;
  // A leaf for a name under the zones; ErrOutsideZones for any other.
  base::Result<IssuedCert> Issue(std::string_view name) const;
  // Deletes the keys, certificates and ca.json; a missing file is no error.
  base::Status Remove() const;

 private:
  friend base::Result<LocalCA> OpenLocalCA(const std::string&, const std::vector<std::string>&, const Deps&);
  friend base::Result<std::optional<LocalCA>> LoadLocalCA(const std::string&, const Deps&);

  void adopt(CertPtr root, KeyPtr root_key, CertPtr inter, KeyPtr inter_key, std::optional<std::string> installed);
  base::Status regenerate();
  base::Status write_state() const;

  std::string dir_;
  std::vector<std::string> zones_;
  std::vector<DroppedZone> dropped_;
  CertPtr root_cert_;
  KeyPtr root_key_;
  CertPtr inter_cert_;
  KeyPtr inter_key_;
  std::string root_fingerprint_;
  std::optional<std::string> installed_;
  std::optional<::tavik::altls::ca::Superseded> superseded_;
  std::vector<::tavik::altls::ca::Superseded> pending_;
  Deps deps_;
};

// Opens the authority for the zones, creating it, or regenerating it when the
// recorded zones differ or its files are unusable.
base::Result<LocalCA> OpenLocalCA(const std::string& state_dir, const std::vector<std::string>& zones,
                                  const Deps& deps = {});
// The existing authority with its recorded zones, without creating anything;
// nullopt when there is none (no ca.json). Unusable files are an error.
base::Result<std::optional<LocalCA>> LoadLocalCA(const std::string& state_dir, const Deps& deps = {});

using LogFunc = std::function<void(const std::string& line)>;

// The authority of the trusted mode, when one exists, opens for the zones and
// is installed (or its installation is unrecorded). `os` is the system's name.
std::optional<LocalCA> TrustedCA(const std::string& state_dir, const std::vector<std::string>& zones,
                                 std::string_view os, const LogFunc& log, const Deps& deps = {});
// The authority for the proxy front's own browser, created when missing.
std::optional<LocalCA> OwnBrowserCA(const std::string& state_dir, const std::vector<std::string>& zones,
                                    const LogFunc& log, const Deps& deps = {});

}  // namespace tavik::altls::ca
