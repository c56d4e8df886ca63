// Digest speed of a staged package: the check the worker and the staging run on the open file
// (SHA-256 through positional reads). Goal: at least 1 GB/s, so even a 2 GiB package is checked
// in about two seconds. The file is read from the page cache after the first pass, as it is right
// after it was copied.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/base/sha256.h"
#include "client/base/unique_fd.h"
#include "client/helper/update/staging.h"

namespace kestrove::helper {
namespace {

constexpr std::size_t kPackageBytes = 256 << 20;

void BM_StagedPackageDigest(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "kn-staged-package-bench.deb").string();
  std::string bytes(kPackageBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  UpdateArtifact artifact;
  artifact.bytes = static_cast<std::int64_t>(kPackageBytes);
  artifact.sha256 = sha256Hex(bytes).value();
  bytes.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  SystemClock clock;
  for (auto _ : state) {
    if (!validatePlatformUpdate(Context::background(), clock, fd.get(), artifact).ok()) {
      state.SkipWithError("digest mismatch");
      break;
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_StagedPackageDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrove::helper
