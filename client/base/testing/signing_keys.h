#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "client/base/ed25519.h"

namespace kestrove::testing {

// A test suite with two fresh signing keys, made once for all its tests: the first as the build's
// trusted key, the second as another trusted key or as a stranger's.
class SigningKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<Keys>(Keys{Ed25519PrivateKey::generate().value(),
                                        Ed25519PrivateKey::generate().value()});
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static const Ed25519PrivateKey& key1() { return keys_->first; }
  static const Ed25519PrivateKey& key2() { return keys_->second; }

 private:
  struct Keys {
    Ed25519PrivateKey first;
    Ed25519PrivateKey second;
  };
  static inline std::unique_ptr<Keys> keys_;
};

}  // namespace kestrove::testing
