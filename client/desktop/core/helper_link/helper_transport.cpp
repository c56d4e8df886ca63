/*
 * Reads the driver's verified flag afresh for each request, so one transport can change route as
 * soon as the helper is verified or stops being so.
 */
#include "client/desktop/core/helper_link/helper_transport.h"

#include <utility>

namespace kestrove::desktop {

HelperTransport::HelperTransport(std::shared_ptr<NativeDriver> driver,
                                 std::shared_ptr<Transport> direct)
    : driver_(std::move(driver)), direct_(std::move(direct)) {}

Result<HTTPResponse> HelperTransport::Request(const Context& ctx, const HTTPRequest& request) {
  if (driver_ && driver_->Verified()) return driver_->Control(ctx, request);
  return direct_->Request(ctx, request);
}

}  // namespace kestrove::desktop
