// The `Transport` of control requests: through the helper's relay while the helper is verified,
// directly otherwise. A relay failure is returned as it is and never retried directly, so a
// request made while the tunnel is up never leaves outside it by accident.
#pragma once

#include <memory>

#include "client/desktop/core/helper_link/native_driver.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop {

class HelperTransport final : public Transport {
 public:
  // `driver` may be null (always direct); `direct` must not be.
  HelperTransport(std::shared_ptr<NativeDriver> driver, std::shared_ptr<Transport> direct);

  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) override;

 private:
  const std::shared_ptr<NativeDriver> driver_;
  const std::shared_ptr<Transport> direct_;
};

}  // namespace kestrove::desktop
