// One hello and one "status" over the helper's socket: the client's checks of the socket and the
// key file, the connection, the signed hello and the reply, against a server that reads and signs
// with the same wire code as the helper. Goal: under 2 ms median.
#include <benchmark/benchmark.h>

#include <string>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/helper_link/helper_pipe.h"
#include "client/desktop/core/helper_link/testing/fake_helper.h"

namespace kestrove::desktop {
namespace {

void BM_HelloAndStatus(benchmark::State& state) {
  ScratchDir dir;
  {
    testing::FakeHelper helper(dir.path());
    SystemClock clock;
    HelperPipe pipe(helper.endpoint(), clock, osRandom());
    protocol::Request status;
    status.action = "status";
    for (auto _ : state) {
      Result<protocol::Response> reply = pipe.exchange(Context::background(), status);
      if (!reply.ok()) {
        state.SkipWithError(reply.error().describe().c_str());
        break;
      }
      benchmark::DoNotOptimize(reply);
    }
  }
}
BENCHMARK(BM_HelloAndStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrove::desktop
