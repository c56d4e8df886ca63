// For tests: the code an operation failed with, or nothing when it succeeded, so that one
// EXPECT_EQ checks both the outcome and the exact code.
#pragma once

#include <optional>

#include "client/base/result.h"

namespace kestrove {

template <typename T>
std::optional<ErrorCode> failureCode(const Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().firstCode();
}

}  // namespace kestrove
