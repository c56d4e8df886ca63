// A full-size subscription as panels serve it: 5,000 links of every form, base64-encoded and
// wrapped at 76 characters with CRLF. The whole parse must stay far inside its 3 s bound.
#include <benchmark/benchmark.h>

#include <string>

#include "client/base/encoding.h"
#include "client/desktop/core/panel/subscription.h"

namespace kestrove::desktop {
namespace {

// The index fills the first eight hex digits, so 10 gives "0000000a-1c2d-...", and each line
// carries its own user id. The text is 36 characters and a terminator, which fits the 40-byte
// buffer.
std::string uuid(int i) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08x-1c2d-4e3f-8a7b-6c5d4e3f2a1b", i);
  return buffer;
}

// The remainder of `i` by 6 picks the link form. Host and credential contain `i`, so no two lines
// share connection fields; equal ones would be dropped as duplicates and the node count would fall
// short. The port stays valid for any non-negative index, since 1000 + 59999 is 60999.
std::string mixedLine(int i) {
  const std::string host = "node" + std::to_string(i) + ".edge.example.net";
  const std::string port = std::to_string(1000 + i % 60000);
  switch (i % 6) {
    case 0: {
      std::string json =
          R"({"v":"2","ps":"🇭🇰 香港 )" + std::to_string(i) + R"(","add":")" + host +
          R"(","port":")" + port + R"(","id":")" + uuid(i) +
          R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.net","path":"/ray","tls":"tls","sni":"cdn.example.net","fp":"chrome"})";
      return "vmess://" + base64Encode(json, Base64Form::Standard);
    }
    case 1:
      return "vless://" + uuid(i) + "@" + host + ":" + port +
             "?encryption=none&security=reality&sni=www.example.com&fp=chrome&pbk="
             "Xq3pN5sJ2m6Vb8cK1dL4fG7hR0tY9uW3eA5zQ2xC8vB&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-"
             "rprx-vision#%F0%9F%87%AF%F0%9F%87%B5%20%E4%B8%9C%E4%BA%AC%20" +
             std::to_string(i);
    case 2:
      return "vless://" + uuid(i) + "@" + host + ":" + port +
             "?encryption=none&security=tls&sni=" + host + "&type=tcp#TLS%20" + std::to_string(i);
    case 3:
      return "trojan://p%40ss" + std::to_string(i) + "@" + host + ":" + port + "?sni=" + host +
             "&allowInsecure=0#%E6%96%B0%E5%8A%A0%E5%9D%A1%20" + std::to_string(i);
    case 4:
      return "ss://" +
             base64Encode("chacha20-ietf-poly1305:pw" + std::to_string(i), Base64Form::Standard) +
             "@" + host + ":" + port + "#SS%20" + std::to_string(i);
    // A recognised but unsupported scheme still becomes a placeholder node, so these lines count
    // towards the 5,000 that the benchmark expects.
    default:
      return "hysteria2://secret" + std::to_string(i) + "@" + host + ":" + port + "?sni=x#H2";
  }
}

// Each 76 characters gain two for CRLF, which is the size divided by 38; the extra 2 covers a
// shorter last line. For 100 characters that reserves 100 + 2 + 2, exactly the two lines written.
std::string panelBody(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += mixedLine(i) + "\n";
  const std::string encoded = base64Encode(text, Base64Form::Standard);
  std::string wrapped;
  wrapped.reserve(encoded.size() + encoded.size() / 38 + 2);
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    wrapped.append(encoded, i, 76);
    wrapped += "\r\n";
  }
  return wrapped;
}

SubscriptionOptions buildOptions() {
  SubscriptionOptions options;
  options.capabilities = {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls",
                          "shadowsocks-aead"};
  options.confirmed = true;
  options.source = "v2board-explicit-v1";
  return options;
}

// The body is built once, outside the timed loop. `UsableNodes` is timed too, because the parse
// bound covers both steps.
void BM_ParseSubscription5000Mixed(benchmark::State& state) {
  const std::string body = panelBody(5000);
  const SubscriptionOptions options = buildOptions();
  for (auto _ : state) {
    auto parsed = ParseSubscription(Context::background(), body, options);
    // The exact count keeps the timing honest: if one link form began to be quarantined, less work
    // would otherwise look like a faster parse.
    if (!parsed.ok() || parsed->nodes.size() != 5000) {
      state.SkipWithError("the benchmark body did not parse into 5000 nodes");
      break;
    }
    ParsedNodes usable = UsableNodes(std::move(parsed).value());
    benchmark::DoNotOptimize(usable);
  }
  // Throughput is counted over the wrapped base64 bytes, not over the decoded text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["bodyBytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseSubscription5000Mixed)->Unit(benchmark::kMillisecond);

void BM_ParseShareLinkEachForm(benchmark::State& state) {
  const SubscriptionOptions options = buildOptions();
  const std::string line = mixedLine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto link = parseShareLink(line, 0, options);
    benchmark::DoNotOptimize(link);
  }
}
// The arguments 0 to 5 reach each branch of `mixedLine` once, giving one timing per link form.
BENCHMARK(BM_ParseShareLinkEachForm)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrove::desktop
