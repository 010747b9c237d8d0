#include "gui/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/env.h"
#include "base/files.h"
#include "shell/web.h"
#include "shell/window.h"

namespace tavik {
namespace {

TEST(Assets, EveryPageFileIsEmbeddedByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dist = fs::path(TAVIK_SOURCE_DIR) / "src/gui/frontend/dist";
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), dist).generic_string();
    on_disk.insert(name);
    auto it = gui::assets().find(name);
    ASSERT_NE(it, gui::assets().end()) << name;
    auto content = base::read_file(entry.path().string());
    ASSERT_TRUE(content.has_value()) << name;
    EXPECT_EQ(it->second, *content) << name;
  }
  EXPECT_EQ(gui::assets().size(), on_disk.size());
  for (const char* page : {"index.html", "app.js", "i18n.js", "style.css"}) EXPECT_TRUE(on_disk.contains(page)) << page;
  // The page loads the bridge from the path both transports serve it at.
  EXPECT_NE(gui::assets().at("index.html").find("src=\"/" + std::string(shell::kBridgePath) + "\""), std::string::npos);
}

TEST(WebDataDir, FollowsXdgDataHomeElseHome) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    base::MapEnv env;
    std::string want;
  } cases[] = {
      {"XDG_DATA_HOME", base::MapEnv(Vars{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/p"}}), "/x/data/tavik"},
      {"empty XDG_DATA_HOME", base::MapEnv(Vars{{"XDG_DATA_HOME", ""}, {"HOME", "/home/p"}}),
       "/home/p/.local/share/tavik"},
      {"HOME only", base::MapEnv(Vars{{"HOME", "/home/p"}}), "/home/p/.local/share/tavik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::web_data_dir(c.env), c.want);
  }
}

}  // namespace
}  // namespace tavik
