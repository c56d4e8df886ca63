// The helper's two records: the build record embedded in the program, and the installation record
// "installation.json" written by the installer verb into the state directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::helper {

// The target key of this build wherever the records name one target.
inline constexpr std::string_view kTargetKey = "linux-x64";

struct HealthTarget {
  std::string url;
  std::int64_t status = 0;
  std::string bodySha256;
  std::string failureDomain;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("url", &HealthTarget::url),
        jsonField("status", &HealthTarget::status),
        jsonField("bodySha256", &HealthTarget::bodySha256),
        jsonField("failureDomain", &HealthTarget::failureDomain),
    };
  }
};

struct Build {
  std::string productId;
  std::string displayName;
  std::string helperLabel;
  std::string environment;
  std::string channel;
  std::string version;
  std::string buildId;
  std::string coreVersion;
  std::map<std::string, std::string> coreHashes;
  std::vector<std::string> controlHosts;
  std::vector<HealthTarget> healthTargets;
  std::map<std::string, std::string> updateKeys;
  std::vector<std::string> trustedUpdateOrigins;
  std::vector<std::string> controlOrigins;
  std::string appExecutableName;
  std::map<std::string, std::string> appExecutableNames;
  std::map<std::string, std::string> nativeHashes;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("productId", &Build::productId),
        jsonField("displayName", &Build::displayName),
        jsonField("helperLabel", &Build::helperLabel),
        jsonField("environment", &Build::environment),
        jsonField("channel", &Build::channel),
        jsonField("version", &Build::version),
        jsonField("buildId", &Build::buildId),
        jsonField("coreVersion", &Build::coreVersion),
        jsonField("coreHashes", &Build::coreHashes),
        jsonField("controlHosts", &Build::controlHosts),
        jsonField("healthTargets", &Build::healthTargets),
        jsonField("updateKeys", &Build::updateKeys),
        jsonField("trustedUpdateOrigins", &Build::trustedUpdateOrigins),
        jsonField("controlOrigins", &Build::controlOrigins),
        jsonField("appExecutableName", &Build::appExecutableName),
        jsonField("appExecutableNames", &Build::appExecutableNames),
        jsonField("nativeHashes", &Build::nativeHashes),
    };
  }
};

// The identity test of a build record: the product id, the helper label and the display name are
// spliced into service names, paths and messages, so each is held to a safe form.
bool validIdentity(const Build& build);

// The build record from its text: strictly decoded, a 64-character build id, a valid identity;
// the executable name of this target, when the map has a non-empty one, replaces
// `appExecutableName`. Any failure is "INVALID_INPUT"; the program then ends at once with exit
// status 1 and no output (see startBuild).
Result<Build> parseBuild(std::string_view text);

// The build record embedded in this program at build time.
std::string_view embeddedBuildText();

// The embedded build record, or the end of the process (exit status 1, no output) when it is not
// valid. Run once at start-up before any verb.
Build startBuild();
// The same for a given text (tests).
Build startBuild(std::string_view text);

struct Installation {
  std::string productId;
  std::string appExecutable;
  std::string appRoot;
  std::string appSha256;
  std::string corePath;
  std::string coreSha256;
  std::string helperPath;
  std::string buildId;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("productId", &Installation::productId),
        jsonField("appExecutable", &Installation::appExecutable),
        jsonField("appRoot", &Installation::appRoot),
        jsonField("appSha256", &Installation::appSha256),
        jsonField("corePath", &Installation::corePath),
        jsonField("coreSha256", &Installation::coreSha256),
        jsonField("helperPath", &Installation::helperPath),
        jsonField("buildId", &Installation::buildId),
    };
  }
};

inline constexpr std::string_view kInstallationFile = "installation.json";
inline constexpr std::string_view kHelperExecutable = "helper";
inline constexpr std::string_view kCoreExecutable = "xray";

// The test that a file (and the way to it) can be changed by nobody but the system: its failure
// is returned as it comes.
using ProtectedFileTest = std::function<Status(const std::string& path)>;

// Reads "installation.json" of `stateDir`: the file must pass `isProtected`, decode strictly,
// carry the build's product id, and name the helper directory's helper and core executables
// (`samePath`); otherwise "COMPONENTS_UNAVAILABLE" (or the failure of the test or the read).
Result<Installation> loadInstallation(const std::string& stateDir, const std::string& helperDir,
                                      const Build& build, const ProtectedFileTest& isProtected);

// The record's product and build ids equal the build's, then `checkCore`; otherwise
// "COMPONENTS_UNAVAILABLE".
Status ensureSameInstallation(const Installation& installation, const Build& build,
                              const ProtectedFileTest& isProtected);

// The record names a core, its recorded digest is the build's core digest for this target, the
// core file passes `isProtected` (its failure is returned) and its digest equals the record's;
// otherwise "COMPONENTS_UNAVAILABLE".
Status checkCore(const Installation& installation, const Build& build,
                 const ProtectedFileTest& isProtected);

}  // namespace kestrove::helper
