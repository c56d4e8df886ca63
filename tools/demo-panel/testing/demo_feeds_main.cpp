// The demo panel's signed feeds: an operator policy and a release index for the embedded test
// build, signed with the test deployment's private keys, written as the envelope texts the panel
// serves on "/policy" and "/releases". The policy names the build's own links and endpoints and
// no rule resource; the release index offers exactly the version given, so an update check
// finds the running version current. Both carry the current time as their version, so a later
// demo run's feeds are never taken for a rollback of an earlier one's.
//
//   demo_feeds KEYS_DIR VERSION OUT_DIR
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/base/atomic_file.h"
#include "client/base/clock.h"
#include "client/desktop/core/model/testing/test_deployment.h"
#include "client/desktop/core/policy/testing/signed_policy.h"
#include "client/desktop/core/update/testing/signed_release.h"

namespace kestrove::desktop {
namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "demo_feeds: %s\n", what.c_str());
  return 1;
}

}  // namespace
}  // namespace kestrove::desktop

int main(int argc, char** argv) {
  using namespace kestrove;
  using namespace kestrove::desktop;
  if (argc != 4) return fail("usage: demo_feeds KEYS_DIR VERSION OUT_DIR");
  const std::string keys = argv[1];
  const std::string version = argv[2];
  const std::string out = argv[3];

  auto build = testing::embeddedBuildConfig();
  if (!build) return fail("the embedded build configuration does not load");
  auto policyKey = testing::privateKeyFromPEMFile(keys + "/policy-key-1.pem");
  auto updateKey = testing::privateKeyFromPEMFile(keys + "/update-key-1.pem");
  if (!policyKey || !updateKey) return fail("the test keys do not load from " + keys);

  SystemClock clock;
  const std::int64_t nowMs = clock.wallMs();
  const std::int64_t serial = nowMs / 1000;

  Policy policy = testing::testPolicy(*build, serial, nowMs);
  policy.links = {build->links.website.value_or(""), build->links.renew.value_or(""),
                  build->links.help.value_or("")};
  policy.nodeOperations.clear();
  policy.routing.resource.reset();

  protocol::ReleaseIndex index = testing::testIndex(*build, serial, nowMs);
  protocol::Artifact current = testing::testArtifact("kestrove-network-" + version, version);
  current.url = build->trustedUpdateOrigins.front() + "releases/" + current.id + ".deb";
  index.artifacts = {current};

  for (const auto& [name, text] :
       {std::pair{"policy", testing::signPolicy(*policyKey, policy)},
        std::pair{"releases", testing::signRelease(*updateKey, index)}}) {
    auto written = writeFileAtomic(out + "/" + name, text, 0644);
    if (!written.ok()) return fail(std::string("cannot write ") + name + ": " + written.error().describe());
  }
  return 0;
}
