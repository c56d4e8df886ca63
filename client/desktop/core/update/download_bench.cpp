// Throughput of an update download over loopback TLS: the transport alone (body read into
// memory), and the whole transfer of the download manager (positional writes to disk, flush and
// the SHA-256 verification of the finished file). Goal: at least 200 MB/s, so that a 100 MB
// package is never held up by the client.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "client/base/sha256.h"
#include "client/desktop/core/http/testing/loopback_tls_server.h"
#include "client/desktop/core/update/artifact_download.h"
#include "client/desktop/core/update/download_transport.h"
#include "client/desktop/core/update/testing/signed_release.h"

namespace kestrove::desktop {
namespace {

// Sets the size of the served body, the artifact's declared length and the rate calculation alike,
// 104857600 bytes, so the three must keep sharing it.
constexpr std::size_t kPackageBytes = 100 << 20;

// Built once, on the first call, and then shared by reference between the server handler and the
// benchmarks.
const std::string& package() {
  static const std::string body = [] {
    std::string b(kPackageBytes, '\0');
    // Takes bits 13 to 20 of a 64-bit product, which gives varied bytes that are the same in each
    // run: index 0 yields 0x00 and index 1 yields 0xBB.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }();
  return body;
}

void servePackage(testing::TLSConnection& c) {
  if (!c.readRequest()) return;
  c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package().size()) +
          "\r\nConnection: close\r\n\r\n");
  c.write(package());
}

void BM_DownloadTransport(benchmark::State& state) {
  testing::TestPKI pki;
  testing::LoopbackTLSServer server(pki, servePackage);
  SystemClock clock;
  HTTPSDownloadTransport transport(clock, {}, pki.caPEM());
  std::array<char, kDownloadChunkBytes> buffer{};
  for (auto _ : state) {
    auto response = transport.Open(Context::background(), server.url("/kn.deb"), 0, std::nullopt);
    // SkipWithError only marks the run as failed; the return is what leaves the loop.
    if (!response.ok()) {
      state.SkipWithError("open failed");
      return;
    }
    std::size_t total = 0;
    for (;;) {
      auto n = response->Body->Read(Context::background(), buffer);
      if (!n.ok()) {
        state.SkipWithError("read failed");
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    response->Body->Close();
    // Keeps the otherwise unused byte count, and with it the additions, from being optimised away.
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
// Rates are taken from wall-clock time, because the CPU time of this thread would leave out its
// waits for the socket.
BENCHMARK(BM_DownloadTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArtifactTransfer(benchmark::State& state) {
  testing::TestPKI pki;
  testing::LoopbackTLSServer server(pki, servePackage);
  SystemClock clock;
  auto transport = std::make_shared<HTTPSDownloadTransport>(clock, DownloadLimits{}, pki.caPEM());
  BuildConfig build = testing::releaseTestBuild(Ed25519PrivateKey::generate().value(),
                                                Ed25519PrivateKey::generate().value());
  build.trustedUpdateOrigins = {server.url("/")};
  protocol::Artifact artifact = testing::testArtifact("kn-1.3.0", "1.3.0");
  artifact.url = server.url("/kn.deb");
  artifact.bytes = static_cast<std::int64_t>(kPackageBytes);
  // The digest is computed from the very bytes the server sends, so the verification step runs to
  // its successful end. This also builds the package before the timed loop.
  artifact.sha256 = sha256Hex(package()).value();
  const std::string dir = std::filesystem::temp_directory_path() / "kn-download-bench";
  for (auto _ : state) {
    // Clearing the directory and selecting the artifact stay outside the measurement. The removal
    // makes each iteration a full transfer, with nothing left from the one before to resume or
    // reuse.
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    ArtifactDownload download(dir, build, transport, clock, diskFreeBytes);
    if (!download.Select(artifact).ok()) {
      state.SkipWithError("select failed");
      return;
    }
    state.ResumeTiming();
    if (!download.Start(Context::background()).ok()) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_ArtifactTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrove::desktop
