// The stored configuration as the pages manage it: reading and saving the
// settings, importing an operator configuration or a signed bundle carried in
// by hand, exporting the cached bundle, deleting the configuration, taking the
// account back to this device, the portal address, links, the update advice
// and the interface language.

#include <algorithm>

#include "base/files.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "clientflow/clientflow.h"
#include "config/settings.h"
#include "firstcontact/firstcontact.h"
#include "gui/app.h"
#include "gui/nodes.h"

namespace tavik::gui {
namespace {

// The service's account portal, when neither a notice nor the settings name one.
constexpr const char* kDefaultPortalURL = "https://portal.zarn.network";

// A signed bundle holds a node list of a few kilobytes; anything this large is
// not one and is not read whole.
constexpr std::size_t kMaxBundleFile = 8 << 20;

const shell::FileDialog kImportConfigDialog{
    .title = "Import zarn config", .filter_name = "zarn config (*.json)", .filter_pattern = "*.json"};
const shell::FileDialog kExportBundleDialog{.title = "Export zarn bundle",
                                            .filter_name = "zarn bundle (*.json)",
                                            .filter_pattern = "*.json",
                                            .default_name = "bundle.json"};
const shell::FileDialog kImportBundleDialog{
    .title = "Import signed bundle (OOB)", .filter_name = "zarn bundle (*.json)", .filter_pattern = "*.json"};

base::Result<config::Client> load_client(const base::Env& env) {
  auto settings = config::LoadSettings(env);
  if (!settings) return std::unexpected(settings.error());
  return config::Build(*settings, env);
}

BundleImportResult refused(std::string code, std::string error) {
  return BundleImportResult{.Error = std::move(error), .Code = std::move(code)};
}

}  // namespace

config::Settings App::GetSettings() const { return config::LoadSettings(env).value_or(config::Settings{}); }

std::string App::SaveSettings(const config::Settings& settings) {
  if (auto saved = config::SaveSettings(settings, env); !saved) return saved.error().message();
  reanchorNotice(settings);
  inBackground([this] { refreshList(*this); });
  return "";
}

void App::reanchorNotice(const config::Settings& settings) {
  (void)firstcontact::ForgetNoticeUnlessSignedBy(config::ResolveStateDir(env), settings.SigningPubKey);
}

ImportResult App::ImportSettings() {
  shell::Context* shell = context();
  if (!shell) return {};
  auto path = shell->open_file_dialog(kImportConfigDialog);
  if (!path) return ImportResult{.Error = path.error().message()};
  if (path->empty()) return {};
  auto settings = config::LoadSettingsFromFile(*path);
  if (!settings) return ImportResult{.Error = settings.error().message(), .Code = "not_a_file"};
  if (auto saved = config::SaveSettings(*settings, env); !saved)
    return ImportResult{.Error = saved.error().message(), .Code = "not_a_file"};
  reanchorNotice(*settings);
  inBackground([this] { refreshList(*this); });
  lock()->accountDeleted = false;
  return ImportResult{.OK = true, .Settings = std::move(*settings)};
}

std::string App::ExportBundle() {
  auto cfg = load_client(env);
  if (!cfg) return cfg.error().message();
  auto text = clientflow::ExportBundle(*cfg);
  if (!text) return text.error().message();
  shell::Context* shell = context();
  if (!shell) return "";
  auto path = shell->save_file_dialog(kExportBundleDialog);
  if (!path) return path.error().message();
  if (path->empty()) return "";
  if (auto written = base::write_file(*path, *text, 0600); !written) return written.error().message();
  return "";
}

BundleImportResult App::ImportBundle() {
  shell::Context* shell = context();
  if (!shell) return {};
  auto path = shell->open_file_dialog(kImportBundleDialog);
  if (!path) return refused("not_a_file", path.error().message());
  if (path->empty()) return {};

  auto cfg = load_client(env);
  if (!cfg) return refused("no_config", "configure settings first: " + cfg.error().message());

  auto bytes = base::read_file_limited(*path, kMaxBundleFile);
  if (!bytes) return refused("not_a_file", bytes.error().message());
  auto b = bundle::DecodeBundle(*bytes);
  if (!b) return refused("not_a_file", "not a bundle file: " + b.error().message());

  auto pinned = bundle::PublicKeyFromBase64(cfg->SigningPubKeyB64);
  if (!pinned) return refused("bad_key", "pinned signing key is invalid");
  std::optional<bundle::PublicKey> governance;
  if (!cfg->GovernancePubKeyB64.empty()) {
    governance = bundle::PublicKeyFromBase64(cfg->GovernancePubKeyB64);
    if (!governance) return refused("bad_key", "governance key is invalid");
  }

  const std::int64_t floor =
      std::max(cfg->GovernanceFloorEpoch, firstcontact::LoadLastSeenEpoch(cfg->StateDir).value_or(-1));
  auto key = bundle::ResolveSigningKey(*pinned, governance, floor, *b);
  if (!key) return refused("bad_signature", "bundle rejected: " + key.error().message());
  const std::string_view verdict =
      bundle::ClassifyImport(key->key, cfg->IdentityID, base::unix_seconds(clock.now()), *b);
  if (verdict != "ok") return refused(std::string(verdict), base::sprintf("bundle rejected (%s)", verdict));

  if (auto made = base::make_dirs(cfg->StateDir, 0755); !made) return refused("not_a_file", made.error().message());
  if (auto written = base::write_file(base::join_path(cfg->StateDir, firstcontact::kOobFile), *bytes, 0600); !written)
    return refused("not_a_file", written.error().message());

  inBackground([this] { refreshList(*this); });
  return BundleImportResult{.OK = true,
                            .Detail = base::sprintf("imported OOB bundle v%d (%d node(s))", b->V, b->Nodes.size())};
}

State App::ReclaimDevice() {
  auto cfg = load_client(env);
  if (!cfg) return snapshot();
  auto loaded = clientflow::ReclaimDevice(front_fetch(), *cfg, clientflow::Flow{.Env = &env, .Clock = &clock});
  noteLoad(loaded ? nullptr : &loaded.error());
  if (!loaded) return snapshot();
  return apply();
}

std::string App::PortalURL() const {
  auto settings = config::LoadSettings(env).value_or(config::Settings{});
  const std::string portal = base::trim_space(settings.PortalURL);
  auto cfg = config::Build(settings, env);
  const firstcontact::NoticeKeys keys = cfg ? firstcontact::KeysOf(*cfg) : firstcontact::NoticeKeys{};
  const std::string dir = cfg ? cfg->StateDir : std::string();
  return firstcontact::PortalURL(dir, portal, kDefaultPortalURL, keys);
}

void App::OpenURL(const std::string& url) {
  const std::string trimmed = base::trim_space(url);
  shell::Context* shell = context();
  if (!trimmed.empty() && shell) shell->open_url(trimmed);
}

void App::DismissUpdate(const std::string& version) {
  auto cfg = load_client(env);
  if (cfg) (void)firstcontact::DismissUpdate(cfg->StateDir, version);
}

DirectView App::SetLang(const std::string& language) {
  bool connected = false;
  {
    auto f = lock();
    f->uiLang = clientflow::Lang(language);
    connected = f->driver != nullptr;
  }
  return DirectView{.Running = false, .Connected = connected};  // no direct-mode service in this build
}

std::string App::lang() const {
  std::string code = lock()->uiLang;
  return code.empty() ? "en" : code;
}

State App::DeleteConfig() {
  // The notice lives in the state directory the settings name: find it before they go.
  const std::string notices = stateDir();
  disconnect(true);
  auto path = config::SettingsPath(env);
  base::Status removed = path ? base::remove_file(*path) : base::Status(std::unexpected(path.error()));
  if (!removed) {
    setStatus("delete: " + removed.error().message(), true);
    return snapshot();
  }
  firstcontact::ForgetNotice(notices);
  {
    auto f = lock();
    f->nodes.clear();
    f->nodeTiers.clear();
    f->selectedID.clear();
    f->pinnedID.clear();
    f->currentID.clear();
    f->tier.clear();
    f->paidUntil = 0;
    f->splitAllowed = false;
    f->detail = "config deleted";
    f->problem = false;
  }
  return snapshot();
}

}  // namespace tavik::gui
