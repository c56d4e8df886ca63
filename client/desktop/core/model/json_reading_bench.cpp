// The JSON engine against the common C++ readers on the client's large documents, in one run:
// the 32 MB rule document, the 5,000-node snapshot, the largest valid rule set and a "prepare"
// request line with a full candidate (read in the helper's mode). For each it
// times the strict tree read (`StrictJSON`), the typed read straight into the record
// (`DecodeStrict`, with every validation the record has), nlohmann::json, RapidJSON's DOM and
// simdjson's DOM, and reports the peak of heap memory taken during one read ("peak_x_input":
// that peak over the input's size; the input itself is not counted). For the largest rule set it
// also times the typed decoding without the validation, and the validation alone.
//
// Every reader is timed on the same work: building its result from the bytes. The release of
// the result is left out of the timing for all of them alike, and the heap is counted only during
// one read outside the timed ones, since counting costs a few atomic operations per allocation,
// which would charge a reader of many small blocks for the benchmark's own work.
//
// Run with repetitions on a shared machine and compare medians:
//   json_reading_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/strict_json.h"
#include "client/base/testing/json_documents.h"
#include "client/desktop/core/model/records.h"
#include "client/protocol/helper_json.h"
#include "client/protocol/helper_wire.h"
#include "client/protocol/rules.h"
#include "client/protocol/testing/largest_rules.h"
#include "client/protocol/testing/sample_candidate.h"

// ---- Heap accounting: every C++ allocation of the program passes through here, and is counted
// while `counting` is set. ----

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* track(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return p;
  const auto now = liveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                       std::memory_order_relaxed) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void untrack(void* p) {
  if (p == nullptr) return;
  if (!counting.load(std::memory_order_relaxed)) {
    std::free(p);
    return;
  }
  liveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* allocate(std::size_t n) {
  void* p = track(std::malloc(n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateAligned(std::size_t n, std::align_val_t a) {
  void* p = track(std::aligned_alloc(
      static_cast<std::size_t>(a),
      (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return track(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return track(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocateAligned(n, a);
}
void operator delete(void* p) noexcept {
  untrack(p);
}
void operator delete[](void* p) noexcept {
  untrack(p);
}
void operator delete(void* p, std::size_t) noexcept {
  untrack(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  untrack(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  untrack(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  untrack(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  untrack(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  untrack(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  untrack(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  untrack(p);
}

namespace kestrove {
namespace {

// RapidJSON's pool takes its blocks from here, so its memory is counted like everyone else's.
struct CountedAllocator {
  [[maybe_unused]] static constexpr bool kNeedFree = true;  // part of the allocator concept
  void* Malloc(std::size_t n) { return n == 0 ? nullptr : ::operator new(n); }
  void* Realloc(void* old, std::size_t oldSize, std::size_t newSize) {
    if (newSize == 0) {
      ::operator delete(old);
      return nullptr;
    }
    void* p = ::operator new(newSize);
    if (old != nullptr) {
      std::memcpy(p, old, oldSize < newSize ? oldSize : newSize);
      ::operator delete(old);
    }
    return p;
  }
  static void Free(void* p) { ::operator delete(p); }
};
using RapidDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountedAllocator>,
                               CountedAllocator>;

// glibc adapts its mmap and trim thresholds to the blocks a process has freed, so a reader's
// time depended on which benchmarks had run before it in the same process: the rule document's
// typed read alone gave its heap back to the system after every read and faulted it in again
// (some 90 MB a read, five times the time), but not after the tree read had run. Every reader
// works under the same fixed setting instead: large blocks from the heap, the heap kept.
[[maybe_unused]] const bool kFixedHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// Every reader fills a slot of its own result type, released outside the timed part (a pool's
// few blocks for RapidJSON, every string of a typed record).
//
// The peak of live heap bytes during one read, above the level before it. The reads free only
// what they took themselves, so counting from zero at the start is exact.
template <typename Out, typename Read>
double peakOf(const std::string& doc, Read read, bool& accepted) {
  std::optional<Out> slot;
  liveBytes.store(0);
  peakBytes.store(0);
  counting.store(true);
  accepted = read(doc, slot);
  counting.store(false);
  return static_cast<double>(peakBytes.load());
}

// Measures the peak memory of one read, then times `read` over the document.
template <typename Out, typename Read>
void measure(benchmark::State& state, const std::string& doc, Read read) {
  bool accepted = false;
  const double peak = peakOf<Out>(doc, read, accepted);
  if (!accepted) {
    state.SkipWithError("document refused");
    return;
  }
  std::optional<Out> slot;
  for (auto _ : state) {
    if (!read(doc, slot)) {
      state.SkipWithError("document refused");
      return;
    }
    benchmark::DoNotOptimize(*slot);
    state.PauseTiming();
    slot.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["peak_MB"] = peak / 1048576.0;
  state.counters["peak_x_input"] = peak / static_cast<double>(doc.size());
}

// The 32 MB rule document holds more rules than a rule set may, so its typed read goes into a
// record of the same shape without the rule set's validation.
struct RuleDocument {
  std::int64_t schemaVersion = 0;
  std::vector<protocol::RuleSection> sections;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("schemaVersion", &RuleDocument::schemaVersion),
                      jsonField("sections", &RuleDocument::sections)};
  }
};

// The largest rule set a document may hold: 200,000 domain and 100,000 address rules over 64
// sections, as the client validates it.
const std::string& largestRuleSetDocument() {
  static const std::string doc = EncodeJSON(protocol::testing::largestRuleSet(0)).value();
  return doc;
}

// A "prepare" request line as the helper reads it: the chosen node, a full fallback pool and the
// largest rule set.
const std::string& candidateDocument() {
  static const std::string doc = [] {
    namespace samples = protocol::testing;
    constexpr std::int64_t kNow = 1'800'000'000'000;
    protocol::Request request = protocol::newRequest("prepare", "req-1", "kestrove-network");
    protocol::Candidate candidate = samples::sampleCandidate(kNow);
    const protocol::Node nodes[] = {samples::vlessRealityNode(), samples::vlessTLSNode(),
                                    samples::vmessNode(), samples::trojanNode(),
                                    samples::shadowsocksNode()};
    for (std::size_t i = 0; i < protocol::kMaxPoolNodes; ++i) {
      candidate.pool.push_back(nodes[i % std::size(nodes)]);
    }
    candidate.rules.sections = samples::largestRuleSet(0).sections;
    request.candidate = std::move(candidate);
    request.ticket = std::string(43, 'T');
    return EncodeJSON(request).value();
  }();
  return doc;
}

template <typename Record, const JSONReadMode& kMode = kDesktopJSON>
bool typedRead(const std::string& doc, std::optional<Record>& slot) {
  return DecodeStrict(doc, slot.emplace(), doc.size(), kMode).ok();
}

template <const JSONReadMode& kMode = kDesktopJSON>
bool treeRead(const std::string& doc, std::optional<Result<JSONValue>>& slot) {
  return slot.emplace(StrictJSON(doc, doc.size(), kMode)).ok();
}

bool nlohmannRead(const std::string& doc, std::optional<nlohmann::json>& slot) {
  return !slot.emplace(nlohmann::json::parse(doc, nullptr, false)).is_discarded();
}

bool rapidRead(const std::string& doc, std::optional<RapidDocument>& slot) {
  return !slot.emplace().Parse(doc.data(), doc.size()).HasParseError();
}

// simdjson as it is meant to be used: one parser (and its buffers) for every read.
bool simdRead(const std::string& doc, std::optional<simdjson::dom::element>& slot) {
  static simdjson::dom::parser parser;
  return parser.parse(doc.data(), doc.size()).get(slot.emplace()) == simdjson::SUCCESS;
}

#define KN_READERS(Doc, document, Record, mode)                                       \
  void BM_##Doc##_StrictTree(benchmark::State& s) {                                   \
    measure<Result<JSONValue>>(s, document(), treeRead<mode>);                        \
  }                                                                                   \
  void BM_##Doc##_StrictTyped(benchmark::State& s) {                                  \
    measure<Record>(s, document(), typedRead<Record, mode>);                          \
  }                                                                                   \
  void BM_##Doc##_Nlohmann(benchmark::State& s) {                                     \
    measure<nlohmann::json>(s, document(), nlohmannRead);                             \
  }                                                                                   \
  void BM_##Doc##_RapidJSON(benchmark::State& s) {                                    \
    measure<RapidDocument>(s, document(), rapidRead);                                 \
  }                                                                                   \
  void BM_##Doc##_Simdjson(benchmark::State& s) {                                     \
    measure<simdjson::dom::element>(s, document(), simdRead);                         \
  }                                                                                   \
  BENCHMARK(BM_##Doc##_StrictTree)->Unit(benchmark::kMillisecond);                    \
  BENCHMARK(BM_##Doc##_StrictTyped)->Unit(benchmark::kMillisecond);                   \
  BENCHMARK(BM_##Doc##_Nlohmann)->Unit(benchmark::kMillisecond);                      \
  BENCHMARK(BM_##Doc##_RapidJSON)->Unit(benchmark::kMillisecond);                     \
  BENCHMARK(BM_##Doc##_Simdjson)->Unit(benchmark::kMillisecond)

KN_READERS(RuleDocument, testing::ruleSetDocument, RuleDocument, kDesktopJSON);
KN_READERS(Snapshot, testing::snapshotDocument, desktop::Snapshot, kDesktopJSON);
KN_READERS(LargestRuleSet, largestRuleSetDocument, protocol::Rules, kDesktopJSON);
KN_READERS(Candidate, candidateDocument, protocol::Request, protocol::kHelperJSON);

// The rule set's typed read above includes `Rules::Validate`; these two show its parts: the
// decoding alone (into the record of the same shape that has no validation) and the validation
// alone over a decoded rule set.
void BM_LargestRuleSet_StrictTypedDecodeOnly(benchmark::State& s) {
  measure<RuleDocument>(s, largestRuleSetDocument(), typedRead<RuleDocument>);
}
void BM_LargestRuleSet_ValidateOnly(benchmark::State& s) {
  protocol::Rules rules;
  if (!DecodeStrict(largestRuleSetDocument(), rules, largestRuleSetDocument().size()).ok()) {
    s.SkipWithError("document refused");
    return;
  }
  for (auto _ : s) {
    if (!rules.Validate().ok()) {
      s.SkipWithError("rule set refused");
      return;
    }
  }
}
BENCHMARK(BM_LargestRuleSet_StrictTypedDecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargestRuleSet_ValidateOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove
