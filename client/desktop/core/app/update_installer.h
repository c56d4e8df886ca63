// The installer of downloaded updates: hands the verified package and the release feed's envelope
// to the helper ("stage-update") through the native driver, which the helper then checks again
// and installs on its own.
#pragma once

#include <memory>
#include <string>

#include "client/desktop/core/app/controller.h"
#include "client/desktop/core/helper_link/native_driver.h"

namespace kestrove::desktop {

class HelperUpdateInstaller final : public Installer {
 public:
  // `driver` is the one the connection also uses; it must not be null.
  explicit HelperUpdateInstaller(std::shared_ptr<NativeDriver> driver);

  // "COMPONENTS_UNAVAILABLE" while the helper is not verified; otherwise the helper's answer.
  Status Install(const Context& ctx, const protocol::Artifact& artifact, const std::string& path,
                 const std::string& envelope) override;
  bool Verified() const override;

 private:
  const std::shared_ptr<NativeDriver> driver_;
};

}  // namespace kestrove::desktop
