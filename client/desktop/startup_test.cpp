/*
 * Runs the start-up checks on the assets really embedded in the test binary, and on copies with
 * one or more files changed or removed. Tree holds such a copy and serves it through the same
 * lookup type that the checks take. The path and directory tests use literal paths, a scratch
 * directory and a made-up environment, so the user's own configuration folder is left alone.
 */
#include "client/desktop/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/assets/embedded_assets.h"

namespace kestrove::desktop {
namespace {

// The embedded tree with some files replaced (an empty optional removes the file).
class Tree {
 public:
  Tree() {
    for (auto name : assets::embeddedAssetNames()) files_[std::string(name)] = *assets::embeddedAsset(name);
  }
  void set(const std::string& name, std::optional<std::string> content) {
    if (content) {
      files_[name] = *content;
    } else {
      files_.erase(name);
    }
  }
  std::string get(const std::string& name) const { return files_.at(name); }
  // The lookup refers to this Tree and returns views into its strings, so the Tree must outlive
  // it, and a view is good only until its file is replaced or removed.
  AssetLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string_view> {
      auto it = files_.find(std::string(name));
      if (it == files_.end()) return std::nullopt;
      return std::string_view(it->second);
    };
  }

 private:
  std::map<std::string, std::string> files_;
};

// Changes the first occurrence only. A missing `from` fails the test, because the unchanged text
// would otherwise make a case look tested when nothing had been altered.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Startup, EmbeddedConfigurationIsValid) {
  Tree tree;
  auto config = checkEmbeddedConfiguration(tree.lookup());
  ASSERT_TRUE(config.ok()) << config.error().describe();
  EXPECT_EQ(config->build.appId, "net.kestrove.network.test");
  EXPECT_EQ(config->version, "0.2.1");
  EXPECT_FALSE(config->icon.empty());
  EXPECT_FALSE(config->baseline.sections.empty());
  // The test deployment's manifest names this build's helper and stand-in core.
  EXPECT_EQ(config->manifest.buildId.size(), 64u);
  EXPECT_TRUE(componentDigest(config->manifest, kComponentCore).has_value());
  EXPECT_TRUE(componentDigest(config->manifest, kComponentHelper).has_value());
}

// The content is a function rather than a string because it is worked out from the tree that the
// loop builds for that case; an empty optional removes the asset.
struct BrokenCase {
  const char* name;
  const char* asset;
  std::optional<std::string> (*content)(const Tree&);
};

// Each case spoils a single asset and leaves the rest valid, so the failure can only come from
// that one. Extra members go in right after the first opening brace and the oversized file only
// gains trailing spaces, so these stay well-formed JSON and are refused for the member or the
// size, not for their syntax.
TEST(Startup, MissingOrCorruptConfigurationEndsStartUp) {
  const BrokenCase cases[] = {
      {"build configuration missing", "build-config.json", [](const Tree&) { return std::optional<std::string>(); }},
      {"panel contract missing", "adapter-contract.json", [](const Tree&) { return std::optional<std::string>(); }},
      {"native manifest missing", "native-manifest.json", [](const Tree&) { return std::optional<std::string>(); }},
      {"baseline rules missing", "rules/baseline.json", [](const Tree&) { return std::optional<std::string>(); }},
      {"build configuration cut short", "build-config.json",
       [](const Tree& t) { return std::optional<std::string>(t.get("build-config.json").substr(0, 100)); }},
      {"undeclared member", "build-config.json",
       [](const Tree& t) { return std::optional<std::string>(replaced(t.get("build-config.json"), "{", R"({"extra":1,)")); }},
      {"repeated member", "adapter-contract.json",
       [](const Tree& t) {
         // The file's own schemaVersion follows the inserted one, which makes it the repeat.
         return std::optional<std::string>(replaced(t.get("adapter-contract.json"), "{", R"({"schemaVersion":1,)"));
       }},
      {"native manifest with an undeclared member", "native-manifest.json",
       [](const Tree& t) { return std::optional<std::string>(replaced(t.get("native-manifest.json"), "{", R"({"signature":"",)")); }},
      {"native manifest component without its digest", "native-manifest.json",
       [](const Tree& t) { return std::optional<std::string>(replaced(t.get("native-manifest.json"), R"("sha256")", R"("digest")")); }},
      {"rules of another schema", "rules/baseline.json",
       [](const Tree& t) { return std::optional<std::string>(replaced(t.get("rules/baseline.json"), R"("schemaVersion":2)", R"("schemaVersion":3)")); }},
      {"rules with an unknown target", "rules/baseline.json",
       [](const Tree& t) { return std::optional<std::string>(replaced(t.get("rules/baseline.json"), R"("target":"ai")", R"("target":"tunnel")")); }},
      {"over the size limit", "build-config.json",
       [](const Tree& t) { return std::optional<std::string>(t.get("build-config.json") + std::string(kAssetLimit, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    tree.set(c.asset, c.content(tree));
    auto config = checkEmbeddedConfiguration(tree.lookup());
    ASSERT_FALSE(config.ok());
    // The outer message is the same for every cause; the trace above tells which case failed.
    EXPECT_EQ(config.error().message(), "invalid embedded configuration");
  }
}

TEST(Startup, ProductionBuildWithoutItsConfigurationIsRefused) {
  Tree tree;
  // The repository's test deployment relabelled as a production build: well-formed, but none of
  // a production deployment's values (its own keys, endpoints, health targets) are there.
  std::string build = replaced(tree.get("build-config.json"), R"("environment": "test")",
                               R"("environment": "production")");
  // Works on the text already changed to "production", so both replacements end up in the one
  // file.
  tree.set("build-config.json", replaced(build, R"("channel": "test")", R"("channel": "stable")"));
  auto config = checkEmbeddedConfiguration(tree.lookup());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "invalid embedded configuration");
  // The fixed message hides the reason, so the code of the wrapped cause is checked as well. It
  // shows that the build was refused for its missing values and not for a decoding error.
  EXPECT_EQ(failureCode(config), ErrorCode::CONFIGURATION_REQUIRED) << config.error().describe();
}

// These two are the only assets whose absence is no failure; they are left as empty strings.
TEST(Startup, VersionAndIconMayBeMissing) {
  Tree tree;
  tree.set("version.txt", std::nullopt);
  tree.set("icon.png", std::nullopt);
  auto config = checkEmbeddedConfiguration(tree.lookup());
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config->version.empty());
  EXPECT_TRUE(config->icon.empty());
}

TEST(Startup, ResourcePaths) {
  auto paths = resourcePaths("/opt/kestrove-network/kestrove-network");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(paths->root, "/opt/kestrove-network");
  EXPECT_EQ(paths->resources, "/opt/kestrove-network/resources");
  // A bare program name has no directory to derive, so it is refused rather than taken relative to
  // the working directory.
  EXPECT_EQ(failureCode(resourcePaths("kestrove-network")), ErrorCode::INVALID_INPUT);
  auto running = executablePath();
  ASSERT_TRUE(running.ok());
  // Where the test binary lies differs between machines, so only the absolute form is checked.
  EXPECT_EQ(running->front(), '/');
}

TEST(Startup, DataDirectoryIsOwnerOnly) {
  ScratchDir dir;
  auto env = [&](const char* name) -> std::optional<std::string> {
    // The trailing slash is deliberate: the expected result has a single slash before the
    // application id. The "config" folder is a parent that has to be made along the way.
    if (std::string(name) == "XDG_CONFIG_HOME") return dir.path() + "/config/";
    return std::nullopt;
  };
  auto made = dataDirectory("net.kestrove.network.test", env);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, dir.path() + "/config/net.kestrove.network.test");
  struct stat st{};
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without XDG_CONFIG_HOME: $HOME/.config; a relative value counts as unset.
  auto home = dataDirectory("net.kestrove.network.test", [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_CONFIG_HOME") return std::string("relative");
    if (std::string(name) == "HOME") return dir.path();
    return std::nullopt;
  });
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*home, dir.path() + "/.config/net.kestrove.network.test");
  // Uses the environment that worked above, so the id alone is the reason for the refusal.
  EXPECT_EQ(failureCode(dataDirectory("../escape", env)), ErrorCode::INVALID_INPUT);
}

struct ArgsCase {
  std::vector<const char*> args;
  bool hidden;
};

// The match is on the whole argument and its exact case, at any position after the program name.
// "--hidden=1" and " --hidden" would slip through a prefix or substring search.
TEST(Startup, OnlyTheExactHiddenArgumentHides) {
  const ArgsCase cases[] = {
      {{"kestrove-network"}, false},
      {{"kestrove-network", "--hidden"}, true},
      {{"kestrove-network", "--autostart", "--hidden"}, true},
      {{"kestrove-network", "--autostart"}, false},
      {{"kestrove-network", "--Hidden"}, false},
      {{"kestrove-network", "--hidden=1"}, false},
      {{"kestrove-network", " --hidden"}, false},
      {{"--hidden"}, false},  // the program name itself is no argument
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The vector has no null pointer after its last argument, as a real argv would, so
    // startsHidden must go by argc alone.
    EXPECT_EQ(startsHidden(static_cast<int>(c.args.size()), c.args.data()), c.hidden);
  }
}

}  // namespace
}  // namespace kestrove::desktop
