#include "client/desktop/core/app/update_installer.h"

#include <utility>

namespace kestrove::desktop {

HelperUpdateInstaller::HelperUpdateInstaller(std::shared_ptr<NativeDriver> driver)
    : driver_(std::move(driver)) {}

Status HelperUpdateInstaller::Install(const Context& ctx, const protocol::Artifact& artifact,
                                      const std::string& path, const std::string& envelope) {
  return driver_->Install(ctx, artifact.id, path, envelope);
}

bool HelperUpdateInstaller::Verified() const { return driver_->Verified(); }

}  // namespace kestrove::desktop
