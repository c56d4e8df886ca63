/*
 * Turns the embedded assets into one validated configuration, finds the resource folder beside the
 * executable, and chooses and creates the data directory. Asset bytes and environment values come
 * in through callables, so a caller can replace both. The functions share no state, and those that
 * can fail stop at their first failure.
 */
#include "client/desktop/startup.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrove::desktop {
namespace {

// The cause stays wrapped inside, so a caller can still find its error code under the fixed
// message.
Error invalidConfiguration(Error cause) {
  return Error::wrap("invalid embedded configuration", std::move(cause));
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(space);
  // Text of white space alone gives an empty string; without this check substr would throw. For "
  // 0.2.1\n", first is 1 and last is 5, so five characters are kept.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Creates `path` and its missing parents; the new ones owner-only.
Status makeDirectories(const std::string& path) {
  // Visits each prefix that ends before a slash, then the whole path: "/a/b" makes "/a", then
  // "/a/b".
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    const std::string part = path.substr(0, slash);
    // EEXIST also comes back for a regular file, which the stat below refuses.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::plain("cannot create " + part + ": " + std::strerror(errno));
    }
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::plain("not a directory: " + path);
  }
  // Only the last directory is tightened if it already existed, for example from 0755; existing
  // parents keep their mode.
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    return Error::plain("cannot make " + path + " owner-only: " + std::strerror(errno));
  }
  return okStatus();
}

}  // namespace

// All four files are decoded before validation begins, so a missing one is reported ahead of bad
// values in another.
Result<EmbeddedConfiguration> checkEmbeddedConfiguration(const AssetLookup& lookup) {
  EmbeddedConfiguration config;
  BuildConfig decoded;
  if (Status s = readAsset(lookup, "build-config.json", decoded); !s.ok()) {
    return invalidConfiguration(std::move(s).error());
  }
  if (Status s = readAsset(lookup, "adapter-contract.json", config.contract); !s.ok()) {
    return invalidConfiguration(std::move(s).error());
  }
  if (Status s = readAsset(lookup, "native-manifest.json", config.manifest); !s.ok()) {
    return invalidConfiguration(std::move(s).error());
  }
  if (Status s = readAsset(lookup, "rules/baseline.json", config.baseline); !s.ok()) {
    return invalidConfiguration(std::move(s).error());
  }
  auto valid = ValidateBuild(decoded);
  if (!valid.ok()) return invalidConfiguration(std::move(valid).error());
  config.build = std::move(valid).value();
  if (Status s = config.contract.Validate(); !s.ok()) {
    return invalidConfiguration(std::move(s).error());
  }
  if (Status s = config.baseline.Validate(); !s.ok()) {
    return invalidConfiguration(std::move(s).error());
  }
  if (auto version = lookup("version.txt")) config.version = trimmed(*version);
  if (auto icon = lookup("icon.png")) config.icon = std::string(*icon);
  return config;
}

Result<ResourcePaths> resourcePaths(const std::string& executable) {
  const std::size_t slash = executable.rfind('/');
  if (executable.empty() || executable.front() != '/' || slash == std::string::npos) {
    return ErrorCode::INVALID_INPUT;
  }
  ResourcePaths paths;
  // An executable directly under "/" has its slash at 0, where substr would give an empty root;
  // the next line then avoids "//resources".
  paths.root = slash == 0 ? "/" : executable.substr(0, slash);
  paths.resources = (paths.root == "/" ? "" : paths.root) + "/resources";
  return paths;
}

Result<std::string> executablePath() {
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) {
    return Error::plain(std::string("cannot find the executable: ") + std::strerror(errno));
  }
  return std::string(resolved);
}

Result<std::string> dataDirectory(
    const std::string& appId, const std::function<std::optional<std::string>(const char*)>& env) {
  std::string base;
  if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/') {
    base = *config;
  } else if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') {
    base = *home + "/.config";
  } else {
    return Error::plain("no configuration directory");
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Checked before anything is created, so an id such as "../escape" cannot lead outside the base
  // directory.
  if (!ValidAppID(appId)) return ErrorCode::INVALID_INPUT;
  const std::string dir = base + "/" + appId;
  KN_TRY(makeDirectories(dir));
  return dir;
}

bool startsHidden(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "--hidden") == 0) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
