// The memory the helper takes for the largest request line it reads: the line read through its
// 4096-byte buffer as the helper reads it, then decoded in the helper's mode, each element of
// the lines below as small as the format allows. The goal: a peak of at most 4 times the line.
// The peak is counted by this program's own operator new (every allocation of the read and the
// decoding, the release of the result included in each iteration), reported as `peak_per_line`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "client/protocol/helper_wire.h"
#include "client/protocol/line_framing.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t n) {
  // The size is kept in front of the block, so that a release knows what it gives back.
  auto* block = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (block == nullptr) throw std::bad_alloc();
  *block = n;
  const std::size_t live = liveBytes.fetch_add(n) + n;
  std::size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  liveBytes.fetch_sub(*block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace kestrove::protocol {
namespace {

// The bytes of one request line, served in reads of any size.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// A line of exactly the request limit, its line feed included: `head`, then `element` (with a
// comma after each) as often as fits, then `tail`; padded with spaces between tokens.
std::string largestLine(const std::string& head, const std::string& element,
                        const std::string& tail) {
  std::string line = head;
  line.reserve(kRequestLineLimit);
  const std::size_t end = kRequestLineLimit - 1 - tail.size();
  while (line.size() + element.size() + 1 <= end) {
    line += element;
    line += ',';
  }
  line.pop_back();
  line.append(end - line.size(), ' ');
  line += tail;
  line += '\n';
  return line;
}

const std::string& product() {
  static const std::string id = "kestrove-network";
  return id;
}

std::string envelopeTail(const char* close) {
  return std::string(close) + R"(,"id":"big","productId":")" + product() + R"(","protocol":1})";
}

void readAndDecode(benchmark::State& state, const std::string& line) {
  std::size_t worst = 0;
  for (auto _ : state) {
    const std::size_t before = liveBytes.load();
    peakBytes.store(before);
    {
      MemorySource source(line);
      LineReader reader(source, kServerReadBuffer, kServerReadLimit);
      Result<std::string> read = reader.readLine(kRequestLineLimit);
      if (!read.ok()) {
        state.SkipWithError("the line was not read");
        return;
      }
      Request request;
      const Status decoded = decodeRequest(*read, request);
      if (!decoded.ok()) {
        state.SkipWithError("the line was not decoded");
        return;
      }
      benchmark::DoNotOptimize(request);
    }
    worst = std::max(worst, peakBytes.load() - before);
  }
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.counters["peak_bytes"] = static_cast<double>(worst);
  state.counters["peak_per_line"] = static_cast<double>(worst) / static_cast<double>(line.size());
}

// "prepare" with 11.9 million empty domain rules in one section: the attack that took a helper
// to a gigabyte. One more than the rule set's limit is built.
void BM_LargestLineOfEmptyRules(benchmark::State& state) {
  static const std::string line = largestLine(
      R"({"action":"prepare","candidate":{"authorizedUntil":1,"mode":"rule","node":{},)"
      R"("rules":{"schemaVersion":2,"sections":[{"target":"proxy","domains":[)",
      R"("")", envelopeTail("]}]}}"));
  readAndDecode(state, line);
}
BENCHMARK(BM_LargestLineOfEmptyRules)->Unit(benchmark::kMillisecond)->Iterations(3);

// "prepare" with as many empty rule sections as fit: one more than 64 are built.
void BM_LargestLineOfEmptySections(benchmark::State& state) {
  static const std::string line = largestLine(
      R"({"action":"prepare","candidate":{"authorizedUntil":1,"mode":"rule","node":{},)"
      R"("rules":{"schemaVersion":2,"sections":[)",
      R"({"target":""})", envelopeTail("]}}"));
  readAndDecode(state, line);
}
BENCHMARK(BM_LargestLineOfEmptySections)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string quoted(const std::string& text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

// A line of exactly the request limit whose object after `head` holds members `member(i)` for
// i = 0, 1, ... as long as they fit, then `tail`.
std::string largestObjectLine(const std::string& head, std::string (*member)(std::size_t),
                              const std::string& tail) {
  std::string line = head;
  line.reserve(kRequestLineLimit);
  const std::size_t end = kRequestLineLimit - 1 - tail.size();
  for (std::size_t i = 0;; ++i) {
    const std::string next = member(i) + ",";
    if (line.size() + next.size() > end) break;
    line += next;
  }
  line.pop_back();
  line.append(end - line.size(), ' ');
  return line + tail + "\n";
}

// "status" carrying a candidate object of millions of distinct member names: only read, but its
// names are kept to refuse a repeated one.
void BM_LargestLineOfNamesNotBuilt(benchmark::State& state) {
  static const std::string line = largestObjectLine(
      R"({"action":"status","candidate":{)",
      [](std::size_t i) { return quoted(std::to_string(i)) + ":0"; }, envelopeTail("}"));
  readAndDecode(state, line);
}
BENCHMARK(BM_LargestLineOfNamesNotBuilt)->Unit(benchmark::kMillisecond)->Iterations(3);

// "control" with millions of headers: one more than 12 are built.
void BM_LargestLineOfHeaders(benchmark::State& state) {
  static const std::string line = largestObjectLine(
      R"({"action":"control","http":{"headers":{)",
      [](std::size_t i) { return quoted(std::to_string(i)) + ":\"\""; }, envelopeTail("}}"));
  readAndDecode(state, line);
}
BENCHMARK(BM_LargestLineOfHeaders)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrove::protocol
