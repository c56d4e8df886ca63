/*
 * Measures the throughput of the hexadecimal, base64 and SHA-256 routines over inputs from a few
 * dozen bytes up to one mebibyte. The benchmarks build their input before the timed loop, then
 * pass each result to DoNotOptimize so that the compiler cannot drop the call as unused. The byte
 * counts reported afterwards turn the timings into bytes per second.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "client/base/encoding.h"
#include "client/base/sha256.h"

namespace kestrove {
namespace {

std::string bytesOf(std::size_t n) {
  std::string out(n, '\0');
  // The factor 131 is odd, so the pattern runs through all 256 byte values before it repeats: 7,
  // 138, 13 and so on.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return out;
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = bytesOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base64Encode(bytes, Base64Form::Standard));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(32)->Arg(1024)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text =
      base64Encode(bytesOf(static_cast<std::size_t>(state.range(0))), Base64Form::UrlUnpadded);
  for (auto _ : state) benchmark::DoNotOptimize(base64Decode(text, Base64Form::UrlUnpadded));
  // Decoding speed is counted in characters of text read, not in bytes produced.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(32)->Arg(1024)->Arg(1 << 20);

void BM_HexEncode(benchmark::State& state) {
  const std::string bytes = bytesOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hexEncode(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexEncode)->Arg(32)->Arg(1 << 20);

void BM_HexDecode(benchmark::State& state) {
  const std::string text = hexEncode(bytesOf(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(hexDecode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HexDecode)->Arg(64)->Arg(1 << 20);

void BM_Sha256(benchmark::State& state) {
  const std::string bytes = bytesOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1024)->Arg(1 << 20);

void BM_Sha256Streaming(benchmark::State& state) {
  const std::string bytes = bytesOf(1 << 20);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Sha256 hash;
    // The 1 MiB message is fed in 256 updates of 4096 bytes or 16 of 65536; substr would shorten a
    // last chunk that did not fit.
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
      benchmark::DoNotOptimize(hash.update(std::string_view(bytes).substr(pos, chunk)));
    }
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Sha256Streaming)->Arg(4096)->Arg(65536);

}  // namespace
}  // namespace kestrove
