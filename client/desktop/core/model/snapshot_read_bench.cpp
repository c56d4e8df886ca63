// A 5,000-node subscription snapshot of about 3 MB read as the client reads it at start-up and
// after every sync: the typed read straight into the record (`DecodeStrict` with every check the
// record has), against RapidJSON's DOM over the same bytes. Two documents: the engine's uniform
// one (every node the same REALITY node, json_documents.h) and one as a real subscription gives
// it, made here by the client's own writer from nodes of every protocol and transport, with
// the optional members each one has, names of flags, cities and tags, addresses and host names
// of varied length. Each read builds its result and
// frees it inside the timed part, on the process's own heap with its default settings: the work
// a read costs the client, release included. json_reading_bench.cpp compares more readers and
// documents, with the release left out of the timing and a fixed heap.
//
// Compare medians of repetitions on a shared machine:
//   snapshot_read_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/base/json_codec.h"
#include "client/base/testing/json_documents.h"
#include "client/desktop/core/model/records.h"

namespace kestrove {
namespace {

const std::string& subscriptionDocument() {
  static const std::string doc = [] {
    desktop::Snapshot snapshot;
    const std::string& uniform = testing::snapshotDocument();
    if (!DecodeStrict(uniform, snapshot, uniform.size()).ok()) return std::string();
    std::uint64_t seed = 7;
    auto next = [&seed](std::uint64_t n) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::size_t>((seed >> 33) % n);
    };
    auto hex = [&](std::size_t n) {
      std::string out;
      for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[next(16)];
      return out;
    };
    const char* flags[] = {"\U0001F1ED\U0001F1F0 香港", "\U0001F1EF\U0001F1F5 东京",
                           "\U0001F1F8\U0001F1EC 新加坡", "\U0001F1FA\U0001F1F8 洛杉矶",
                           "\U0001F1E9\U0001F1EA Frankfurt", "\U0001F1F9\U0001F1FC 台北"};
    const char* regions[] = {"HK", "JP", "SG", "US", "DE", "TW"};
    const char* tags[] = {"", " | IPLC", " | 1.5x", " [BGP]", " - Netflix/Disney+", " 专线"};
    const char* groups[] = {"自动选择 | Auto", "Premium 高级线路", "Asia 亚洲", "Streaming 流媒体"};
    const char* fingerprints[] = {"chrome", "firefox", "safari", "randomized", "ios"};
    for (std::size_t i = 0; i < snapshot.nodes.size(); ++i) {
      desktop::ProxyNode& node = snapshot.nodes[i];
      const std::size_t place = next(6);
      node = desktop::ProxyNode{};
      node.id = hex(64);
      node.name = std::string(flags[place]) + " " + std::to_string(i % 97 + 1) + tags[next(6)];
      node.group = groups[next(4)];
      if (next(4) != 0) node.region = regions[place];
      node.order = static_cast<std::int64_t>(i);
      node.host = next(3) == 0 ? "203.0." + std::to_string(next(256)) + "." +
                                     std::to_string(next(256))
                               : regions[place] + std::to_string(i) + "-" + hex(next(12) + 2) +
                                     ".edge-node.example-cdn.net";
      node.port = static_cast<std::int64_t>(next(3) == 0 ? 443 : 10000 + next(50000));
      node.credential = hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
      node.transport = "tcp";
      node.security = "tls";
      node.compatible = true;
      node.tcp = true;
      node.udp = next(2) == 0;
      node.ipv6 = next(3) == 0 ? "verified" : "unknown";
      node.connectionFingerprint = hex(64);
      node.source = "subscription";
      switch (i % 6) {
        case 0:  // REALITY
          node.protocol = "vless";
          node.security = "reality";
          node.sni = "www.microsoft.com";
          node.flow = "xtls-rprx-vision";
          node.publicKey = "Ck2d1bS1yVqk3wZ0Zx0Jb3p9P3rUe2W0x9d3gZfG1Tk";
          node.shortId = hex(2 * (next(8) + 1));
          node.fingerprint = fingerprints[next(5)];
          break;
        case 1:  // vless over WebSocket and TLS
          node.protocol = "vless";
          node.transport = "ws";
          node.sni = node.host;
          node.wsPath = "/" + hex(16) + "?ed=2048";
          node.wsHost = node.host;
          node.fingerprint = fingerprints[next(5)];
          break;
        case 2:  // vmess over WebSocket
          node.protocol = "vmess";
          node.method = "auto";
          node.transport = "ws";
          node.sni = node.host;
          node.wsPath = "/vmess";
          break;
        case 3:
          node.protocol = "trojan";
          node.credential = hex(24);
          node.sni = node.host;
          break;
        case 4:
          node.protocol = "shadowsocks";
          node.method = next(2) == 0 ? "chacha20-ietf-poly1305" : "2022-blake3-aes-128-gcm";
          node.credential = hex(32);
          node.security = "none";
          break;
        default:  // a protocol this client cannot use, listed as such
          node.protocol = "unsupported";
          node.security = "none";
          node.compatible = false;
          node.incompatibility = "PROTOCOL_UNSUPPORTED";
          node.tcp = false;
          node.udp = false;
          break;
      }
    }
    return EncodeJSON(snapshot).valueOr(std::string());
  }();
  return doc;
}

void typedRead(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    std::optional<desktop::Snapshot> snapshot;
    if (!DecodeStrict(doc, snapshot.emplace(), doc.size()).ok()) {
      state.SkipWithError("document refused");
      return;
    }
    benchmark::DoNotOptimize(*snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["input_MB"] = static_cast<double>(doc.size()) / 1048576.0;
}

void rapidRead(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    std::optional<rapidjson::Document> tree;
    if (tree.emplace().Parse(doc.data(), doc.size()).HasParseError()) {
      state.SkipWithError("document refused");
      return;
    }
    benchmark::DoNotOptimize(*tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["input_MB"] = static_cast<double>(doc.size()) / 1048576.0;
}

void BM_Snapshot_StrictTyped(benchmark::State& s) { typedRead(s, testing::snapshotDocument()); }
void BM_Snapshot_RapidJSON(benchmark::State& s) { rapidRead(s, testing::snapshotDocument()); }
void BM_Subscription_StrictTyped(benchmark::State& s) { typedRead(s, subscriptionDocument()); }
void BM_Subscription_RapidJSON(benchmark::State& s) { rapidRead(s, subscriptionDocument()); }

BENCHMARK(BM_Snapshot_StrictTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Subscription_StrictTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Subscription_RapidJSON)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove
