/*
 * Passes a downloaded package to the driver and, when built with a task group and a quit callback,
 * ends the program only after the driver has reported success.
 */
#include "client/desktop/core/app/update_installer.h"

#include <utility>

namespace kestrove::desktop {

HelperUpdateInstaller::HelperUpdateInstaller(std::shared_ptr<NativeDriver> driver)
    : driver_(std::move(driver)) {}

HelperUpdateInstaller::HelperUpdateInstaller(std::shared_ptr<NativeDriver> driver,
                                             TaskGroup& tasks, std::function<void()> quit)
    : driver_(std::move(driver)), tasks_(&tasks), quit_(std::move(quit)) {}

Status HelperUpdateInstaller::Install(const Context& ctx, const protocol::Artifact& artifact,
                                      const std::string& path, const std::string& envelope) {
  KN_TRY(driver_->Install(ctx, artifact.id, path, envelope));
  if (tasks_ != nullptr && quit_) {
    // The lambda holds its own copy of the callback, so the task does not need this installer to
    // exist when it runs.
    tasks_->spawn([quit = quit_](const Context&) { quit(); });
  }
  return okStatus();
}

bool HelperUpdateInstaller::Verified() const { return driver_->Verified(); }

}  // namespace kestrove::desktop
