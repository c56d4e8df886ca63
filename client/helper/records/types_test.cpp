#include "client/helper/records/types.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/records/json.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

// The starting point for the tests that alter a build. If the embedded record does not parse, this
// records a failure and returns an empty build instead of taking the value of a failed result.
Build validBuild() {
  Result<Build> b = parseBuild(embeddedBuildText());
  EXPECT_TRUE(b.ok());
  return b.ok() ? std::move(b).value() : Build{};
}

// The name and version are pinned to the embedded record, so a change of either there needs the
// same change here. The last check matters to `checkCore`, which refuses every installation when
// the build has no digest for this target.
TEST(BuildRecord, TheEmbeddedRecordIsValid) {
  const Build b = validBuild();
  EXPECT_EQ(b.productId, "kestrove-network");
  EXPECT_EQ(b.version, "0.2.1");
  EXPECT_EQ(b.buildId.size(), 64u);
  EXPECT_EQ(b.appExecutableName, "kestrove-network");
  EXPECT_EQ(b.coreHashes.count(std::string(kTargetKey)), 1u);
}

TEST(BuildRecord, ThisTargetsExecutableNameReplacesTheDefault) {
  // The default and the map entry get different names, so the parsed result shows which of the two
  // was taken.
  Build b = validBuild();
  b.appExecutableName = "other";
  b.appExecutableNames[std::string(kTargetKey)] = "kestrove-network-x";
  Result<Build> parsed = parseBuild(*jsonBytes(b));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->appExecutableName, "kestrove-network-x");

  // An entry that is present but empty counts as no entry, so the default must survive.
  b.appExecutableNames[std::string(kTargetKey)] = "";
  parsed = parseBuild(*jsonBytes(b));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->appExecutableName, "other");
}

TEST(BuildRecord, IdentityRules) {
  // The defaults form a valid identity and each case overrides at most one of them, so a refusal
  // can be traced to that field.
  struct Case {
    const char* name;
    std::string productId = "kestrove-network";
    std::string helperLabel = "net.kestrove.helper";
    std::string displayName = "Kestrove Network";
    bool valid;
  };
  // The lengths sit on both sides of each bound: "a" plus 39 letters is 40 and passes, plus 40 is
  // 41 and fails; "a." plus 126 letters is 128 and passes. The NUL case gives its length of 2
  // explicitly, since the literal alone would end at the NUL and leave the valid name "K".
  const Case cases[] = {
      {.name = "the deployment's own", .valid = true},
      {.name = "shortest product id", .productId = "ab1", .valid = true},
      {.name = "product id of 40", .productId = "a" + std::string(39, 'b'), .valid = true},
      {.name = "product id of 41", .productId = "a" + std::string(40, 'b'), .valid = false},
      {.name = "product id of 2", .productId = "ab", .valid = false},
      {.name = "product id ending in a hyphen", .productId = "kestrove-", .valid = false},
      {.name = "product id with a capital", .productId = "Kestrove", .valid = false},
      {.name = "product id starting with a digit", .productId = "1kestrove", .valid = false},
      {.name = "product id with a dot", .productId = "kes.trove", .valid = false},
      {.name = "label without a dot", .helperLabel = "helper", .valid = false},
      {.name = "label with an empty part", .helperLabel = "net..helper", .valid = false},
      {.name = "label ending in a dot", .helperLabel = "net.helper.", .valid = false},
      {.name = "label with a capital", .helperLabel = "net.Helper", .valid = false},
      {.name = "label of 128 bytes", .helperLabel = "a." + std::string(126, 'b'), .valid = true},
      {.name = "label of 129 bytes", .helperLabel = "a." + std::string(127, 'b'), .valid = false},
      {.name = "display name of 128 bytes", .displayName = std::string(128, 'K'), .valid = true},
      {.name = "display name of 129 bytes", .displayName = std::string(129, 'K'), .valid = false},
      {.name = "empty display name", .displayName = "", .valid = false},
      {.name = "display name with &", .displayName = "Kestrove & Co", .valid = false},
      {.name = "display name with $", .displayName = "K$", .valid = false},
      {.name = "display name with a quote", .displayName = "K\"", .valid = false},
      {.name = "display name with a backquote", .displayName = "K`", .valid = false},
      {.name = "display name with a line feed", .displayName = "K\n", .valid = false},
      {.name = "display name with NUL", .displayName = std::string("K\0", 2), .valid = false},
      {.name = "display name beyond ASCII", .displayName = "Kestrove 网络", .valid = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build b = validBuild();
    b.productId = c.productId;
    b.helperLabel = c.helperLabel;
    b.displayName = c.displayName;
    EXPECT_EQ(validIdentity(b), c.valid);
    const Result<Build> parsed = parseBuild(*jsonBytes(b));
    EXPECT_EQ(parsed.ok(), c.valid);
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().ownCode(), ErrorCode::INVALID_INPUT);
    }
  }
}

TEST(BuildRecord, BuildIdMustBeSixtyFourHexDigits) {
  Build b = validBuild();
  // One digit short, one too many, and the right length with the first letter after the hex
  // digits.
  for (const std::string& id : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    b.buildId = id;
    EXPECT_FALSE(parseBuild(*jsonBytes(b)).ok()) << id;
  }
}

// The death test runs the statement in a child process, so the exit does not end the test program.
// The pattern "^$" is matched against the child's standard error and requires it to be empty.
TEST(BuildRecordDeathTest, AnUnsafeDisplayNameEndsTheProcessSilently) {
  Build b = validBuild();
  b.displayName = "Kestrove & Co";
  const std::string text = *jsonBytes(b);
  EXPECT_EXIT(startBuild(text), ::testing::ExitedWithCode(1), "^$");
}

// A state directory, a helper directory with a core, and the record that names them.
class InstallationTest : public ::testing::Test {
 protected:
  // Prepares a state in which both loading and the core check succeed once the record is stored.
  // The record is not written here; tests that load it call `store` first.
  void SetUp() override {
    root_ = scratch_.path();
    stateDir_ = root_ + "/state";
    helperDir_ = root_ + "/opt/kestrove-network-service";
    ASSERT_TRUE(writeFileAtomic(helperDir_ + "/xray", "core bytes", 0755).ok());
    build_ = validBuild();
    coreDigest_ = *digestFile(helperDir_ + "/xray");
    build_.coreHashes[std::string(kTargetKey)] = coreDigest_;
    // Tests copy this record and change the copy, which keeps a valid original for comparison and
    // for the next case.
    record_ = Installation{
        .productId = build_.productId,
        .appExecutable = root_ + "/opt/kestrove-network/kestrove-network",
        .appRoot = root_ + "/opt/kestrove-network",
        .appSha256 = std::string(64, 'a'),
        .corePath = helperDir_ + "/xray",
        .coreSha256 = coreDigest_,
        .helperPath = helperDir_ + "/helper",
        .buildId = build_.buildId,
    };
  }

  void store(const Installation& record) {
    ASSERT_TRUE(atomicJSON(stateDir_ + "/installation.json", record).ok());
  }
  // Uses the fixture's current `build_` and `refuse_`, so a test sets those before calling.
  Result<Installation> load() {
    return loadInstallation(stateDir_, helperDir_, build_, protectedTest());
  }
  // Stands in for the real protection test: it logs each path it is asked about, then refuses only
  // the one equal to `refuse_`. While `refuse_` is empty, no file path matches and all pass. The
  // returned function holds a pointer to the fixture and must not outlive it.
  ProtectedFileTest protectedTest() {
    return [this](const std::string& p) {
      checked_.push_back(p);
      return refuse_ == p ? Status(Error::plain("not protected")) : okStatus();
    };
  }

  ScratchDir scratch_;
  std::string root_, stateDir_, helperDir_, coreDigest_, refuse_;
  std::vector<std::string> checked_;
  Build build_;
  Installation record_;
};

TEST_F(InstallationTest, LoadsARecordThatNamesThisInstallation) {
  Installation record = record_;
  // Another letter case and a redundant element name the same files.
  record.corePath = root_ + "/opt/Kestrove-Network-Service/./XRAY";
  store(record);
  const Result<Installation> loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
  EXPECT_EQ(loaded->appSha256, record_.appSha256);
  // Loading asks about the record file alone. The core is compared by name here and is tested
  // later by `checkCore`.
  EXPECT_EQ(checked_, std::vector<std::string>{stateDir_ + "/installation.json"});
}

TEST_F(InstallationTest, RefusesRecordsOfAnotherInstallation) {
  struct Case {
    const char* name;
    void (*change)(Installation&);
  };
  // The changes are lambdas without captures, so they convert to plain function pointers and the
  // table can be constexpr. The altered paths need not exist, because loading compares them
  // without opening them.
  static constexpr Case kCases[] = {
      {"another product", [](Installation& r) { r.productId = "other-product"; }},
      {"another helper", [](Installation& r) { r.helperPath += "2"; }},
      {"another core", [](Installation& r) { r.corePath = "/usr/bin/xray"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Installation record = record_;
    c.change(record);
    store(record);
    const Result<Installation> loaded = load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().ownCode(), ErrorCode::COMPONENTS_UNAVAILABLE);
  }
}

TEST_F(InstallationTest, PassesOnTheFailuresOfTheProtectionTestAndTheRead) {
  store(record_);
  // The stored record is valid, so the refusal can only come from the protection test, and its
  // message must arrive unchanged.
  refuse_ = stateDir_ + "/installation.json";
  Result<Installation> loaded = load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "not protected");

  // Passes the protection test now that `refuse_` is clear, but gives a number where a text is
  // declared. The decoder's own code must come through, not COMPONENTS_UNAVAILABLE.
  refuse_.clear();
  ASSERT_TRUE(writeFileAtomic(stateDir_ + "/installation.json", R"({"productId":1})").ok());
  loaded = load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().ownCode(), ErrorCode::INVALID_INPUT);

  ASSERT_EQ(::unlink((stateDir_ + "/installation.json").c_str()), 0);
  loaded = load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().ownCode(), std::nullopt);  // the opening failure, unchanged
}

TEST_F(InstallationTest, EnsureSameInstallationChecksIdsAndTheCore) {
  EXPECT_TRUE(ensureSameInstallation(record_, build_, protectedTest()).ok());
  // Must come before the loop below, since later calls add to the same log. The single entry shows
  // that the core is tested once and the record file not at all.
  EXPECT_EQ(checked_, std::vector<std::string>{record_.corePath});

  struct Case {
    const char* name;
    void (*change)(Installation&, Build&);
  };
  // The first five cases fail on the values in the record and the build, before the core file is
  // touched. The last two keep those values in agreement and change the disk, so they reach the
  // digest of the file.
  static constexpr Case kCases[] = {
      {"another build id", [](Installation& r, Build&) { r.buildId = std::string(64, 'b'); }},
      {"another product", [](Installation& r, Build&) { r.productId = "other-product"; }},
      {"no core path", [](Installation& r, Build&) { r.corePath.clear(); }},
      {"a recorded digest the build does not know",
       [](Installation& r, Build&) { r.coreSha256 = std::string(64, 'c'); }},
      {"no core digest for this target",
       [](Installation&, Build& b) { b.coreHashes.erase(std::string(kTargetKey)); }},
      {"a core whose bytes changed",
       [](Installation& r, Build&) {
         // A failed assertion here leaves only this lambda, not the test, which would go on to its
         // own checks.
         ASSERT_TRUE(writeFileAtomic(r.corePath, "changed", 0755).ok());
       }},
      {"a missing core", [](Installation& r, Build&) { ::unlink(r.corePath.c_str()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Installation record = record_;
    Build build = build_;
    // Restores the core for every case, because some of the changes overwrite or delete the file
    // itself and not just the local copies.
    ASSERT_TRUE(writeFileAtomic(helperDir_ + "/xray", "core bytes", 0755).ok());
    c.change(record, build);
    const Status s = ensureSameInstallation(record, build, protectedTest());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().ownCode(), ErrorCode::COMPONENTS_UNAVAILABLE);
  }
}

TEST_F(InstallationTest, CheckCorePassesOnTheProtectionFailure) {
  // All digests agree, so without this refusal the check would succeed. The failure must keep its
  // own message, unlike an unreadable core, which is turned into COMPONENTS_UNAVAILABLE.
  refuse_ = record_.corePath;
  const Status s = checkCore(record_, build_, protectedTest());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "not protected");
}

}  // namespace
}  // namespace kestrove::helper
