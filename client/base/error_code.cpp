/*
 * Translates error codes to their text and back, using the numeric value of a code as its index
 * into one table of names.
 */
#include "client/base/error_code.h"

namespace kestrove {
namespace {

// Position is the only link between a name and its code, so this list must keep the order of the
// enum; a swapped pair would still compile.
constexpr std::array<std::string_view, kErrorCodeCount> kNames = {
    "AUTH_INVALID",
    "LOGIN_FAILED",
    "ACCOUNT_EXPIRED",
    "ACCOUNT_BANNED",
    "NO_SERVICE",
    "QUOTA_EXHAUSTED",
    "CONTROL_UNAVAILABLE",
    "RATE_LIMITED",
    "SNAPSHOT_EXPIRED",
    "SUBSCRIPTION_INVALID",
    "SUBSCRIPTION_CREDENTIAL_INVALID",
    "NO_AUTHORIZED_NODES",
    "NO_COMPATIBLE_NODES",
    "PERMISSION_REQUIRED",
    "NETWORK_CONFLICT",
    "COMPONENTS_UNAVAILABLE",
    "CONNECT_TIMEOUT",
    "NETWORK_RECOVERY_REQUIRED",
    "CLOCK_UNTRUSTED",
    "CONFIGURATION_REQUIRED",
    "POLICY_INVALID",
    "UPDATE_VERIFY_FAILED",
    "UPDATE_DOWNLOAD_FAILED",
    "STORAGE_LOCKED",
    "STORAGE_FAILED",
    "CANCELLED",
    "INVALID_INPUT",
};

constexpr std::array<ErrorCode, kErrorCodeCount> makeAll() {
  std::array<ErrorCode, kErrorCodeCount> all{};
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) all[i] = static_cast<ErrorCode>(i);
  return all;
}

constexpr std::array<ErrorCode, kErrorCodeCount> kAll = makeAll();
// INVALID_INPUT is 26 and the count 27, so the build stops if inserting or removing a code before
// it leaves the count unchanged.
static_assert(static_cast<std::size_t>(ErrorCode::INVALID_INPUT) + 1 == kErrorCodeCount);

}  // namespace

const std::array<ErrorCode, kErrorCodeCount>& allErrorCodes() { return kAll; }

// A value beyond the table, possible through a cast, yields an empty view.
std::string_view codeName(ErrorCode code) {
  auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::optional<ErrorCode> parseErrorCode(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

}  // namespace kestrove
