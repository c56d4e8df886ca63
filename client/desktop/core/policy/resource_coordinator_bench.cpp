// What the rule-resource coordinator does with a downloaded resource of 200,000 rules before it
// puts it in force: verify the policy, check the body against its descriptor (length, expiry,
// digest), decode and validate it as a rule set, and cache it in "rules.json" (encode, read back,
// atomic write). The download itself is served from memory. It runs at start-up, so it must stay
// well under 400 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "client/base/clock.h"
#include "client/base/ed25519.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/policy/resource_coordinator.h"
#include "client/desktop/core/policy/testing/rule_resources.h"
#include "client/desktop/core/policy/testing/signed_policy.h"

namespace kestrove::desktop {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

void BM_ApplyResource200kRules(benchmark::State& state) {
  const Ed25519PrivateKey key1 = Ed25519PrivateKey::generate().value();
  const Ed25519PrivateKey key2 = Ed25519PrivateKey::generate().value();
  const BuildConfig build = testing::policyTestBuild(key1, key2);
  const protocol::Rules large = testing::largeRules(150'000, 50'000);
  const auto resource = testing::publishResource(large, "cn-rules", 1, kNow);
  const std::string envelope = [&] {
    Policy policy = testing::testPolicy(build, 1, kNow);
    policy.routing.resource = resource.descriptor;
    return testing::signPolicy(key1, policy);
  }();
  auto transport = std::make_shared<testing::FakeTransport>();
  transport->on("/rules.json", 200, resource.body);
  FakeClock clock(kNow);
  ScratchDir dir;
  state.counters["bodyBytes"] = static_cast<double>(resource.body.size());
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh coordinator and cache each time, so every round downloads and caches anew.
    const std::string path = dir.file("rules.json");
    std::remove(path.c_str());
    auto store = std::make_shared<JSONStore<ResourceCache>>(path, kResourceCacheMaxBytes);
    auto rules = NewResourceCoordinator(testing::smallRules("baseline"), store, transport, clock,
                                        build);
    state.ResumeTiming();
    if (!(*rules)->Apply(Context::background(), envelope).ok()) {
      state.SkipWithError("apply failed");
      break;
    }
    state.PauseTiming();
    rules->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyResource200kRules)->Unit(benchmark::kMillisecond)->Iterations(5);

// The check of a body alone (digest, strict decode, rule validation), without policy or cache.
void BM_ValidateResource200kRules(benchmark::State& state) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  const BuildConfig build = testing::policyTestBuild(key, key);
  const auto resource =
      testing::publishResource(testing::largeRules(150'000, 50'000), "cn-rules", 1, kNow);
  for (auto _ : state) {
    auto rules = ValidateResource(resource.body, kNow, resource.descriptor, build);
    if (!rules.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(rules);
  }
}
BENCHMARK(BM_ValidateResource200kRules)->Unit(benchmark::kMillisecond)->Iterations(5);

// Writing the cache alone: canonical encoding of the body as a JSON text, the store's read-back
// check, and the atomic write with its flushes.
void BM_CacheResource200kRules(benchmark::State& state) {
  const auto resource =
      testing::publishResource(testing::largeRules(150'000, 50'000), "cn-rules", 1, kNow);
  ScratchDir dir;
  JSONStore<ResourceCache> store(dir.file("rules.json"), kResourceCacheMaxBytes);
  const ResourceCache cache{std::string(4096, 'e'), resource.body,
                            {ResourceIdentity{"cn-rules", resource.descriptor.sha256, 1}}};
  for (auto _ : state) {
    if (!store.Save(cache, Guard()).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_CacheResource200kRules)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kestrove::desktop
