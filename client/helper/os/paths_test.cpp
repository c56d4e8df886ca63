/*
 * Checks cleanPath and samePath against tables of literal paths, without touching a file system.
 * Each row runs under a trace that names its input, and a mismatch does not stop the rows after
 * it.
 */
#include "client/helper/os/paths.h"

#include <gtest/gtest.h>

namespace kestrove::helper {
namespace {

TEST(CleanPath, RemovesRedundantElementsLexically) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "" takes the early return while "./" loses its only element and reaches the fallback at the
  // end, so the two "." results cover different branches.
  static constexpr Case kCases[] = {
      {"/opt/p-service/xray", "/opt/p-service/xray"},
      {"/opt//p-service/./xray", "/opt/p-service/xray"},
      {"/opt/p-service/bin/../xray", "/opt/p-service/xray"},
      {"/../opt/xray", "/opt/xray"},
      {"/opt/p-service/", "/opt/p-service"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
      {"./", "."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(SamePath, ComparesCleanedPathsWithoutRegardToCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // In the last row both sides decode to the same replacement value; only the decoded length,
  // three bytes against one, keeps them apart.
  static constexpr Case kCases[] = {
      {"/opt/Kestrove-Network-Service/bin/../XRAY", "/opt/kestrove-network-service/xray", true},
      {"/opt/p//./xray", "/OPT/P/XRAY", true},
      {"/opt/ÄÖÜ/xray", "/opt/äöü/xray", true},  // beyond ASCII
      {"/opt/STRASSE", "/opt/straße", false},    // full folding only; simple keeps ß
      {"/opt/ΣΑΣ", "/opt/σας", true},            // final sigma folds to sigma
      {"/opt/p/xray", "/opt/p/xray2", false},
      {"/opt/p/xray", "opt/p/xray", false},
      {"/opt/\xff", "/opt/\xfe", false},  // invalid bytes equal only themselves
      {"/opt/\xff", "/opt/\xff", true},
      {"/opt/\xef\xbf\xbd", "/opt/\xff", false},  // U+FFFD is not an invalid byte
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(samePath(c.a, c.b), c.same);
    // The answer must not depend on which path comes first.
    EXPECT_EQ(samePath(c.b, c.a), c.same);
  }
}

}  // namespace
}  // namespace kestrove::helper
