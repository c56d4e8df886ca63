// The error codes both programs speak. The desktop client knows all of them, each with one fixed
// user message (client/desktop/core/common/errors.h); the helper sends twelve of them on its socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrove {

// Table order matters: it is the order in which codes are listed and compared.
enum class ErrorCode : std::uint8_t {
  AUTH_INVALID,
  LOGIN_FAILED,
  ACCOUNT_EXPIRED,
  ACCOUNT_BANNED,
  NO_SERVICE,
  QUOTA_EXHAUSTED,
  CONTROL_UNAVAILABLE,
  RATE_LIMITED,
  SNAPSHOT_EXPIRED,
  SUBSCRIPTION_INVALID,
  SUBSCRIPTION_CREDENTIAL_INVALID,
  NO_AUTHORIZED_NODES,
  NO_COMPATIBLE_NODES,
  PERMISSION_REQUIRED,
  NETWORK_CONFLICT,
  COMPONENTS_UNAVAILABLE,
  CONNECT_TIMEOUT,
  NETWORK_RECOVERY_REQUIRED,
  CLOCK_UNTRUSTED,
  CONFIGURATION_REQUIRED,
  POLICY_INVALID,
  UPDATE_VERIFY_FAILED,
  UPDATE_DOWNLOAD_FAILED,
  STORAGE_LOCKED,
  STORAGE_FAILED,
  CANCELLED,
  INVALID_INPUT,
};

inline constexpr std::size_t kErrorCodeCount = 27;

// Every code in table order.
const std::array<ErrorCode, kErrorCodeCount>& allErrorCodes();

// The code's text, e.g. "AUTH_INVALID".
std::string_view codeName(ErrorCode code);

// The code named by `text`, compared exactly; nothing for a text outside the table.
std::optional<ErrorCode> parseErrorCode(std::string_view text);

}  // namespace kestrove
