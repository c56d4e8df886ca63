// The installer of downloaded updates: hands the verified package and the release feed's envelope
// to the helper ("stage-update") through the native driver, which the helper then checks again
// and installs on its own. In the program, the helper's acceptance is followed by the program's
// quit, so that the new package can replace it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/base/task_group.h"
#include "client/desktop/core/app/controller.h"
#include "client/desktop/core/helper_link/native_driver.h"

namespace kestrove::desktop {

class HelperUpdateInstaller final : public Installer {
 public:
  // `driver` is the one the connection also uses; it must not be null.
  explicit HelperUpdateInstaller(std::shared_ptr<NativeDriver> driver);
  // As above; once the helper has accepted a package, `quit` (the program's quit, through its
  // gate) runs on a task of `tasks`, and `Install` answers at once without waiting for it.
  HelperUpdateInstaller(std::shared_ptr<NativeDriver> driver, TaskGroup& tasks,
                        std::function<void()> quit);

  // "COMPONENTS_UNAVAILABLE" while the helper is not verified; otherwise the helper's answer,
  // unchanged.
  Status Install(const Context& ctx, const protocol::Artifact& artifact, const std::string& path,
                 const std::string& envelope) override;
  bool Verified() const override;

 private:
  const std::shared_ptr<NativeDriver> driver_;
  TaskGroup* const tasks_ = nullptr;
  const std::function<void()> quit_;
};

}  // namespace kestrove::desktop
