// The package manager's side of an update, on dpkg: waiting for its lock, and keeping the
// installed package as dpkg recorded it, so that a rollback installs it again and dpkg says
// what is on disk. Every program runs by absolute path with a fixed argument vector; the only
// values in it are a package name and paths dpkg itself listed, each checked first.
//
//   Result<PackageManagerLock> lock = waitForPackageManager(ctx, clock, tools.adminDir);
//   Result<std::optional<KeptPackage>> kept =
//       keepOwningPackage(ctx, clock, tools, "/opt/x/x", backup + "/package-root", deb);
//   Result<bool> same = packageInstalled(ctx, clock, tools, *kept);   // dpkg says "ii" there
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove::helper {

inline constexpr std::string_view kPackageQuery = "/usr/bin/dpkg-query";
inline constexpr std::string_view kPackageBuilder = "/usr/bin/dpkg-deb";
inline constexpr std::string_view kPackageAdminDir = "/var/lib/dpkg";
// How long an update waits for another package run (apt, unattended upgrades) to end.
inline constexpr Duration kPackageLockLimit = std::chrono::seconds(60);
inline constexpr Duration kPackageLockPoll = std::chrono::milliseconds(100);
// What the installer is told when the worker holds the front-end lock for it.
inline constexpr std::string_view kFrontendLockedVariable = "DPKG_FRONTEND_LOCKED=1";

struct PackageTools {
  std::string query;                     // dpkg-query
  std::string builder;                   // dpkg-deb
  std::string adminDir;                  // dpkg's database, with its lock files
  std::vector<std::string> environment;  // the children's whole environment
};

// dpkg's front-end lock, held as apt holds it: no other dpkg or apt run starts meanwhile, and
// the dpkg this process runs is told so (kFrontendLockedVariable). Released with the object.
class PackageManagerLock {
 public:
  PackageManagerLock() = default;  // holds nothing: there is no package manager
  explicit PackageManagerLock(UniqueFd frontend) : frontend_(std::move(frontend)) {}
  bool held() const { return static_cast<bool>(frontend_); }

 private:
  UniqueFd frontend_;
};

// Waits (every kPackageLockPoll) until no other process holds dpkg's front-end lock or its
// database lock, then keeps the front-end lock. "NETWORK_CONFLICT" when `limit` passes first,
// "CANCELLED" when `ctx` ends; no database directory is nothing to wait for.
Result<PackageManagerLock> waitForPackageManager(const Context& ctx, Clock& clock,
                                                 const std::string& adminDir,
                                                 Duration limit = kPackageLockLimit);

// A package as dpkg names it.
struct KeptPackage {
  std::string name;
  std::string version;

  static constexpr auto jsonFields() {
    return std::tuple{jsonField("name", &KeptPackage::name),
                      jsonField("version", &KeptPackage::version)};
  }
};

// Rebuilds the package that owns `file` from what dpkg recorded of it (its control fields and
// files, its maintainer scripts and digests) and the files on disk, as the package file
// `output`, using the directory `work` (removed again). Nothing when no package owns the file or
// dpkg does not record it as installed and configured.
Result<std::optional<KeptPackage>> keepOwningPackage(const Context& ctx, Clock& clock,
                                                     const PackageTools& tools,
                                                     const std::string& file,
                                                     const std::string& work,
                                                     const std::string& output);

// Whether dpkg records the package installed and configured at that version.
Result<bool> packageInstalled(const Context& ctx, Clock& clock, const PackageTools& tools,
                              const KeptPackage& package);

// A package name dpkg could record, with an optional ":architecture".
bool validPackageName(std::string_view name);

}  // namespace kestrove::helper
