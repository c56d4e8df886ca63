// The one JSON scanner behind `StrictJSON` and `DecodeStrict`: a pull reader over an input that
// has already passed the byte limit and the whole-input UTF-8 check (`readableInput`). It knows
// the grammar and every rule of a `JSONReadMode` that can be decided while scanning (escapes,
// reserved names, depth, number rules); what a consumer builds from the tokens is its own
// business: the value tree (strict_json.cpp) or a typed record (json_codec.h), each of which
// refuses repeated names where it keeps them.
//
// Every step returns false on the first violation; the reader is then spent. Nothing is
// allocated here except the scratch text of a member name that holds escapes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "client/base/strict_json.h"

namespace kestrove::json_detail {

// Exact byte equality of two short texts (member names, keys, literals). Inline, by words: on
// names of a few bytes a call to memcmp cost more than the whole rest of the name's reading.
[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    std::uint64_t u, v;
    std::memcpy(&u, x, 8);
    std::memcpy(&v, y, 8);
    if (u != v) return false;
  }
  if (n >= 4) {  // the last four to seven bytes as two words that may overlap
    std::uint32_t u0, v0, u1, v1;
    std::memcpy(&u0, x, 4);
    std::memcpy(&v0, y, 4);
    std::memcpy(&u1, x + n - 4, 4);
    std::memcpy(&v1, y + n - 4, 4);
    return u0 == v0 && u1 == v1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The input may be read at all: within `limit` bytes and valid UTF-8 as a whole (no overlong
// forms, no encoded surrogates, nothing above U+10FFFF).
bool readableInput(std::string_view input, std::size_t limit);

class JSONReader {
 public:
  // `depth`: the depth at which the input's value sits in a larger document read before.
  JSONReader(std::string_view input, const JSONReadMode& mode, int depth = 0)
      : p_(input.data()), end_(input.data() + input.size()), mode_(mode), depth_(depth) {}

  const JSONReadMode& mode() const { return mode_; }
  // Where the reader stands, and the depth there: with `peek`, the first byte of the next value.
  const char* position() const { return p_; }
  int depth() const { return depth_; }

  // The first byte of the next value (after white space), or 0 at the end of the input.
  [[gnu::always_inline]] char peek() {
    skipSpace();
    return p_ == end_ ? '\0' : *p_;
  }

  // White space, then the end of the input.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // The literals, after `peek` saw their first byte.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        !sameBytes(std::string_view(p_, word.size()), word)) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string value, after `peek` saw its quote: its decoded bytes replace `out`.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    p_ = stringStop(p_, end_);
    const auto n = static_cast<std::size_t>(p_ - run);
    // An empty string (every decoded member) is built again in place at exactly this size:
    // assign would reserve more, and a move of a fresh one cost a third of the whole read of a
    // short text.
    if (out.empty()) {
      std::destroy_at(&out);
      try {
        std::construct_at(&out, run, n);
      } catch (...) {
        std::construct_at(&out);  // `out` stays a string, empty
        throw;
      }
    } else {
      out.assign(run, n);
    }
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      return true;
    }
    return escapedRest(out);
  }

  // A number at the current position, checked by the mode's number rules; `text` is its bytes.
  bool number(std::string_view& text);

  // Arrays and objects, after `peek` saw the opening bracket. `more` tells whether an element
  // (or member) follows; each container counts one level of depth for what it holds.
  bool arrayBegin(bool& more) { return open(']', more); }
  // After an element: a comma (another element follows) or the closing bracket.
  bool arrayNext(bool& more) { return next(']', more); }
  bool objectBegin(bool& more) { return open('}', more); }
  bool objectNext(bool& more) { return next('}', more); }

  // Whether the next member name is exactly `key`, a declared key (which never needs an escape),
  // and then reads it; the colon after it is the caller's next step (`colon`). A reserved name
  // is left to `memberName`, which refuses it when the mode says so. Records mostly list their
  // members in declaration order, so most names are read here without a search for their end.
  bool memberNameIs(std::string_view key) {
    skipSpace();
    const std::size_t k = key.size();
    if (static_cast<std::size_t>(end_ - p_) < k + 2 || p_[0] != '"' || p_[k + 1] != '"' ||
        !sameBytes(std::string_view(p_ + 1, k), key)) {
      return false;
    }
    if (mode_.refuseReservedNames && reservedName(key)) return false;
    p_ += k + 2;
    return true;
  }

  // The colon after a member's name.
  bool colon() {
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // A member's name and the colon after it. The view stays valid until the next name is read;
  // reserved names are refused when the mode says so.
  bool memberName(std::string_view& name) {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* run = p_;
    p_ = stringStop(p_, end_);
    if (p_ != end_ && *p_ == '"') {
      name = std::string_view(run, static_cast<std::size_t>(p_ - run));
      ++p_;
    } else {
      scratch_.assign(run, static_cast<std::size_t>(p_ - run));
      if (!escapedRest(scratch_)) return false;
      name = scratch_;
    }
    if (mode_.refuseReservedNames && reservedName(name)) return false;
    return colon();
  }

  // How many bytes of the input are still to be read.
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  // Set by a consumer that let a case-folded repetition pass (a mode without
  // `refuseAmbiguousNames`): the whole input must then also pass the tree's check of exact
  // repetitions.
  void noteRepeatedName() { repeated_ = true; }
  bool repeatedName() const { return repeated_; }

 private:
  // Arrays and objects differ here only in their closing byte.
  bool open(char close, bool& more) {
    ++p_;
    ++depth_;
    skipSpace();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      --depth_;
      more = false;
      return true;
    }
    more = true;
    return depth_ <= mode_.maxDepth;
  }
  bool next(char close, bool& more) {
    skipSpace();
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == ',') {
      more = true;
      return true;
    }
    more = false;
    --depth_;
    return c == close;
  }

  // Compact text (what this client writes) has no white space between tokens: one test, inline
  // in every step, decides that; out of line, the call cost more than the test.
  [[gnu::always_inline]] void skipSpace() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  // Asked of every member name: the length alone clears almost every one.
  [[gnu::always_inline]] static bool reservedName(std::string_view name) {
    if (name.size() != 9 && name.size() != 11) return false;
    return sameBytes(name, "__proto__") || sameBytes(name, "prototype") ||
           sameBytes(name, "constructor");
  }

  static bool stops(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

  // The first quote, backslash or control byte in [p, end), eight bytes at a time; `end` when
  // there is none. In each test the lowest flagged byte is exact (a borrow only runs upwards from
  // a real hit), which is the first in memory on a little-endian machine.
  // Kept inline in every caller: out of line, the call costs as much as a short name's search.
  [[gnu::always_inline]] static const char* stringStop(const char* p, const char* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine has the vector instructions (every x86-64).
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i slashes = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);  // v <= 0x1F
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quotes), _mm_cmpeq_epi8(v, slashes)), low);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) return p + std::countr_zero(mask);
      p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t slash = w ^ (kOnes * '\\');
        const std::uint64_t hit =
            (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) &
            kHighs;
        if (hit != 0) return p + (std::countr_zero(hit) >> 3);
        p += 8;
      }
    }
    while (p != end && !stops(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // The rest of a string from its first escape or stop byte, appended to `out`.
  bool escapedRest(std::string& out);

  const char* p_;
  const char* end_;
  const JSONReadMode& mode_;
  int depth_ = 0;
  bool repeated_ = false;
  std::string scratch_;
};

// What one document's decoding counts: the shared list counters of `countedIn`, and the steps
// taken, at every `kStepsPerLook` of which the mode's context is looked at.
struct DecodeCounts {
  static constexpr int kCounters = 4;
  std::array<std::size_t, kCounters> counted{};
  std::size_t steps = 0;
};
inline constexpr std::size_t kStepsPerLook = 4096;

// One more element or member read: false once the mode's context has ended.
bool stepSlow(const JSONReadMode& mode);  // strict_json.cpp
inline bool step(const JSONReadMode& mode) {
  if (mode.counts == nullptr || mode.within == nullptr) return true;
  return ++mode.counts->steps % kStepsPerLook != 0 || stepSlow(mode);
}

// The member names of one object that is read but not built, kept in one block (a text of short
// names costs no more than the names), so that a name given twice is still refused.
class SkippedNames {
 public:
  void add(std::string_view name) {
    // Blocks that never move, so neither a copied name nor its view moves as more come.
    // Small at first (most objects only read have a few names), doubling up to 64 KB.
    // The first name, even an empty one, opens the first block.
    if (blocks_.empty() || name.size() > size_ - used_) {
      size_ = std::max(std::min(size_ * 2, kBlock), name.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, name.data(), name.size());
    used_ += name.size();
    names_.emplace_back(at, name.size());
  }
  bool unique() {
    std::sort(names_.begin(), names_.end());
    return std::adjacent_find(names_.begin(), names_.end()) == names_.end();
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t size_ = 128;
  std::size_t used_ = 128;
  std::deque<std::string_view> names_;
};

// One value read by every rule of the reader's mode (a name given twice in one object included)
// and nothing built; the rest of a list or an object (the reader just inside it, before an
// element or member), the names of the object's rest added to `names`.
bool skipValue(JSONReader& reader);
bool skipRestOfArray(JSONReader& reader);
bool skipRestOfObject(JSONReader& reader, SkippedNames& names);

// Whether the whole input passes `StrictJSON` under the mode (its own length as limit).
bool wellFormed(std::string_view input, const JSONReadMode& mode);

// One value from the reader as a tree (strict_json.cpp): repeated names are refused here.
bool readTree(JSONReader& reader, JSONValue& out);

}  // namespace kestrove::json_detail
