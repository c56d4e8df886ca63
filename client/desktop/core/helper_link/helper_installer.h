// The check of a shipped executable against its digest, and the elevated installation of the
// helper.
//
// What is verified is what runs: `openVerifiedExecutable` opens the file once, checks that it is
// the file examined and hashes that descriptor, and the caller executes the same descriptor
// (`LaunchSpec::executableFd`), so the file cannot be swapped between the check and the
// start. The elevation prompt starts the helper by path; there the path itself must be one that
// only root can change (see `PkexecInstaller`).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove::desktop {

inline constexpr std::size_t kHelperSizeLimit = 67'108'864;  // 64 MiB
inline constexpr std::size_t kCoreSizeLimit = 104'857'600;   // 100 MiB

// An executable that passed the check, held open.
struct VerifiedExecutable {
  std::string path;
  UniqueFd fd;  // read-only, close-on-exec; what was hashed
};

// `path` (not followed if it is a link) must be a regular file smaller than `limit` bytes whose
// SHA-256, in lower-case hexadecimal, is exactly `expected` (64 characters). The file is opened
// once and must be the file examined. Every failure is "COMPONENTS_UNAVAILABLE".
[[nodiscard]] Result<VerifiedExecutable> openVerifiedExecutable(const std::string& path,
                                                                const std::string& expected,
                                                                std::size_t limit);

// Runs the helper's own installation verb elevated.
class HelperInstaller {
 public:
  virtual ~HelperInstaller() = default;
  // Installs from `helper` (verified) for the application at `appRoot`. "PERMISSION_REQUIRED"
  // when the prompt was declined, the installation failed or its time ran out; "CANCELLED" when
  // `ctx` ended first.
  [[nodiscard]] virtual Status install(const Context& ctx, const VerifiedExecutable& helper,
                                       const std::string& appRoot) = 0;
};

// The elevation prompt through `pkexec`: "<launcher> <helper> install --app <appRoot>" as an
// argument vector (no shell), output discarded, killed after 180 s. `pkexec` starts the helper by
// its path, so before the prompt the shipped helper must be a file that no one but root can
// replace (`protocol::protectedFile` up to `trustedRoot`), and it must still be the file that was
// verified.
class PkexecInstaller final : public HelperInstaller {
 public:
  struct Options {
    std::string launcher = "/usr/bin/pkexec";  // tests: a stand-in launcher
    std::string trustedRoot = "/";
    Duration limit = seconds(180);
    // The launcher's environment: the client's own when empty.
    std::vector<std::string> environment;
  };

  PkexecInstaller(Options options, Clock& clock);
  Status install(const Context& ctx, const VerifiedExecutable& helper,
                 const std::string& appRoot) override;

 private:
  const Options options_;
  Clock& clock_;
};

}  // namespace kestrove::desktop
