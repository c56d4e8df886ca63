// A stand-in desktop client for the end-to-end tests of the helper link: installed as the client
// executable that the helper verifies, it drives the real `NativeDriver` against the helper's
// socket. It takes nothing from its command line (the helper judges that), only from its
// environment:
//   KN_E2E_ROOT      the test root the helper runs below (its socket and key file are there)
//   KN_E2E_PRODUCT   the product id
//   KN_E2E_BUILD     the build id
//   KN_E2E_STEPS     comma-separated steps: "initialize", "status", "connect", "cleanup",
//                    "bench:<n>" (n hello and status exchanges, the median printed)
// It prints one line per step: the step, then "ok" or the error code, then what the step saw.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/desktop/core/helper_link/native_driver.h"

namespace kd = kestrove::desktop;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string outcome(const kestrove::Status& status) {
  if (status.ok()) return "ok";
  const std::optional<kestrove::ErrorCode> code = status.error().firstCode();
  return code ? std::string(kestrove::codeName(*code)) : "error";
}

kd::Candidate candidate() {
  kd::Candidate c;
  c.Node.protocol = "trojan";
  c.Node.host = "192.0.2.10";
  c.Node.port = 443;
  c.Node.credential = "secret";
  c.Node.transport = "tcp";
  c.Node.security = "tls";
  c.Node.sni = "node.example";
  c.Node.compatible = c.Node.tcp = c.Node.udp = true;
  c.Mode = "rule";
  c.AuthorizedUntil = kestrove::SystemClock().wallMs() + 3'600'000;
  return c;
}

}  // namespace

int main() {
  const std::string root = env("KN_E2E_ROOT");
  const std::string product = env("KN_E2E_PRODUCT");
  kd::HelperEndpoint endpoint;
  endpoint.socketPath = root + "/run/" + product + ".helper.v1";
  endpoint.keyPath = root + "/opt/" + product + "-service/server-public.pem";
  endpoint.trustedRoot = root;
  endpoint.productId = product;
  endpoint.buildId = env("KN_E2E_BUILD");

  kestrove::SystemClock clock;
  kd::NativeDriver::Options options;
  options.endpoint = endpoint;
  options.manifest.buildId = endpoint.buildId;
  options.failed = [](kestrove::ErrorCode code) {
    std::printf("failed %s\n", std::string(kestrove::codeName(code)).c_str());
  };
  kd::NativeDriver driver(options, clock, kestrove::osRandom());

  std::stringstream steps(env("KN_E2E_STEPS"));
  std::string step;
  while (std::getline(steps, step, ',')) {
    const kestrove::Context ctx = kestrove::Context::background();
    if (step == "initialize") {
      (void)driver.Initialize(ctx);
      std::printf("initialize ok verified=%s\n", driver.Verified() ? "true" : "false");
    } else if (step == "status") {
      kestrove::Result<kd::HelperStatus> status = driver.QueryStatus(ctx);
      std::printf("status %s state=%s\n", status.ok() ? "ok" : outcome(status.error()).c_str(),
                  status.ok() ? status->stateName.c_str() : "");
    } else if (step == "connect") {
      kestrove::Result<std::string> ticket = driver.Prepare(ctx, candidate());
      std::printf("prepare %s\n", ticket.ok() ? "ok" : outcome(ticket.error()).c_str());
    } else if (step == "cleanup") {
      std::printf("cleanup %s\n", outcome(driver.Cleanup(ctx)).c_str());
    } else if (step.rfind("bench:", 0) == 0) {
      const int n = std::atoi(step.c_str() + 6);
      std::vector<double> micros;
      for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!driver.QueryStatus(ctx).ok()) break;
        micros.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - start).count());
      }
      std::sort(micros.begin(), micros.end());
      std::printf("bench %s median_us=%.0f\n", micros.size() == static_cast<std::size_t>(n) ? "ok" : "error",
                  micros.empty() ? 0.0 : micros[micros.size() / 2]);
    } else {
      std::printf("%s unknown\n", step.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
