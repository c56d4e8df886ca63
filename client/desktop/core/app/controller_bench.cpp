// Building the application view of a 5,000-node snapshot and publishing it: every state change
// republishes the whole view, so this bounds how often the page can be told about one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "client/desktop/core/app/testing/controller_fixture.h"

namespace kestrove::desktop {
namespace {

// A subscription of `n` Trojan servers with distinct names and hosts.
std::string subscriptionOf(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    const std::string host = "node" + std::to_string(i) + ".example.com";
    body += "trojan://secret@" + host + ":443?security=tls&sni=" + host + "#JP%20Tokyo%20" +
            std::to_string(i) + "\n";
  }
  return body;
}

// The node list the panel serves, ahead of the rig's own two-node answer.
void serveNodes(testing::ControllerRig& rig, std::string body) {
  rig.transport->onRequest = [body = std::move(body)](
                                 const Context&,
                                 const HTTPRequest& request) -> std::optional<testing::FakeTransport::Answer> {
    if (request.URL.find(testing::kNodesPath) == std::string::npos) return std::nullopt;
    return testing::FakeTransport::response(200, body);
  };
}

// The rig's controller logged in with the 5,000-node snapshot committed; null (and the
// benchmark marked failed) when it was not.
Controller* loggedInWith5000Nodes(testing::ControllerRig& rig, benchmark::State& state) {
  serveNodes(rig, subscriptionOf(5000));
  Controller& controller = rig.make();
  const CommandResult login = controller.Command(
      Context::background(), R"({"type":"login","email":"user@example.com","password":"s"})");
  if (!login.ok || login.state.nodes.size() != 5000) {
    state.SkipWithError("the 5,000-node snapshot was not committed");
    return nullptr;
  }
  return &controller;
}

void BM_ViewOf5000Nodes(benchmark::State& state) {
  testing::ControllerRig rig;
  Controller* const loggedIn = loggedInWith5000Nodes(rig, state);
  if (loggedIn == nullptr) return;
  Controller& controller = *loggedIn;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const AppView view = controller.View();
    Result<std::string> text = EncodeAppView(view);
    bytes = text.ok() ? text->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["view_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewOf5000Nodes)->Unit(benchmark::kMillisecond);

// The same through the publishing task: one change signal, one view, one listener call.
void BM_PublishOf5000Nodes(benchmark::State& state) {
  testing::ControllerRig rig;
  Controller* const loggedIn = loggedInWith5000Nodes(rig, state);
  if (loggedIn == nullptr) return;
  Controller& controller = *loggedIn;
  ChangeQueue published;
  auto unsubscribe = controller.Subscribe([&](const AppView& view) {
    Result<std::string> text = EncodeAppView(view);
    benchmark::DoNotOptimize(text);
    published.notify();
  });
  for (auto _ : state) {
    // "state" changes nothing but signals a change, as every command does.
    (void)controller.Command(Context::background(), R"({"type":"state"})");
    published.wait(Context::background());
  }
  unsubscribe();
}
BENCHMARK(BM_PublishOf5000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove::desktop
