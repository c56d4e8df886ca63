// Typed decoding (with every validation) and canonical writing of a 5,000-node snapshot.
#include <benchmark/benchmark.h>

#include <string>

#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {
namespace {

// The record has to satisfy every validation rule, because the decoding benchmark refuses it
// otherwise.
Snapshot bigSnapshot() {
  const std::string digest(64, 'a');
  Snapshot s;
  s.productId = "kestrove-network";
  s.environment = "production";
  s.adapterId = "panel";
  s.accountId = "acc-1";
  s.sessionGeneration = "6f1c2b7e-1d2a-4c41-9a7e-0c1e5b0f9d11";
  s.opSeq = 12;
  // The values are matched to Account's members by position. Most are texts, so reordering those
  // members could shift values without a compile error.
  s.account = {"acc-1",
               "user@example.com",
               "Pro",
               "valid",
               "yes",
               "no",
               "yes",
               "no",
               "finite",
               "2027-01-01T00:00:00Z",
               "finite",
               "123456",
               "1073741824000",
               std::nullopt,
               "2026-12-16T05:00:00Z",
               "api-1",
               "panel:subscribe"};
  // 5000 is the largest node count a snapshot may hold. The nodes share one id, which passes
  // because validation looks at its form and not at uniqueness.
  for (int i = 0; i < 5000; ++i) {
    ProxyNode n;
    n.id = digest;
    n.name = "节点 " + std::to_string(i) + " 东京";
    n.group = "Asia";
    n.region = "JP";
    n.order = i;
    n.protocol = "vless";
    n.host = "node" + std::to_string(i) + ".example.com";
    n.port = 443;
    n.credential = "0b5f6a8e-2c1d-4e6f-8a9b-1c2d3e4f5a6b";
    n.transport = "tcp";
    n.security = "reality";
    n.sni = "www.example.com";
    n.flow = "xtls-rprx-vision";
    n.publicKey = "Ck2d1bS1yVqk3wZ0Zx0Jb3p9P3rUe2W0x9d3gZfG1Tk";
    n.shortId = "6ba85179e30d4fc2";
    n.fingerprint = "chrome";
    n.compatible = true;
    n.tcp = true;
    n.udp = true;
    n.ipv6 = "unknown";
    n.connectionFingerprint = digest;
    n.source = "subscription";
    s.nodes.push_back(std::move(n));
  }
  s.fullSyncCompletedAt = 1765860000000;
  s.maxAgeAtCommitSec = 3600;
  // This is exactly the latest time allowed for the age above; one millisecond more would be
  // refused.
  s.usableUntil = s.fullSyncCompletedAt + 3600 * 1000;
  s.contentHash = digest;
  return s;
}

void BM_DecodeStrict_Snapshot(benchmark::State& state) {
  // The text is built once, outside the timed loop.
  const std::string doc = EncodeJSON(bigSnapshot()).value();
  for (auto _ : state) {
    // A fresh target each round means that creating and destroying the nodes is part of the
    // measured time.
    Snapshot s;
    // A refusal marks the run as an error, so a quick failure cannot pass for a fast decode.
    if (!DecodeStrict(doc, s, 33554432).ok()) state.SkipWithError("snapshot refused");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_EncodeJSON_SnapshotRecord(benchmark::State& state) {
  const Snapshot s = bigSnapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = EncodeJSON(s);
    // The record never changes, so the last length stands for each round when throughput is worked
    // out below.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_DecodeStrict_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJSON_SnapshotRecord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove::desktop
