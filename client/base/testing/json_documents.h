// The large documents that the JSON engine's benchmarks read, built the same way every time: a
// rule document (16 sections of long arrays of short strings, about 32 MB) and a 5,000-node
// snapshot (about 3 MB).
#pragma once

#include <cstdint>
#include <string>

namespace kestrove::testing {

// Builds two JSON texts by plain string appending, with no JSON library involved, so commas,
// quotes and closing brackets are all placed by hand. Each function fills a function-local static
// on its first call, which C++ makes safe for concurrent callers, and later calls return a
// reference to that same string. The first call therefore bears the whole building cost, so make
// it before starting a timer. The rule document varies its strings with a fixed-seed generator,
// while the snapshot varies its nodes only by their index.
inline const std::string& ruleSetDocument() {
  static const std::string doc = [] {
    std::string out = R"({"schemaVersion":2,"sections":[)";
    std::uint64_t seed = 42;
    // Unsigned overflow wraps modulo 2^64, which this recurrence relies on. The shift keeps the
    // top 31 bits, because the low bits of such a generator repeat with short periods.
    auto next = [&seed] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<unsigned>(seed >> 33);
    };
    const char* targets[] = {"direct", "proxy", "ai", "block"};
    for (int s = 0; s < 16; ++s) {
      if (s) out += ',';
      out += R"({"target":")";
      out += targets[s % 4];
      out += R"(","domains":[)";
      for (int i = 0; i < 72000; ++i) {
        if (i) out += ',';
        out += "\"domain:";
        // Gives 5 to 16 letters: a draw of 25 leaves 1 after the modulo, so 6.
        const unsigned len = 5 + next() % 12;
        for (unsigned k = 0; k < len; ++k) out += static_cast<char>('a' + next() % 26);
        out += i % 3 ? ".com\"" : ".cn\"";
      }
      out += R"(],"ips":[)";
      for (int i = 0; i < 20000; ++i) {
        if (i) out += ',';
        // The first octet stays below 224, where IPv4 multicast starts, and the zero last octet
        // leaves no host bits set under /24.
        out += '"' + std::to_string(next() % 224) + '.' + std::to_string(next() % 256) + '.' +
               std::to_string(next() % 256) + ".0/24\"";
      }
      out += "]}";
    }
    out += "]}";
    return out;
  }();
  return doc;
}

inline const std::string& snapshotDocument() {
  static const std::string doc = [] {
    const std::string digest(64, 'a');
    std::string out =
        R"({"productId":"kestrove-network","environment":"production","adapterId":"panel",)"
        R"("accountId":"acc-1","sessionGeneration":"6f1c2b7e-1d2a-4c41-9a7e-0c1e5b0f9d11",)"
        R"("opSeq":12,"account":{"accountId":"acc-1","email":"user@example.com",)"
        R"("planName":"Pro","sessionStatus":"valid","serviceAllowed":"yes","banned":"no",)"
        R"("hasPlan":"yes","trafficExhausted":"no","expiryKind":"finite",)"
        R"("expiresAt":"2027-01-01T00:00:00Z","quotaKind":"finite","usedBytes":"123456",)"
        R"("quotaBytes":"1073741824000","resetAt":null,"observedAt":"2026-12-16T05:00:00Z",)"
        R"("sourceEndpointId":"api-1","authorizationEvidence":"panel:subscribe"},"nodes":[)";
    for (int i = 0; i < 5000; ++i) {
      if (i) out += ',';
      const std::string n = std::to_string(i);
      // Only name, order and host differ between nodes; the id is the same digest in each, so it
      // cannot serve as a unique key. Index 7 gives the bare number 7 as order and
      // node7.example.com as host.
      out +=
          R"({"id":")" + digest + R"(","name":"节点 )" + n + R"( 东京","group":"Asia",)" +
          R"("region":"JP","order":)" + n + R"(,"protocol":"vless","host":"node)" + n +
          R"(.example.com","port":443,"credential":"0b5f6a8e-2c1d-4e6f-8a9b-1c2d3e4f5a6b",)"
          R"("transport":"tcp","security":"reality","sni":"www.example.com",)"
          R"("flow":"xtls-rprx-vision","publicKey":"Ck2d1bS1yVqk3wZ0Zx0Jb3p9P3rUe2W0x9d3gZfG1Tk",)"
          R"("shortId":"6ba85179e30d4fc2","fingerprint":"chrome","compatible":true,)"
          R"("incompatibility":null,"tcp":true,"udp":true,"ipv6":"unknown",)"
          R"("connectionFingerprint":")" +
          digest + R"(","source":"subscription"})";
    }
    // The two times lie 3,600,000 apart, which in milliseconds equals the 3600 seconds of
    // maxAgeAtCommitSec; change them together.
    out += R"(],"fullSyncCompletedAt":1765860000000,"usableUntil":1765863600000,)"
           R"("maxAgeAtCommitSec":3600,"quarantinedNodeCount":0,"authoritativeEmpty":false,)"
           R"("contentHash":")" +
           digest + "\"}";
    return out;
  }();
  return doc;
}

}  // namespace kestrove::testing
