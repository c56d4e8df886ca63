/*
 * Pins the argument order of both modes, then checks a complete LaunchSpec built from an
 * environment that already holds a conflicting asset entry.
 */
#include "client/protocol/core_launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrove::protocol {
namespace {

TEST(CoreArguments, FixedOrder) {
  // The words are spelled out instead of read from the header's arrays, so an edit there fails
  // here.
  EXPECT_EQ(CoreArguments(CoreMode::Test),
            (std::vector<std::string>{"run", "-test", "-format", "json", "-config", "stdin:"}));
  EXPECT_EQ(CoreArguments(CoreMode::Run),
            (std::vector<std::string>{"run", "-format", "json", "-config", "stdin:"}));
}

TEST(CoreLaunch, DirectoryAndAssetVariable) {
  LaunchSpec spec = CoreLaunch("/opt/app/native/xray", CoreMode::Test,
                               {"LANG=C", "XRAY_LOCATION_ASSET=/elsewhere", "PATH=/usr/bin"}, "{}");
  EXPECT_EQ(spec.executable, "/opt/app/native/xray");
  EXPECT_EQ(spec.workingDirectory, "/opt/app/native");
  EXPECT_EQ(spec.arguments, CoreArguments(CoreMode::Test));
  // Vector equality is order-sensitive: the others keep their order and the new entry comes last,
  // not in the old one's place.
  EXPECT_EQ(spec.environment, (std::vector<std::string>{"LANG=C", "PATH=/usr/bin",
                                                        "XRAY_LOCATION_ASSET=/opt/app/native"}));
  EXPECT_EQ(spec.input, "{}");
}

}  // namespace
}  // namespace kestrove::protocol
