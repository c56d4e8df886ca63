#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/task_group.h"
#include "client/desktop/core/telemetry/telemetry.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::desktop {
namespace {

using testing::FakeTransport;

// Recorders, explicit flushes, the sender on a moving clock and observed requests all at once:
// below the queue's bound every event is sent exactly once and the file stays readable.
TEST(TelemetryConcurrency, EveryEventIsSentOnceWhateverRunsAlongside) {
  ScratchDir dir;
  FakeClock clock;
  auto transport = std::make_shared<FakeTransport>(FakeTransport::response(204));
  BuildConfig build;
  build.updateFeedUrls = {"https://t1.kestrove.net/feed"};
  auto telemetry = NewTelemetry(
      dir.file("telemetry.json"), transport,
      [] {
        return TelemetryInfo{"", "1", "linux", "x64", "test"};
      },
      build, clock);
  auto inner = std::make_shared<FakeTransport>(FakeTransport::response(200));
  ObservedTransport observed(inner, telemetry, clock);

  constexpr int kRecorders = 4;
  constexpr int kEach = 200;
  std::atomic<int> recordersLeft{kRecorders};
  {
    TaskGroup sender;
    sender.spawn([&](const Context& ctx) { telemetry->Run(ctx); });

    TaskGroup workers;
    for (int t = 0; t < kRecorders; ++t) {
      workers.spawn([&, t](const Context&) {
        for (int n = 0; n < kEach; ++n) {
          telemetry->Record("e",
                            JSONValue::object({{"t", JSONValue::number(std::to_string(t))},
                                               {"n", JSONValue::number(std::to_string(n))}}),
                            n % 50 == 0);
          if (n % 20 == 0) (void)telemetry->Recent(10);
        }
        recordersLeft.fetch_sub(1);
      });
    }
    workers.spawn([&](const Context&) {
      while (recordersLeft.load() > 0) (void)telemetry->Flush(Context::background());
    });
    workers.spawn([&](const Context&) {
      while (recordersLeft.load() > 0) telemetry->Persist();
    });
    workers.spawn([&](const Context&) {
      const char* hosts[] = {"https://a.kestrove.net/x", "https://b.kestrove.net/x",
                             "https://c.kestrove.net/x"};
      for (int i = 0; recordersLeft.load() > 0; ++i) {
        HTTPRequest request;
        request.URL = hosts[i % 3];
        (void)observed.Request(Context::background(), request);
      }
    });
    workers.spawn([&](const Context&) {
      while (recordersLeft.load() > 0) clock.advance(std::chrono::seconds(1));
    });
    workers.wait();
    sender.stop();
  }
  ASSERT_TRUE(telemetry->Flush(Context::background()).ok());
  EXPECT_TRUE(telemetry->Recent(2000).empty());

  std::map<std::pair<std::string, std::string>, int> seen;
  int api = 0;
  for (const HTTPRequest& request : transport->requests()) {
    Result<JSONValue> body = StrictJSON(request.Body, request.Body.size(), kPlainJSON);
    ASSERT_TRUE(body.ok());
    for (const JSONValue& event : body->find("events")->items()) {
      if (event.find("type")->stringValue() == "api") {
        ++api;
        continue;
      }
      ++seen[{event.find("t")->numberText(), event.find("n")->numberText()}];
    }
  }
  EXPECT_EQ(api, 3) << "one first sight per host";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRecorders * kEach));
  for (const auto& [key, count] : seen) {
    ASSERT_EQ(count, 1) << key.first << "/" << key.second;
  }

  telemetry->Persist();
  Result<TelemetryQueue> stored = DecodeTelemetryQueue(readFile(dir.file("telemetry.json")));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->install, telemetry->Install());
  EXPECT_TRUE(stored->events.empty());
}

}  // namespace
}  // namespace kestrove::desktop
