// A stand-in desktop client for the end-to-end tests of the helper link: installed as the client
// executable that the helper verifies, it drives the real `NativeDriver` against the helper's
// socket. It takes nothing from its command line (the helper judges that), only from its
// environment:
//   KN_E2E_ROOT      the test root the helper runs below (its socket and key file are there);
//                    empty for a helper at the machine's own paths
//   KN_E2E_PRODUCT   the product id
//   KN_E2E_BUILD     the build id
//   KN_E2E_NODE      the node's address (default 192.0.2.10)
//   KN_E2E_SIGNALS   the directory the "wait:<name>" step watches
//   KN_E2E_LOG       a file that receives every line as well (e2e_steps.h)
//   KN_E2E_STEPS     comma-separated steps: "initialize", "status", "prepare" (the driver's
//                    step alone), "connect" and "disconnect" (the connection controller over the
//                    driver), "cleanup", "wait:<name>" (until <signals>/<name> exists, at most
//                    60 s), "bench:<n>" (n hello and status exchanges, the median printed),
//                    "connects:<n>" (n connects and disconnects, the median connect printed),
//                    "map:<n>" (n executable mappings of protected system libraries, taken in
//                    turn, one page each), "flood:<s>" (status exchanges one after another for s
//                    seconds, how many and how many were served printed),
//                    "paced:<n>" (n hello and status exchanges 750 ms apart, as often as the
//                    heartbeat comes, their wall time's median and 99th percentile printed),
//                    "stage" (hands the update of KN_E2E_ARTIFACT, the package KN_E2E_PACKAGE and
//                    the release envelope in the file KN_E2E_ENVELOPE to the helper, as the
//                    client's update installer does)
// It prints one line per step: the step, then "ok" or the error code, then what the step saw.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/desktop/core/connection/network_controller.h"
#include "client/desktop/core/helper_link/native_driver.h"
#include "tests/helper_link/e2e_candidate.h"
#include "tests/helper_link/e2e_steps.h"

namespace kd = kestrove::desktop;

namespace {

std::string env(const char* name) { return kd::testing::stepEnvironment(name); }
std::string outcome(const kestrove::Status& status) { return kd::testing::stepOutcome(status); }

kd::testing::StepLog* stepLog = nullptr;
void say(const std::string& line) { stepLog->say(line); }

std::string proofText(const std::optional<kd::NetworkProof>& proof) {
  if (!proof) return "none";
  std::string text;
  for (const auto& [name, flag] : {std::pair{"tcp", proof->TCP}, std::pair{"udp", proof->UDP},
                                   std::pair{"dns", proof->DNS}, std::pair{"ipv6", proof->IPv6}}) {
    if (!flag) continue;
    if (!text.empty()) text += "+";
    text += name;
  }
  return text.empty() ? "nothing" : text;
}

std::string controllerLine(const char* step, const kestrove::Status& result,
                           const kd::NetworkController& controller) {
  const kd::NetworkStatus view = controller.View();
  return std::string(step) + " " + outcome(result) +
         " state=" + std::string(kd::connectionStateName(view.State)) +
         " proof=" + proofText(view.Proof);
}

kd::Candidate candidate() {
  return kd::testing::e2eCandidate(env("KN_E2E_NODE").empty() ? "192.0.2.10" : env("KN_E2E_NODE"),
                                   kestrove::SystemClock().wallMs());
}

}  // namespace

int main() {
  kd::testing::StepLog log;
  stepLog = &log;
  const std::string root = env("KN_E2E_ROOT");
  const std::string product = env("KN_E2E_PRODUCT");
  kd::HelperEndpoint endpoint;
  endpoint.socketPath = root + "/run/" + product + ".helper.v1";
  endpoint.keyPath = root + "/opt/" + product + "-service/server-public.pem";
  endpoint.trustedRoot = root.empty() ? "/" : root;
  endpoint.productId = product;
  endpoint.buildId = env("KN_E2E_BUILD");

  kestrove::SystemClock clock;
  kd::NativeDriver::Options options;
  options.endpoint = endpoint;
  options.manifest.buildId = endpoint.buildId;
  options.failed = [](kestrove::ErrorCode code) {
    say("failed " + std::string(kestrove::codeName(code)));
  };
  auto shared = std::make_shared<kd::NativeDriver>(options, clock, kestrove::osRandom());
  kd::NativeDriver& driver = *shared;
  kd::NetworkController controller(shared, nullptr, clock);

  std::stringstream steps(env("KN_E2E_STEPS"));
  std::string step;
  while (std::getline(steps, step, ',')) {
    const kestrove::Context ctx = kestrove::Context::background();
    if (step == "initialize") {
      (void)driver.Initialize(ctx);
      say(std::string("initialize ok verified=") + (driver.Verified() ? "true" : "false"));
    } else if (step == "status") {
      kestrove::Result<kd::HelperStatus> status = driver.QueryStatus(ctx);
      say("status " + (status.ok() ? std::string("ok") : outcome(status.error())) +
          " state=" + (status.ok() ? status->stateName : std::string()));
    } else if (step == "prepare") {
      kestrove::Result<std::string> ticket = driver.Prepare(ctx, candidate());
      say("prepare " + (ticket.ok() ? std::string("ok") : outcome(ticket.error())));
    } else if (step == "connect") {
      const kestrove::Status result = controller.Connect(ctx, candidate());
      say(controllerLine("connect", result, controller));
    } else if (step == "disconnect") {
      const kestrove::Status result = controller.Disconnect(ctx);
      say(controllerLine("disconnect", result, controller));
    } else if (step == "cleanup") {
      say("cleanup " + outcome(driver.Cleanup(ctx)));
    } else if (step == "stage") {
      std::ifstream file(env("KN_E2E_ENVELOPE"), std::ios::binary);
      std::stringstream envelope;
      envelope << file.rdbuf();
      say("stage " + outcome(driver.Install(ctx, env("KN_E2E_ARTIFACT"), env("KN_E2E_PACKAGE"),
                                            envelope.str())));
    } else if (step.rfind("map:", 0) == 0) {
      const int n = std::atoi(step.c_str() + 4);
      const char* const libraries[] = {"/lib/x86_64-linux-gnu/libc.so.6",
                                       "/lib/x86_64-linux-gnu/libm.so.6",
                                       "/lib/x86_64-linux-gnu/libz.so.1"};
      int made = 0;
      for (int i = 0; i < n; ++i) {
        const int fd = ::open(libraries[i % 3], O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        void* at = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (at == MAP_FAILED) break;
        ++made;
      }
      say(step + (made == n ? " ok" : " failed") + " made=" + std::to_string(made));
    } else if (step.rfind("flood:", 0) == 0) {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(step.c_str() + 6));
      int count = 0;
      int served = 0;
      while (std::chrono::steady_clock::now() < until) {
        ++count;
        if (driver.QueryStatus(ctx).ok()) ++served;
      }
      say("flood ok count=" + std::to_string(count) + " served=" + std::to_string(served));
    } else if (step.rfind("wait:", 0) == 0) {
      say(kd::testing::waitStep(step));
    } else if (step.rfind("bench:", 0) == 0 || step.rfind("connects:", 0) == 0 ||
               step.rfind("paced:", 0) == 0) {
      const bool connects = step[0] == 'c';
      const bool paced = step[0] == 'p';
      const int n = std::atoi(step.c_str() + step.find(':') + 1);
      std::vector<double> micros;
      std::string failure;
      for (int i = 0; i < n && failure.empty(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (connects) {
          const kestrove::Status result = controller.Connect(ctx, candidate());
          if (!result.ok()) failure = outcome(result);
        } else if (!driver.QueryStatus(ctx).ok()) {
          failure = "error";
        }
        micros.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - start).count());
        if (connects && !controller.Disconnect(ctx).ok()) failure = "disconnect";
        if (paced) std::this_thread::sleep_until(start + std::chrono::milliseconds(750));
      }
      std::sort(micros.begin(), micros.end());
      const auto at = [&](double share) {
        if (micros.empty()) return 0.0;
        const double rank = share * static_cast<double>(micros.size() - 1) + 0.5;
        const auto index = static_cast<std::size_t>(rank);
        return micros[std::min(index, micros.size() - 1)];
      };
      char figures[96];
      std::snprintf(figures, sizeof figures, paced ? "%.0f p99_us=%.0f" : "%.0f",
                    micros.empty() ? 0.0 : micros[micros.size() / 2], at(0.99));
      say(step.substr(0, step.find(':')) + " " + (failure.empty() ? "ok" : failure) +
          " median_us=" + figures);
    } else {
      say(step + " unknown");
    }
  }
  return 0;
}
