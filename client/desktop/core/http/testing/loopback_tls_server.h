// The shared HTTPS test server (client/base/testing/tls_test_server.h) under the names the
// desktop client's tests use.
#pragma once

#include "client/base/testing/tls_test_server.h"

namespace kestrove::desktop::testing {
using kestrove::testing::LoopbackTLSServer;
using kestrove::testing::ReceivedRequest;
using kestrove::testing::TestPKI;
using kestrove::testing::TLSConnection;
using kestrove::testing::UnansweredListener;
}  // namespace kestrove::desktop::testing
