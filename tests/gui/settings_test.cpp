// The settings screen's methods against real settings files, a real state
// directory and a page context whose dialogs answer what each case chose:
// importing a configuration or a signed bundle, exporting the cached bundle,
// saving, the portal address, links, the update dismissal and the language.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "../bundle/signer.h"
#include "../firstcontact_devnet/control_plane.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/files.h"
#include "clientflow/clientflow.h"
#include "config/settings.h"
#include "firstcontact/firstcontact.h"
#include "gui/app.h"
#include "gui/nodes.h"

namespace tavik::gui {

// Readable failures: the result's members, not its bytes.
inline void PrintTo(const BundleImportResult& r, std::ostream* os) {
  *os << "{ok " << r.OK << ", error \"" << r.Error << "\", code \"" << r.Code << "\", detail \"" << r.Detail << "\"}";
}

namespace settingstest {

using fixture::DialogContext;
using fixture::Install;

constexpr const char* kConfigText = R"({
  "control_url": "http://127.0.0.1:9",
  "identity_id": "ident-imported",
  "identity_secret": "secret-imported",
  "signing_pubkey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
})";

// What the person had before any import: complete, and different from every
// file the cases import.
config::Settings original() {
  auto s = fixture::completeSettings();
  s.ControlURL = "http://127.0.0.1:9";
  s.SocksPort = 1999;
  s.Split.Enabled = true;
  s.Split.Sites = {"keep.example"};
  return s;
}

std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mode & 0777);
}

struct Scene {
  Install in;
  DialogContext dialogs;
  std::unique_ptr<App> app;

  explicit Scene(bool withSettings = true) {
    if (withSettings) in.save(original());
    app = std::make_unique<App>(AppDeps{.env = &in.env, .systemProxy = &in.proxy});
    app->ctx = &dialogs;
  }
  ~Scene() { fixture::destroy_within(std::move(app), std::chrono::seconds(30)); }

  std::string file(const std::string& name, std::string_view bytes) {
    std::string path = in.dir.file(name);
    EXPECT_TRUE(base::write_file(path, bytes));
    return path;
  }
  config::Settings stored() { return config::LoadSettings(in.env).value(); }
};

TEST(ImportSettings, ResultsCodesAndTheStoredSettings) {
  static constexpr char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe";
  const std::string binary(kPng, sizeof kPng - 1);  // NULs included
  struct Case {
    const char* name;
    std::string content;  // the file the dialog picks; "<cancel>", "<dialog error>", "<folder>", "<100MB>"
    bool ok;
    std::string error;  // empty: no error
    std::string code;
  } cases[] = {
      {"a complete configuration", kConfigText, true, "", ""},
      {"no identity_secret", R"({"control_url":"http://127.0.0.1:9","identity_id":"x","signing_pubkey":"k"})", false,
       "config file is missing \"identity_secret\"", "not_a_file"},
      {"cancelled", "<cancel>", false, "", ""},
      {"the dialog fails", "<dialog error>", false, "no portal for dialogs", ""},
      {"binary bytes", binary, false, "*", "not_a_file"},
      {"a folder", "<folder>", false, "*", "not_a_file"},
      {"100 MB", "<100MB>", false, "*", "not_a_file"},
      {"JSON but not an object", "[1,2,3]", false, "*", "not_a_file"},
      {"a key of the wrong type", R"({"control_url": 5})", false, "*", "not_a_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    if (c.content == "<cancel>") {
      scene.dialogs.choice = std::string();
    } else if (c.content == "<dialog error>") {
      scene.dialogs.choice = base::fail("no portal for dialogs");
    } else if (c.content == "<folder>") {
      ASSERT_TRUE(base::make_dirs(scene.in.dir.file("folder.json")));
      scene.dialogs.choice = scene.in.dir.file("folder.json");
    } else if (c.content == "<100MB>") {
      std::string path = scene.file("big.json", "{\"control_url\": \"");
      ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);
      scene.dialogs.choice = path;
    } else {
      scene.dialogs.choice = scene.file("config.json", c.content);
    }
    scene.app->lock()->accountDeleted = true;

    ImportResult r = scene.app->ImportSettings();
    EXPECT_EQ(r.OK, c.ok);
    if (c.error == "*")
      EXPECT_FALSE(r.Error.empty());
    else
      EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Code, c.code);
    ASSERT_EQ(scene.dialogs.shown.size(), 1u);
    EXPECT_EQ(scene.dialogs.shown[0],
              (shell::FileDialog{
                  .title = "Import zarn config", .filter_name = "zarn config (*.json)", .filter_pattern = "*.json"}));
    if (c.ok) {
      auto want = config::ParseSettings(c.content).value();
      EXPECT_EQ(r.Settings, want);
      EXPECT_EQ(scene.stored(), want);
      EXPECT_FALSE(scene.app->lock()->accountDeleted);
    } else {
      EXPECT_EQ(r.Settings, config::Settings{});
      EXPECT_EQ(scene.stored(), original());
      EXPECT_TRUE(scene.app->lock()->accountDeleted);
    }
  }
}

// Whatever bytes the person picks, the answer is a refusal with the code and
// the stored settings stay as they were.
TEST(ImportSettings, AnyBytesAreRefusedWithoutChangingTheSettings) {
  std::mt19937 rng(20261216);
  Scene scene;
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 600, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    if (round % 3 == 0) bytes = "{\"control_url\":" + bytes;  // reach past the first character
    scene.dialogs.choice = scene.file("random.json", bytes);
    ImportResult r = scene.app->ImportSettings();
    ASSERT_FALSE(r.OK) << "round " << round;
    ASSERT_EQ(r.Code, "not_a_file") << "round " << round;
    ASSERT_FALSE(r.Error.empty()) << "round " << round;
  }
  EXPECT_EQ(scene.stored(), original());
}

// A state directory with a cached bundle and the settings that pin its key.
struct BundleScene : Scene {
  bundle::testing::TestSigner signer{"settings-test-signing-key"};
  bundle::testing::TestSigner stranger{"someone-else-signs-this"};

  BundleScene() {
    auto s = original();
    s.SigningPubKey = signer.public_b64();
    in.save(s);
    EXPECT_TRUE(base::make_dirs(in.stateDir()));
  }
  bundle::Bundle fresh(const std::string& identity, int nodes) {
    bundle::Bundle b;
    auto now = base::unix_seconds(base::real_clock().now());
    b.V = 42;
    b.Iat = now - 60;
    b.Exp = now + 3600;
    b.IdentityID = identity;
    for (int i = 0; i < nodes; ++i) {
      bundle::NodeEntry n;
      n.ID = "n" + std::to_string(i);
      n.Transport = "trojan";
      n.Addr = "127.0.0.1";
      n.Port = 443;
      b.Nodes.push_back(n);
    }
    return b;
  }
  std::string text(bundle::Bundle b, const bundle::testing::TestSigner& by) {
    by.sign(b);
    return bundle::EncodeBundle(b).value();
  }
  std::string oob() const { return base::join_path(in.stateDir(), firstcontact::kOobFile); }
};

TEST(ImportBundle, TheTenStepsCodesAndWhatIsWritten) {
  struct Case {
    const char* name;
    std::function<void(BundleScene&)> prepare;  // sets the dialog's answer
    BundleImportResult want;
  };
  const auto pick = [](BundleScene& s, const std::string& bytes) { s.dialogs.choice = s.file("in.json", bytes); };
  const Case cases[] = {
      {"a bundle for this account",
       [&](BundleScene& s) { pick(s, s.text(s.fresh("ident-1", 3), s.signer) + "\n"); },
       {.OK = true, .Detail = "imported OOB bundle v42 (3 node(s))"}},
      {"another account's bundle",
       [&](BundleScene& s) { pick(s, s.text(s.fresh("ident-2", 1), s.signer)); },
       {.Error = "bundle rejected (wrong_account)", .Code = "wrong_account"}},
      {"signed by another key",
       [&](BundleScene& s) { pick(s, s.text(s.fresh("ident-1", 1), s.stranger)); },
       {.Error = "bundle rejected (bad_signature)", .Code = "bad_signature"}},
      {"issued four days ago",
       [&](BundleScene& s) {
         auto b = s.fresh("ident-1", 1);
         b.Iat -= 4 * 86400;
         pick(s, s.text(b, s.signer));
       },
       {.Error = "bundle rejected (too_old)", .Code = "too_old"}},
      {"the pinned key is not a key",
       [&](BundleScene& s) {
         auto st = original();
         st.SigningPubKey = "not base64!";
         s.in.save(st);
         pick(s, s.text(s.fresh("ident-1", 1), s.signer));
       },
       {.Error = "pinned signing key is invalid", .Code = "bad_key"}},
      {"the governance key is not a key",
       [&](BundleScene& s) {
         s.in.env.set("ZARN_GOVERNANCE_PUBKEY", "c2hvcnQ=");
         pick(s, s.text(s.fresh("ident-1", 1), s.signer));
       },
       {.Error = "governance key is invalid", .Code = "bad_key"}},
      {"no settings",
       [&](BundleScene& s) {
         ASSERT_TRUE(base::remove_file(config::SettingsPath(s.in.env).value()));
         pick(s, s.text(s.fresh("ident-1", 1), s.signer));
       },
       {.Error = "configure settings first: control URL is required", .Code = "no_config"}},
      {"cancelled", [](BundleScene& s) { s.dialogs.choice = std::string(); }, {}},
      {"the dialog fails",
       [](BundleScene& s) { s.dialogs.choice = base::fail("no portal for dialogs"); },
       {.Error = "no portal for dialogs", .Code = "not_a_file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleScene scene;
    c.prepare(scene);
    const auto chosen = scene.dialogs.choice;
    BundleImportResult r = scene.app->ImportBundle();
    EXPECT_EQ(r, c.want);
    ASSERT_EQ(scene.dialogs.shown.size(), 1u);
    EXPECT_EQ(scene.dialogs.shown[0], (shell::FileDialog{.title = "Import signed bundle (OOB)",
                                                         .filter_name = "zarn bundle (*.json)",
                                                         .filter_pattern = "*.json"}));
    if (c.want.OK) {
      EXPECT_EQ(base::read_file(scene.oob()).value(), base::read_file(*chosen).value());  // byte for byte
      EXPECT_EQ(modeOf(scene.oob()), std::to_string(0600));
    } else {
      EXPECT_FALSE(base::file_exists(scene.oob()));
    }
  }
}

TEST(ImportBundle, FilesThatAreNotBundles) {
  const std::string cases[] = {"", "not json", std::string("\0\x01\x02\xff", 4), "[]", R"({"v":"seven"})", "<100MB>"};
  for (const auto& content : cases) {
    SCOPED_TRACE(content.substr(0, 16));
    BundleScene scene;
    if (content == "<100MB>") {
      std::string path = scene.file("big.json", "{");
      ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);
      scene.dialogs.choice = path;
    } else {
      scene.dialogs.choice = scene.file("in.json", content);
    }
    BundleImportResult r = scene.app->ImportBundle();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Code, "not_a_file");
    EXPECT_FALSE(r.Error.empty());
    EXPECT_FALSE(base::file_exists(scene.oob()));
  }
}

TEST(ExportBundle, BeforeACacheWithOneAndCancelled) {
  BundleScene scene;
  scene.dialogs.choice = scene.in.dir.file("out.json");
  // Nothing cached yet: the text says so and no dialog is shown.
  EXPECT_EQ(scene.app->ExportBundle(), "no bundle cached yet — connect at least once (run `up`), then export");
  EXPECT_TRUE(scene.dialogs.shown.empty());

  auto b = scene.fresh("ident-1", 2);
  scene.signer.sign(b);
  ASSERT_TRUE(firstcontact::SaveCache(scene.in.stateDir(), b));
  const std::string want = clientflow::ExportBundle(config::Build(scene.stored(), scene.in.env).value()).value();

  EXPECT_EQ(scene.app->ExportBundle(), "");
  ASSERT_EQ(scene.dialogs.shown.size(), 1u);
  EXPECT_EQ(scene.dialogs.shown[0], (shell::FileDialog{.title = "Export zarn bundle",
                                                       .filter_name = "zarn bundle (*.json)",
                                                       .filter_pattern = "*.json",
                                                       .default_name = "bundle.json"}));
  EXPECT_EQ(base::read_file(scene.in.dir.file("out.json")).value(), want);
  EXPECT_EQ(modeOf(scene.in.dir.file("out.json")), std::to_string(0600));

  scene.dialogs.choice = std::string();
  EXPECT_EQ(scene.app->ExportBundle(), "");
  scene.dialogs.choice = base::fail("no portal for dialogs");
  EXPECT_EQ(scene.app->ExportBundle(), "no portal for dialogs");
  scene.dialogs.choice = scene.in.dir.file("no-such-folder/out.json");
  EXPECT_NE(scene.app->ExportBundle(), "");
}

TEST(Settings, SaveAndGetThroughTheFileAndASaveThatFails) {
  Scene scene(false);
  EXPECT_EQ(scene.app->GetSettings(), config::Settings{});
  auto s = original();
  s.KillSwitch = false;
  EXPECT_EQ(scene.app->SaveSettings(s), "");
  EXPECT_EQ(scene.app->GetSettings(), s);
  EXPECT_EQ(scene.stored(), s);

  // A configuration folder that cannot be made: the error's text, the file unchanged.
  Install broken;
  ASSERT_TRUE(base::write_file(broken.dir.file("cfg"), "a file where the folder belongs"));
  App app(AppDeps{.env = &broken.env, .systemProxy = &broken.proxy});
  EXPECT_NE(app.SaveSettings(s), "");
  EXPECT_EQ(app.GetSettings(), config::Settings{});
}

TEST(Settings, SavingReanchorsTheNoticeToTheSavedKey) {
  Scene scene;
  bundle::testing::TestSigner oldKey{"old-signing-key"}, newKey{"new-signing-key"};
  ASSERT_TRUE(base::make_dirs(scene.in.stateDir()));
  const std::string notice = oldKey.sign_notice(R"({"v":1,"portal_url":"https://old.example"})");
  const std::string path = base::join_path(scene.in.stateDir(), firstcontact::kNoticeFile);
  for (const auto* key : {&oldKey, &newKey}) {
    ASSERT_TRUE(base::write_file(path, notice));
    auto s = original();
    s.SigningPubKey = key->public_b64();
    ASSERT_EQ(scene.app->SaveSettings(s), "");
    EXPECT_EQ(base::file_exists(path), key == &oldKey);
  }
}

TEST(Settings, PortalLinksUpdateDismissalAndLanguage) {
  Scene scene;
  EXPECT_TRUE(scene.app->PortalURL().starts_with("https://"));
  auto s = original();
  s.PortalURL = "  https://portal.example/  ";
  scene.in.save(s);
  EXPECT_EQ(scene.app->PortalURL(), "https://portal.example/");

  scene.app->OpenURL("   ");
  scene.app->OpenURL("  https://portal.example/#/delete-account \n");
  EXPECT_EQ(scene.dialogs.opened, std::vector<std::string>{"https://portal.example/#/delete-account"});

  scene.app->DismissUpdate("1.2.3");
  EXPECT_EQ(base::read_file(base::join_path(scene.in.stateDir(), firstcontact::kUpdateDismissedFile)).value(), "1.2.3");

  EXPECT_EQ(scene.app->lang(), "en");
  DirectView v = scene.app->SetLang("de_AT.UTF-8");
  EXPECT_EQ(scene.app->lang(), "de");
  EXPECT_FALSE(v.Connected);
  scene.app->SetLang("pt_BR");
  EXPECT_EQ(scene.app->lang(), "en");
}

TEST(Lang, CodesFromLocaleTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"en_US.UTF-8", "en"}, {"Ru_RU", "ru"}, {"pt_BR", "en"},      {"", "en"},  {"de@euro", "de"},
      {"  PL  ", "pl"},      {"cs-CZ", "cs"}, {"es.utf8", "es"},    {"C", "en"}, {"ru_RU.KOI8-R@x", "ru"},
      {"deu", "en"},         {"_de", "en"},   {"de_DE@euro", "de"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientflow::Lang(c.in), c.want) << c.in;

  struct EnvCase {
    fixture::Vars vars;
    const char* want;
  } envs[] = {
      {{}, "en"},
      {{{"LANG", "ru_RU.UTF-8"}}, "ru"},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "pl_PL"}}, "pl"},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "pl_PL"}, {"LC_ALL", "cs_CZ"}}, "cs"},
      {{{"LC_ALL", ""}, {"LANG", "es_ES"}}, "es"},
      {{{"LANG", "fr_FR"}}, "en"},
  };
  for (const auto& e : envs) {
    base::MapEnv env(e.vars);
    EXPECT_EQ(clientflow::SystemLang(env), e.want);
  }
}

TEST(Bindings, TheSettingsMethodsAreBoundWithTheirRecords) {
  Scene scene;
  shell::Bindings b;
  bindApp(*scene.app, b);
  for (const char* name :
       {"GetSettings", "SaveSettings", "ImportSettings", "DeleteConfig", "ExportBundle", "ImportBundle",
        "ReclaimDevice", "PortalURL", "OpenURL", "DismissUpdate", "SetLang", "GetSplit", "SetSplit", "RunningApps"})
    EXPECT_TRUE(b.has(name)) << name;

  auto none = shell::Json::array();
  auto got = b.call("GetSettings", none).value();
  EXPECT_EQ(got["socks_port"], 1999);
  got["socks_port"] = 2000;
  EXPECT_EQ(b.call("SaveSettings", shell::Json::array({got})).value(), "");
  EXPECT_EQ(scene.stored().SocksPort, 2000);
  EXPECT_FALSE(b.call("SaveSettings", shell::Json::array({shell::Json{{"socks_port", "many"}}})));
  EXPECT_EQ(scene.stored().SocksPort, 2000);

  EXPECT_EQ(b.call("ImportSettings", none).value().dump(),
            R"({"ok":false,"settings":)" + config::SettingsToJSON({}).dump() + "}");
  EXPECT_EQ(b.call("ImportBundle", none).value().dump(), R"({"ok":false})");
  EXPECT_EQ(b.call("SetLang", shell::Json::array({"ru"})).value().dump(), R"({"running":false,"connected":false})");

  auto split = b.call("GetSplit", none).value();
  EXPECT_EQ(split.dump(),
            R"({"enabled":true,"apps_include":false,"apps":[],"sites_include":false,"sites":["keep.example"]})");
  split["sites"] = {"a.example", "10.0.0.0/8"};
  auto state = b.call("SetSplit", shell::Json::array({split})).value();
  EXPECT_EQ(state["detail"], "split tunneling will apply on connect");
  EXPECT_EQ(scene.stored().Split.Sites, (std::vector<std::string>{"a.example", "10.0.0.0/8"}));
  EXPECT_FALSE(b.call("SetSplit", shell::Json::array({shell::Json{{"apps", 3}}})));
}

// A device pushed out by the account's device limit takes the account back:
// the request says so to the control plane, the displacement is forgotten and
// the connection comes up.
TEST(ReclaimDevice, TakesTheAccountBackAndConnects) {
  constexpr const char* seed = "reclaim test signing seed";
  Install in;
  bundle::testing::TestSigner signer{seed};
  ASSERT_TRUE(base::write_file(in.dir.file("signing.key"), ::tavik::testing::KeyFile(seed, signer.public_b64())));
  nlohmann::json config = {
      {"signing_key", "signing.key"},
      {"first_version", 1},
      {"nodes", nlohmann::json::array({{{"id", "n1"},
                                        {"transport", "trojan"},
                                        {"addr", "127.0.0.1"},
                                        {"port", 4431},
                                        {"password", "pw"},
                                        {"sni", "localhost"},
                                        {"country", "de"}}})},
      {"identities", nlohmann::json::array({{{"id", "ident-1"}, {"secret", "s3cret"}, {"device_limit", 2}}})}};
  ::tavik::testing::ControlPlane cp(in.dir, config);
  auto s = fixture::completeSettings();
  s.ControlURL = cp.url();
  s.IdentitySecret = "s3cret";
  s.SigningPubKey = signer.public_b64();
  s.ConnectMode = "socks";
  in.save(s);

  std::vector<std::shared_ptr<fixture::ScriptedDriver>> drivers;
  std::mutex mu;
  App app(AppDeps{.env = &in.env,
                  .systemProxy = &in.proxy,
                  .buildDriver = [&](const DriverRequest&) -> base::Result<std::shared_ptr<embed::Driver>> {
                    std::lock_guard lock(mu);
                    drivers.push_back(std::make_shared<fixture::ScriptedDriver>());
                    return std::shared_ptr<embed::Driver>(drivers.back());
                  },
                  .helperInstalled = [] { return false; }});

  cp.admin("answer", {{"status", 403}, {"error", "device_displaced"}, {"count", 1}});
  refreshList(app);
  State before = app.Status();
  ASSERT_TRUE(before.Displaced.Active);
  EXPECT_EQ(before.Displaced.Limit, 2);
  EXPECT_FALSE(before.Connected);

  State after = app.ReclaimDevice();
  EXPECT_FALSE(after.Displaced.Active);
  EXPECT_TRUE(after.Connected) << after.Detail;
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0]->starts, 1);
  auto requests = cp.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].value("install_reclaim", false), true) << requests.dump();
  EXPECT_EQ(requests[0].value("install_reclaim", false), false);
  app.Disconnect();
}

}  // namespace settingstest
}  // namespace tavik::gui
