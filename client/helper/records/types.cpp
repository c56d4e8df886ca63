/*
 * Turns the embedded build text and the stored installation file into records, and refuses those
 * that do not fit together. At start-up the build text is decoded and its identity checked, and a
 * failure there ends the process. The resulting build is then the reference for the installation:
 * loading compares the product and the paths, while the later check compares the build id and ties
 * the core file on disk to the digest in the build. No state is kept between calls; the caller
 * supplies the build and the file protection test each time.
 */
#include "client/helper/records/types.h"

#include <unistd.h>

#include <cstdlib>

#include "client/base/sha256.h"
#include "client/helper/assets/embedded_assets.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/records/json.h"
#include "client/helper/os/paths.h"

namespace kestrove::helper {

namespace {

bool lowerAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool lowerAlnum(char c) {
  return lowerAlpha(c) || (c >= '0' && c <= '9');
}
bool lowerAlnumHyphen(char c) {
  return lowerAlnum(c) || c == '-';
}

// "^[a-z][a-z0-9-]{1,38}[a-z0-9]$"
bool validProductId(std::string_view id) {
  // First and last character plus 1 to 38 between them make 3 to 40. This test must stay first:
  // front(), back() and the size() - 2 below need at least two characters.
  if (id.size() < 3 || id.size() > 40) return false;
  if (!lowerAlpha(id.front()) || !lowerAlnum(id.back())) return false;
  for (const char c : id.substr(1, id.size() - 2)) {
    if (!lowerAlnumHyphen(c)) return false;
  }
  return true;
}

// "^[a-z][a-z0-9-]*(?:\.[a-z0-9-]+)+$", at most 128 bytes.
bool validHelperLabel(std::string_view label) {
  if (label.empty() || label.size() > 128 || !lowerAlpha(label.front())) return false;
  // The first character is already known to be a letter, so no dot can lead. "net.helper" counts
  // one dot and passes; "helper" counts none and fails at the end.
  std::size_t dots = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '.') {
      // Every dot starts a label of at least one character.
      if (i + 1 == label.size() || label[i + 1] == '.') return false;
      ++dots;
    } else if (!lowerAlnumHyphen(c)) {
      return false;
    }
  }
  return dots > 0;
}

// Lengths are in bytes, not characters. Only the listed bytes are refused, so UTF-8 text beyond
// ASCII passes.
bool validDisplayName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // The explicit length of 11 is needed because the list begins with NUL, where a plain C string
  // would end.
  static constexpr std::string_view kForbidden("\0\r\n\"'`$\\<>&", 11);
  return name.find_first_of(kForbidden) == std::string_view::npos;
}

// True for empty text, so callers must check the length themselves.
bool lowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool sameDigest(std::string_view a, std::string_view b) {
  return constantTimeEqual(a, b);
}

}  // namespace

bool validIdentity(const Build& build) {
  return validProductId(build.productId) && validHelperLabel(build.helperLabel) &&
         validDisplayName(build.displayName);
}

Result<Build> parseBuild(std::string_view text) {
  Build build;
  // Members missing from the text do not fail here but stay empty; the length and identity checks
  // below are what make the build id, product id, label and display name mandatory.
  KN_TRY(strictJSON(text, build));
  if (build.buildId.size() != 64 || !lowerHex(build.buildId)) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  if (!validIdentity(build)) return failure(ErrorCode::INVALID_INPUT);
  const auto name = build.appExecutableNames.find(std::string(kTargetKey));
  if (name != build.appExecutableNames.end() && !name->second.empty()) {
    build.appExecutableName = name->second;
  }
  return build;
}

// A missing asset becomes an empty text, which holds no JSON value and so fails in `parseBuild`.
std::string_view embeddedBuildText() {
  return assets::embeddedAsset("build.json").value_or(std::string_view());
}

Build startBuild(std::string_view text) {
  Result<Build> build = parseBuild(text);
  // A program whose own identity is unsafe must not do anything, not even report.
  if (!build.ok()) std::_Exit(1);
  return std::move(build).value();
}

Build startBuild() {
  return startBuild(embeddedBuildText());
}

Result<Installation> loadInstallation(const std::string& stateDir, const std::string& helperDir,
                                      const Build& build, const ProtectedFileTest& isProtected) {
  const std::string path = stateDir + "/" + std::string(kInstallationFile);
  // Tested before the file is opened, so a record that fails the test is never decoded.
  KN_TRY(isProtected(path));
  Installation record;
  KN_TRY(readJSON(path, record));
  // The build id and core digest are not compared here, so a record left by another build of the
  // same product still loads; `ensureSameInstallation` is what refuses it.
  if (record.productId != build.productId ||
      !samePath(record.helperPath, helperDir + "/" + std::string(kHelperExecutable)) ||
      !samePath(record.corePath, helperDir + "/" + std::string(kCoreExecutable))) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  return record;
}

Status ensureSameInstallation(const Installation& installation, const Build& build,
                              const ProtectedFileTest& isProtected) {
  if (installation.productId != build.productId || installation.buildId != build.buildId) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  return checkCore(installation, build, isProtected);
}

Status checkCore(const Installation& installation, const Build& build,
                 const ProtectedFileTest& isProtected) {
  // The length test keeps an empty digest in the build from matching an empty one in the record.
  const auto expected = build.coreHashes.find(std::string(kTargetKey));
  if (installation.corePath.empty() || expected == build.coreHashes.end() ||
      expected->second.size() != 64 || !sameDigest(installation.coreSha256, expected->second)) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  KN_TRY(isProtected(installation.corePath));
  // A core that cannot be read gives the same error as one with other bytes. On success the build,
  // the record and the file all agree on one digest.
  const Result<std::string> digest = digestFile(installation.corePath);
  if (!digest.ok() || !sameDigest(*digest, installation.coreSha256)) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  return okStatus();
}

}  // namespace kestrove::helper
