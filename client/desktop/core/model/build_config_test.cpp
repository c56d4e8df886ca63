/*
 * Tests the checks that a build configuration must pass, with ValidateBuild at the centre. Tests
 * that need a whole configuration start from the embedded test build, or from the same build
 * turned into a production one, and change it before comparing the resulting error code, where an
 * empty optional stands for acceptance. Strict decoding is tested on re-encoded JSON with one
 * member removed or added. The hand-written app id and display name checks are tried on chosen
 * texts and then compared with regular expressions over generated input.
 */
#include "client/desktop/core/model/build_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <functional>

#include "client/base/ed25519.h"
#include "client/base/pem.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/random_text.h"
#include "client/desktop/core/model/testing/test_deployment.h"

namespace kestrove::desktop {
namespace {

// A missing embedded configuration is reported with EXPECT_TRUE, which doesn't stop the test, so
// value_or hands back a default configuration instead of reading an empty optional.
BuildConfig embeddedTestConfig() {
  auto config = testing::embeddedBuildConfig();
  EXPECT_TRUE(config.has_value());
  return config.value_or(BuildConfig{});
}

// The test build turned into one that the production rules accept.
BuildConfig productionConfig() {
  // Only these three fields differ from the test build. The app id has to change along with
  // environment and channel, because the embedded one is refused under the production rules.
  BuildConfig c = embeddedTestConfig();
  c.environment = "production";
  c.channel = "stable";
  c.appId = "net.kestrove.network";
  return c;
}

// Makes a well-formed PEM public key of the wrong algorithm, so a refusal comes from the key type
// and not from broken encoding. The key is new on each call, which is fine because only its kind
// matters.
std::string rsaPublicKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PUBKEY allocates the DER buffer itself. The bytes are
  // therefore copied into a string before OPENSSL_free releases them.
  int len = i2d_PUBKEY(key, &der);
  std::string spki(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return encodePEM("PUBLIC KEY", spki);
}

// The code ValidateBuild gives, or nothing on success.
std::optional<ErrorCode> failureCode(const BuildConfig& c) { return failureCode(ValidateBuild(c)); }

// Walks from one accepted test build to an accepted production build, with two refusals between
// them that carry different codes.
TEST(BuildConfig, EmbeddedTestBuildPassesAsTestAndFailsAsProduction) {
  BuildConfig test = embeddedTestConfig();
  auto validated = ValidateBuild(test);
  ASSERT_TRUE(validated.ok()) << validated.error().describe();
  EXPECT_EQ(validated->environment, "test");

  // Switches environment and channel but keeps the embedded app id, so the pair itself is
  // consistent and the app id is left as the reason for the refusal.
  BuildConfig production = test;
  production.environment = "production";
  production.channel = "stable";
  EXPECT_EQ(failureCode(production), ErrorCode::CONFIGURATION_REQUIRED) << "its app id says test";

  // A production environment with a test channel contradicts itself and gives INVALID_INPUT, while
  // the consistent build with an unfit app id above gives CONFIGURATION_REQUIRED.
  BuildConfig mixed = productionConfig();
  mixed.channel = "test";
  EXPECT_EQ(failureCode(mixed), ErrorCode::INVALID_INPUT);

  // This is the control for the production cases in the Rules test: if the fixture were refused on
  // its own, a refusal there would prove nothing about the mutated field.
  EXPECT_FALSE(failureCode(productionConfig()).has_value()) << "the fixture itself is fit";
}

// Strips what a test build may do without: health targets, both key sets and all links, with a
// single endpoint left. Validation returns a configuration in which the absent target list has
// become a present, empty one, so readers of the result need not handle the missing case.
TEST(BuildConfig, MinimalTestBuildPassesAndGainsAnEmptyTargetList) {
  BuildConfig c = embeddedTestConfig();
  c.productId = "kestrove-test";
  c.healthTargets.reset();
  c.policyKeys.clear();
  c.updateKeys.clear();
  c.links = {};
  c.apiEndpoints.resize(1);
  auto validated = ValidateBuild(c);
  ASSERT_TRUE(validated.ok()) << validated.error().describe();
  ASSERT_TRUE(validated->healthTargets.has_value());
  EXPECT_TRUE(validated->healthTargets->empty());
}

// Table of single rules. Each row changes a fresh fixture and names the exact code expected, so a
// rule that starts to fail with the other code is noticed as well. To add a rule, add a row; rows
// don't depend on their order.
TEST(BuildConfig, Rules) {
  using Mutation = std::function<void(BuildConfig&)>;
  struct Case {
    const char* name;
    bool production;  // start from the production fixture, else the test build
    Mutation mutate;
    // Empty means that the changed build must still pass. Such rows pin the accepted side of a
    // limit, for example a product id of 40 characters beside the refused one of 41.
    std::optional<ErrorCode> expected;
  };
  const auto inv = ErrorCode::INVALID_INPUT;
  const auto req = ErrorCode::CONFIGURATION_REQUIRED;
  // One character of four UTF-8 bytes. 32 of them make 64 UTF-16 units and 128 bytes, and are
  // accepted as a display name; 33 make 66 units and are refused. The two rows together show that
  // the limit of 64 counts UTF-16 units, neither bytes nor characters.
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string astral32, astral33;
  for (int i = 0; i < 32; ++i) astral32 += astral;
  astral33 = astral32 + astral;
  // The key and the target are copied out because the configuration they come from is a temporary
  // that ends with the statement. The lambdas below capture the copies by reference, so both must
  // stay in scope until the loop has run.
  const std::string key = embeddedTestConfig().policyKeys.at("key-1");
  const HealthTarget target = embeddedTestConfig().healthTargets->at(0);

  const Case cases[] = {
      {"schema version", false, [](auto& c) { c.schemaVersion = 3; }, inv},
      {"adapter id", false, [](auto& c) { c.adapterId = "v2board"; }, inv},
      {"origin with a path", false,
       [](auto& c) { c.trustedWebOrigins = {"https://127.0.0.1:47443/panel"}; }, inv},
      {"origin with a query", false,
       [](auto& c) { c.trustedResourceOrigins = {"https://127.0.0.1:47443/?a=1"}; }, inv},
      {"origin on http", false,
       [](auto& c) { c.trustedUpdateOrigins = {"http://127.0.0.1:47443/"}; }, inv},
      {"origin with :443 and upper case", false,
       [](auto& c) { c.trustedSubscriptionOrigins = {"HTTPS://Panel.Kestrove.NET:443/"}; },
       std::nullopt},
      {"endpoint base url with a path", false,
       [](auto& c) { c.apiEndpoints[0].baseUrl = "https://127.0.0.1:47443/api/"; }, std::nullopt},
      {"endpoint base url with a query", false,
       [](auto& c) { c.apiEndpoints[0].baseUrl = "https://127.0.0.1:47443/?x"; }, inv},
      {"duplicate endpoint ids", false,
       [](auto& c) { c.apiEndpoints.push_back(c.apiEndpoints[0]); }, inv},
      {"nine endpoints", false,
       [](auto& c) {
         // The ids e0 to e8 are all different, which keeps the duplicate id rule out of this row.
         // Both rules give INVALID_INPUT, so a repeated id would hide whether the count was
         // checked.
         c.apiEndpoints.clear();
         for (int i = 0; i < 9; ++i) {
           c.apiEndpoints.push_back({"e" + std::to_string(i), "https://127.0.0.1/", i});
         }
       },
       inv},
      {"link outside the web origins", false,
       [](auto& c) { c.links.help = "https://elsewhere.kestrove.net/help"; }, inv},
      {"display name of 64 units", false, [&](auto& c) { c.name = astral32; }, std::nullopt},
      {"display name of 65 units", false,
       [](auto& c) { c.name = std::string(65, 'n'); }, req},
      {"display name of 33 astral characters", false, [&](auto& c) { c.name = astral33; }, req},
      {"display name with a colon", false, [](auto& c) { c.name = "Kestrove: Network"; }, req},
      {"product id ending in a hyphen", false, [](auto& c) { c.productId = "kestrove-"; }, req},
      {"product id of three", false, [](auto& c) { c.productId = "k-n"; }, std::nullopt},
      {"product id of two", false, [](auto& c) { c.productId = "kn"; }, req},
      {"product id of forty", false, [](auto& c) { c.productId = std::string(40, 'k'); },
       std::nullopt},
      {"product id of forty-one", false, [](auto& c) { c.productId = std::string(41, 'k'); },
       req},
      {"product id starting with a digit", false, [](auto& c) { c.productId = "1kestrove"; },
       req},
      {"product id in upper case", false, [](auto& c) { c.productId = "Kestrove"; }, req},
      {"app id of one label", false, [](auto& c) { c.appId = "kestrove"; }, req},
      {"pem with a second block", false,
       [&](auto& c) { c.policyKeys["key-1"] = key + key; }, inv},
      {"pem with text after the block", false,
       [&](auto& c) { c.updateKeys["key-1"] = key + "trailing"; }, inv},
      {"pem with text before the block", false,
       [&](auto& c) { c.updateKeys["key-1"] = "comment\n" + key + "\n\n"; }, std::nullopt},
      {"rsa public key", false, [](auto& c) { c.policyKeys["key-1"] = rsaPublicKeyPEM(); }, inv},
      {"three health targets", false,
       [&](auto& c) { c.healthTargets = std::vector<HealthTarget>(3, target); }, std::nullopt},
      {"four health targets", false,
       [&](auto& c) { c.healthTargets = std::vector<HealthTarget>(4, target); }, inv},
      {"health target status 300", false, [](auto& c) { (*c.healthTargets)[0].status = 300; },
       inv},
      {"hard limit changed", false, [](auto& c) { c.hardLimits.subscriptionMaxNodes = 5001; },
       inv},
      {"unknown capability", false,
       [](auto& c) { c.protocolCapabilities.push_back("hysteria"); }, inv},
      {"test build without the help link", false, [](auto& c) { c.links.help.reset(); },
       std::nullopt},
      // Production rules.
      {"production without the help link", true, [](auto& c) { c.links.help.reset(); }, req},
      {"empty renew link fails the origin test", true,
       [](auto& c) {
         // The new origin is an extra entry and the existing ones stay, so the other links keep
         // the origins they had. The expected code differs from that of the missing help link
         // above.
         c.trustedWebOrigins.push_back("https://kestrove.net/");
         c.links.renew = "";
       },
       inv},
      {"production with unverified trials", true,
       [](auto& c) { c.allowUnverifiedNodeTrials = true; }, req},
      {"production health targets in one failure domain", true,
       [](auto& c) { (*c.healthTargets)[1].failureDomain = (*c.healthTargets)[0].failureDomain; },
       req},
      {"production with four capabilities", true,
       [](auto& c) { c.protocolCapabilities.pop_back(); }, req},
      {"production without update keys", true, [](auto& c) { c.updateKeys.clear(); }, req},
      {"production not verified", true, [](auto& c) { c.deploymentVerified = false; }, req},
      {"production reserved word across the joint", true,
       [](auto& c) {
         // Neither value holds the reserved word alone, but the app id followed directly by the
         // product id reads "net.kestrove.testream-net", which contains "test". The row holds only
         // if the search runs over the joined text. The tenant is set to a harmless word so that
         // it can't cause the refusal.
         c.appId = "net.kestrove.te";
         c.productId = "stream-net";
         c.tenantId = "tenant";
       },
       req},
      {"production reserved word in any case", true, [](auto& c) { c.tenantId = "EXAMPLE"; },
       req},
      {"production reserved word with a long s", true,
       [](auto& c) { c.tenantId = "te\xC5\xBFt"; }, req},
      {"production reserved word in the tenant alone", true,
       [](auto& c) { c.tenantId = "unConfigured-tenant"; }, req},
      {"production endpoint on localhost", true,
       [](auto& c) { c.apiEndpoints[0].baseUrl = "https://localhost:47443/"; }, req},
      {"production policy url under a test domain", true,
       [](auto& c) { c.policyUrls = {"https://feed.panel.test/policy"}; }, req},
      {"production origin on example.com", true,
       [](auto& c) { c.trustedResourceOrigins = {"https://cdn.example.com/"}; }, req},
      {"production host merely containing test", true,
       [](auto& c) { c.trustedResourceOrigins = {"https://latest.kestrove.net/"}; },
       std::nullopt},
      {"production host below example", true,
       [](auto& c) { c.trustedResourceOrigins = {"https://cdn.example/"}; }, req},
      {"production host example.org itself", true,
       [](auto& c) { c.trustedResourceOrigins = {"https://example.org/"}; }, req},
      {"production host under invalid", true,
       [](auto& c) { c.policyUrls = {"https://feed.invalid/policy"}; }, req},
      {"production host ending in a reserved name without a dot", true,
       [](auto& c) { c.trustedResourceOrigins = {"https://myexample.com/"}; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, which would otherwise point at the same line for
    // every row.
    SCOPED_TRACE(c.name);
    // The configuration is built anew for each row, so a mutation can't leak into the next one.
    BuildConfig config = c.production ? productionConfig() : embeddedTestConfig();
    c.mutate(config);
    // Compares two optionals, so an unexpected acceptance fails just as a wrong code does.
    EXPECT_EQ(failureCode(config), c.expected);
  }
}

// Covers members with a default, a required member that is missing, and a member the record
// doesn't know.
TEST(BuildConfig, StrictDecodingAppliesDefaultsAndRefusesStrangers) {
  BuildConfig embedded = embeddedTestConfig();
  auto text = EncodeJSON(embedded);
  ASSERT_TRUE(text.ok());

  // Re-encodes the configuration without one top-level member. Going through the parsed tree keeps
  // the text valid JSON, which cutting the string by hand would not ensure.
  auto without = [&](std::string_view member) {
    JSONValue::Object members = StrictJSON(*text, text->size()).value().members();
    // Erasing keeps the order of the remaining members, as fromSortedMembers below needs them
    // sorted.
    std::erase_if(members, [&](const auto& m) { return m.first == member; });
    return EncodeJSON(JSONValue::fromSortedMembers(std::move(members))).value();
  };
  BuildConfig defaulted;
  ASSERT_TRUE(DecodeStrict(without("healthTargets"), defaulted, kBuildConfigMaxBytes).ok());
  ASSERT_TRUE(defaulted.healthTargets.has_value());
  EXPECT_TRUE(defaulted.healthTargets->empty());
  ASSERT_TRUE(DecodeStrict(without("allowUnverifiedNodeTrials"), defaulted, kBuildConfigMaxBytes).ok());
  EXPECT_FALSE(defaulted.allowUnverifiedNodeTrials);

  // Starts as a full copy, not an empty record, so that the last check can tell whether a refused
  // document wrote into its target.
  BuildConfig untouched = embedded;
  EXPECT_TRUE(DecodeStrict(without("tenantId"), untouched, kBuildConfigMaxBytes)
                  .error()
                  .is(ErrorCode::INVALID_INPUT));
  std::string stranger = *text;
  // Position 1 is just after the opening brace, so the text begins {"extra":1, and the rest
  // follows unchanged. The unknown member is then the only difference from a document that
  // decodes.
  stranger.insert(1, "\"extra\":1,");
  EXPECT_TRUE(DecodeStrict(stranger, untouched, kBuildConfigMaxBytes).error().is(ErrorCode::INVALID_INPUT));
  EXPECT_EQ(untouched.tenantId, embedded.tenantId) << "a refused document changes nothing";
}

TEST(BuildConfig, AppIdAndDisplayNamePatterns) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The refused entries each break one thing: upper case, a leading digit, a missing dot, an empty
  // label in the middle or at the end, and a trailing newline.
  static constexpr Case kAppIds[] = {
      {"net.kestrove.network", true}, {"a.b", true},          {"a-1.b-2.c3", true},
      {"Net.kestrove", false},        {"1net.kestrove", false}, {"net", false},
      {"net..kestrove", false},       {"net.kestrove.", false}, {"net.kestrove\n", false},
  };
  for (const auto& c : kAppIds) EXPECT_EQ(ValidAppID(c.text), c.valid) << c.text;
  EXPECT_TRUE(ValidAppID("a." + std::string(118, 'b')));   // 120 bytes
  EXPECT_FALSE(ValidAppID("a." + std::string(119, 'b')));  // 121 bytes

  for (std::string_view bad : {"", "a\"b", "a'b", "a`b", "a$b", "a\\b", "a<b", "a>b", "a&b", "a/b",
                               "a:b", "a*b", "a?b", "a|b", "a\tb"}) {
    EXPECT_FALSE(ValidDisplayName(bad)) << bad;
  }
  // Letters outside ASCII and a space are allowed; the refused names above each fail for the
  // character they contain.
  EXPECT_TRUE(ValidDisplayName("科斯特罗夫 Network"));
}

// Both checks are the patterns below written out by hand; they must accept exactly what the
// patterns do, over texts made of the characters that matter.
TEST(BuildConfig, AppIdAndDisplayNameAcceptWhatTheirExpressionsAccept) {
  // In RE2 the dollar sign matches only at the very end of the text, so an id with a trailing
  // newline doesn't match. The expression has no length limit, while ValidAppID refuses 121 bytes,
  // so the two can be compared on short texts only.
  const RE2 appId(R"(^[a-z][a-z0-9-]*(?:\.[a-z0-9-]+)+$)");
  const RE2 unsafe(R"([\x00-\x1f"'`$\\<>&/:*?|])");
  ASSERT_TRUE(appId.ok() && unsafe.ok());
  RandomText text(20261218);
  int ids = 0;
  for (int i = 0; i < 100000; ++i) {
    // The alphabet mixes characters an app id may hold with an upper-case letter and a newline,
    // which it may not, so both answers come up.
    const std::string id = text("az09-..A\n", 9);
    ASSERT_EQ(ValidAppID(id), RE2::PartialMatch(id, appId)) << id;
    // Counts the accepted texts. Without the check after the loop, the comparison could pass on
    // refusals alone.
    ids += ValidAppID(id);
  }
  EXPECT_GT(ids, 100) << "the texts must hold app ids as well as other texts";
  // Tries each byte value, zero included, between two harmless letters. Bytes from 0x7F up lie
  // outside the expression's set, so the name must be accepted even where the byte isn't valid
  // UTF-8 on its own.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string name = "a" + std::string(1, static_cast<char>(byte)) + "b";
    EXPECT_EQ(ValidDisplayName(name), !RE2::PartialMatch(name, unsafe)) << "byte " << byte;
  }
}

}  // namespace
}  // namespace kestrove::desktop
