/*
 * Checks a set of routing rules (sections with a target, domain rules and address rules) and
 * answers only accepted or INVALID_INPUT. ValidateRules drives the work: it tests the version, the
 * counts and the targets, then sends each rule to the textual checks. Expressions get their cheap
 * text checks in that walk and are collected once each, and allCompile builds them with RE2 at the
 * very end, on several threads if there are many. ValidCoreRegexp, ValidDomainRule and
 * ValidAddressRule also judge a single value and keep no state between calls.
 */
#include "client/protocol/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "client/base/ip_literal.h"
#include "client/protocol/hosts.h"

namespace kestrove::protocol {
namespace {

// A plain range test, independent of the locale. Unlike std::isdigit it is well defined for bytes
// above 127, which are negative where char is signed.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// Accepts 1 to 253 bytes of lower-case letters, digits, dots and hyphens in any arrangement. A
// keyword may be a fragment of a name, so "-cdn." passes, while "CDN" fails because upper case is
// not folded here.
bool validKeyword(std::string_view value) {
  if (value.empty() || value.size() > 253) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
  });
}

// Bytes above 127 fail on every platform: they are negative where char is signed and greater than
// 126 where it is not. Tabs and line breaks fail too. Empty text passes, so a caller that needs
// content has to test for it.
bool printableASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

// Unicode class names the core's dialect is sure to know: "Any", the general categories and the
// scripts of Unicode 13. A name missing here is refused (strict in the safe direction); a name
// here that the library does not know fails the compile anyway. Sorted for binary search.
constexpr std::string_view kUnicodeClassNames[] = {"Adlam",
                                                   "Ahom",
                                                   "Anatolian_Hieroglyphs",
                                                   "Any",
                                                   "Arabic",
                                                   "Armenian",
                                                   "Avestan",
                                                   "Balinese",
                                                   "Bamum",
                                                   "Bassa_Vah",
                                                   "Batak",
                                                   "Bengali",
                                                   "Bhaiksuki",
                                                   "Bopomofo",
                                                   "Brahmi",
                                                   "Braille",
                                                   "Buginese",
                                                   "Buhid",
                                                   "C",
                                                   "Canadian_Aboriginal",
                                                   "Carian",
                                                   "Caucasian_Albanian",
                                                   "Cc",
                                                   "Cf",
                                                   "Chakma",
                                                   "Cham",
                                                   "Cherokee",
                                                   "Chorasmian",
                                                   "Co",
                                                   "Common",
                                                   "Coptic",
                                                   "Cs",
                                                   "Cuneiform",
                                                   "Cypriot",
                                                   "Cyrillic",
                                                   "Deseret",
                                                   "Devanagari",
                                                   "Dives_Akuru",
                                                   "Dogra",
                                                   "Duployan",
                                                   "Egyptian_Hieroglyphs",
                                                   "Elbasan",
                                                   "Elymaic",
                                                   "Ethiopic",
                                                   "Georgian",
                                                   "Glagolitic",
                                                   "Gothic",
                                                   "Grantha",
                                                   "Greek",
                                                   "Gujarati",
                                                   "Gunjala_Gondi",
                                                   "Gurmukhi",
                                                   "Han",
                                                   "Hangul",
                                                   "Hanifi_Rohingya",
                                                   "Hanunoo",
                                                   "Hatran",
                                                   "Hebrew",
                                                   "Hiragana",
                                                   "Imperial_Aramaic",
                                                   "Inherited",
                                                   "Inscriptional_Pahlavi",
                                                   "Inscriptional_Parthian",
                                                   "Javanese",
                                                   "Kaithi",
                                                   "Kannada",
                                                   "Katakana",
                                                   "Kayah_Li",
                                                   "Kharoshthi",
                                                   "Khitan_Small_Script",
                                                   "Khmer",
                                                   "Khojki",
                                                   "Khudawadi",
                                                   "L",
                                                   "Lao",
                                                   "Latin",
                                                   "Lepcha",
                                                   "Limbu",
                                                   "Linear_A",
                                                   "Linear_B",
                                                   "Lisu",
                                                   "Ll",
                                                   "Lm",
                                                   "Lo",
                                                   "Lt",
                                                   "Lu",
                                                   "Lycian",
                                                   "Lydian",
                                                   "M",
                                                   "Mahajani",
                                                   "Makasar",
                                                   "Malayalam",
                                                   "Mandaic",
                                                   "Manichaean",
                                                   "Marchen",
                                                   "Masaram_Gondi",
                                                   "Mc",
                                                   "Me",
                                                   "Medefaidrin",
                                                   "Meetei_Mayek",
                                                   "Mende_Kikakui",
                                                   "Meroitic_Cursive",
                                                   "Meroitic_Hieroglyphs",
                                                   "Miao",
                                                   "Mn",
                                                   "Modi",
                                                   "Mongolian",
                                                   "Mro",
                                                   "Multani",
                                                   "Myanmar",
                                                   "N",
                                                   "Nabataean",
                                                   "Nandinagari",
                                                   "Nd",
                                                   "New_Tai_Lue",
                                                   "Newa",
                                                   "Nko",
                                                   "Nl",
                                                   "No",
                                                   "Nushu",
                                                   "Nyiakeng_Puachue_Hmong",
                                                   "Ogham",
                                                   "Ol_Chiki",
                                                   "Old_Hungarian",
                                                   "Old_Italic",
                                                   "Old_North_Arabian",
                                                   "Old_Permic",
                                                   "Old_Persian",
                                                   "Old_Sogdian",
                                                   "Old_South_Arabian",
                                                   "Old_Turkic",
                                                   "Oriya",
                                                   "Osage",
                                                   "Osmanya",
                                                   "P",
                                                   "Pahawh_Hmong",
                                                   "Palmyrene",
                                                   "Pau_Cin_Hau",
                                                   "Pc",
                                                   "Pd",
                                                   "Pe",
                                                   "Pf",
                                                   "Phags_Pa",
                                                   "Phoenician",
                                                   "Pi",
                                                   "Po",
                                                   "Ps",
                                                   "Psalter_Pahlavi",
                                                   "Rejang",
                                                   "Runic",
                                                   "S",
                                                   "Samaritan",
                                                   "Saurashtra",
                                                   "Sc",
                                                   "Sharada",
                                                   "Shavian",
                                                   "Siddham",
                                                   "SignWriting",
                                                   "Sinhala",
                                                   "Sk",
                                                   "Sm",
                                                   "So",
                                                   "Sogdian",
                                                   "Sora_Sompeng",
                                                   "Soyombo",
                                                   "Sundanese",
                                                   "Syloti_Nagri",
                                                   "Syriac",
                                                   "Tagalog",
                                                   "Tagbanwa",
                                                   "Tai_Le",
                                                   "Tai_Tham",
                                                   "Tai_Viet",
                                                   "Takri",
                                                   "Tamil",
                                                   "Tangut",
                                                   "Telugu",
                                                   "Thaana",
                                                   "Thai",
                                                   "Tibetan",
                                                   "Tifinagh",
                                                   "Tirhuta",
                                                   "Ugaritic",
                                                   "Vai",
                                                   "Wancho",
                                                   "Warang_Citi",
                                                   "Yezidi",
                                                   "Yi",
                                                   "Z",
                                                   "Zanabazar_Square",
                                                   "Zl",
                                                   "Zp",
                                                   "Zs"};

// Binary search gives wrong answers on an unsorted table, so a name inserted in the wrong place
// stops the build. The order is by byte value, where an underscore sorts before lower-case
// letters: "New_Tai_Lue" must come before "Newa".
static_assert(std::is_sorted(std::begin(kUnicodeClassNames), std::end(kUnicodeClassNames)));

// The match is exact and case-sensitive: "Greek" is found, "greek" and the empty name are not.
bool knownUnicodeClass(std::string_view name) {
  return std::binary_search(std::begin(kUnicodeClassNames), std::end(kUnicodeClassNames), name);
}

// The syntax the core's dialect refuses although the library accepts it. Escapes are the only
// place where the two differ: "\C" (match any byte, which could split a UTF-8 sequence) and
// Unicode class names. Text between "\Q" and "\E" is literal in both.
bool passesCoreDialect(std::string_view p) {
  // Walks the pattern escape by escape. Each branch must leave i on the last character it
  // consumed, because the loop then steps one further. Stopping short would read part of an escape
  // as ordinary text, and going too far could skip the start of the next one.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (i + 1 >= p.size()) return false;  // a trailing backslash: refused by both anyway
    char c = p[i + 1];
    if (c == 'Q') {
      // The search starts behind the "Q". In "\Qa.b\E" the closing backslash is at index 5, so i
      // becomes 6, the "E", and scanning resumes at 7. Backslashes inside the quoted text are
      // therefore never taken for escapes.
      std::size_t end = p.find("\\E", i + 2);
      if (end == std::string_view::npos) return true;  // literal to the end
      i = end + 1;
      continue;
    }
    if (c == 'C') return false;
    if (c == 'p' || c == 'P') {
      std::string_view name;
      // "\p" or "\P" at the very end has no class name. The test also keeps the read of p[i + 2]
      // below inside the view.
      if (i + 2 >= p.size()) return false;
      // The braced form. For "\p{Greek}" the name starts at index 3 and the brace closes at 8, so
      // the substring is the five characters "Greek". A missing closing brace is refused.
      if (p[i + 2] == '{') {
        std::size_t close = p.find('}', i + 3);
        if (close == std::string_view::npos) return false;
        name = p.substr(i + 3, close - (i + 3));
        // A leading caret negates the class and is not part of its name, so "\p{^Greek}" is looked
        // up as "Greek". Only one caret is removed; a second one stays in the name and fails the
        // lookup.
        if (!name.empty() && name.front() == '^') name.remove_prefix(1);
        i = close;
      } else {
        // Without braces the name is exactly one character, so "\pL" looks up "L", and "\pLu" is
        // the class "L" followed by a literal "u".
        name = p.substr(i + 2, 1);
        i += 2;
      }
      if (!knownUnicodeClass(name)) return false;
      continue;
    }
    // Skipping the escaped character matters most for an escaped backslash. In "\\C" the second
    // backslash is consumed here, so the "C" is an ordinary letter and not the refused "\C".
    ++i;  // any other escape is one character after the backslash (or starts with it)
  }
  return true;
}

// Everything about a regexp rule's value but the compile, which is the costly part.
bool regexpTextAllowed(std::string_view value) {
  // The tests run from cheap to costly, and the length limit comes before the two scans, so an
  // oversized value is never walked. Empty is refused explicitly because the later tests would all
  // accept it.
  return !value.empty() && value.size() <= kMaxRegexpBytes && printableASCII(value) &&
         passesCoreDialect(value);
}

// Builds the expression only to learn whether RE2 accepts it, then discards it. Every call pays
// for a full compile, which is why ValidateRules removes duplicates first.
bool compilesInLibrary(std::string_view pattern) {
  RE2::Options options;  // the library's own syntax, with Perl-style flags and classes
  // RE2 logs each pattern it cannot parse by default. Here a bad pattern is an expected result
  // that the return value reports.
  options.set_log_errors(false);
  // The piece is built from pointer and length, so the pattern needs no terminating zero and can
  // be a slice of a longer rule.
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  return re.ok();
}

// ---- IP addresses, in the strict textual forms (no leading zeros in IPv4 fields).

// "^(0|[1-9][0-9]{0,2})$" and at most `max`.
bool validPrefixLength(std::string_view s, int max) {
  // The limit of three characters keeps the value at 999 or less, so the sum below cannot
  // overflow. A single "0" is a valid length, but "08" is refused for its leading zero.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int value = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

// The usual address rule, an IPv4 address with or without a prefix length, in one pass; false
// also for any other form, which the general path then judges.
bool plainIPv4Rule(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      // The end is tested before the character is read, so a short address such as "10.0" fails
      // here without reading past the view.
      if (i == n || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    // At most three digits are taken per field. A fourth one stays at s[i], where the next test
    // wants a dot, a slash or the end: "1.2.3.1234" stops at the "4" and fails.
    unsigned value = 0;
    while (i < n && i - start < 3 && isDigit(s[i])) value = value * 10 + (s[i++] - '0');
    const std::size_t digits = i - start;
    // Three digits can reach 999, hence the test against 255. A field of "0" passes, "01" does
    // not, and an empty field as in "1..2.3" fails on the digit count.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
  }
  if (i == n) return true;
  return s[i] == '/' && validPrefixLength(s.substr(i + 1), 32);
}

// The target must equal one of the four constants exactly; an empty or differently cased name is
// refused.
bool validTarget(std::string_view target) {
  return target == kTargetDirect || target == kTargetProxy || target == kTargetAI ||
         target == kTargetBlock;
}

}  // namespace

// The dialect scan runs first, so a refused pattern costs no compile. The limits on length,
// printable characters and emptiness that apply to "regexp:" rules are not applied here, and an
// empty pattern is accepted.
bool ValidCoreRegexp(std::string_view pattern) {
  return passesCoreDialect(pattern) && compilesInLibrary(pattern);
}

// Each substr offset is the length of the prefix just matched and has to change with it. Only the
// prefix is cut off, so an expression may contain colons itself. Prefixes are case-sensitive, and
// a rule without a known one is refused.
bool ValidDomainRule(std::string_view rule) {
  // The kind is what stands before the first colon; none of the kinds holds one.
  if (rule.starts_with("domain:")) return domain(rule.substr(7));
  if (rule.starts_with("full:")) return domain(rule.substr(5));
  if (rule.starts_with("keyword:")) return validKeyword(rule.substr(8));
  if (rule.starts_with("regexp:")) {
    const std::string_view value = rule.substr(7);
    // This path compiles at once, on the calling thread. ValidateRules handles "regexp:" rules
    // itself to postpone that cost.
    return regexpTextAllowed(value) && compilesInLibrary(value);
  }
  return false;
}

bool ValidAddressRule(std::string_view rule, RulesMode mode) {
  // The length limit applies in Client mode only and comes first, so that it also covers addresses
  // the quick IPv4 path would accept.
  if (mode == RulesMode::Client && rule.size() > kMaxClientAddressBytes) return false;
  if (plainIPv4Rule(rule)) return true;
  // The first slash or percent sign decides the form; colons before it make the address IPv6.
  const std::size_t n = rule.size();
  bool colon = false;
  std::size_t i = 0;
  for (; i < n; ++i) {
    const char c = rule[i];
    if (c == '/' || c == '%') break;
    if (c == ':') colon = true;
  }
  // No slash and no percent sign means a bare address, so the whole rule goes to one parser. "::1"
  // has a colon and is read as IPv6. Dotted text that the quick path turned down gets its final
  // verdict from parseIPv4.
  if (i == n) return colon ? parseIPv6(rule).has_value() : parseIPv4(rule).has_value();
  if (rule[i] == '/') {
    // The length is digits only, so a second slash, a zone or a colon after the slash fails it.
    const std::string_view address = rule.substr(0, i);
    const std::string_view length = rule.substr(i + 1);
    // The family picks the upper limit: "2001:db8::/32" is split at index 10 and its length may go
    // up to 128, whereas for a dotted address 33 is already too much.
    if (colon) return parseIPv6(address).has_value() && validPrefixLength(length, 128);
    return parseIPv4(address).has_value() && validPrefixLength(length, 32);
  }
  // A zone: only on a bare IPv6 address (no prefix after it), only in the helper, and never
  // empty.
  if (mode == RulesMode::Client) return false;
  // A slash after the percent sign would be a prefix length on a zoned address, so
  // "fe80::1%eth0/64" is refused while "fe80::1%eth0" can pass.
  if (rule.find('/', i) != std::string_view::npos) return false;
  // With the percent sign as the last character i + 1 equals n, which is the empty zone. The
  // parser sees only the part before the sign.
  return i + 1 < n && parseIPv6(rule.substr(0, i)).has_value();
}

namespace {

// Compiling is the one costly step (some 10 to 20 microseconds per expression), so a large set
// of distinct expressions is spread over a few threads.
bool allCompile(const std::vector<std::string_view>& patterns) {
  // One thread per 512 whole patterns, capped by the core count and by 4. On eight cores 1100
  // patterns give 1100 / 512 = 2 threads, and fewer than 1024 stay on the calling thread.
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  constexpr std::size_t kPerThreadMinimum = 512;
  std::size_t threads = std::min<std::size_t>(
      {4, std::max(1u, std::thread::hardware_concurrency()), patterns.size() / kPerThreadMinimum});
  // Shared by all slices, so that one failure soon stops the others. Relaxed order is enough
  // because no other data depends on the flag: a late view of it costs a few extra compiles, and
  // the joins below make the final read exact.
  std::atomic<bool> good{true};
  // Slices are interleaved, not contiguous: with two threads, slice 0 takes patterns 0, 2, 4 and
  // slice 1 takes 1, 3, 5. The lambda holds threads by reference as its stride, so that variable
  // must not change once a worker has started.
  auto work = [&](std::size_t first) {
    for (std::size_t i = first; i < patterns.size() && good.load(std::memory_order_relaxed);
         i += threads) {
      if (!compilesInLibrary(patterns[i])) good.store(false, std::memory_order_relaxed);
    }
  };
  if (threads <= 1) {
    // For fewer than 512 patterns the division gives 0, and a stride of 0 would test the first
    // pattern forever. An empty list runs no iteration and counts as good.
    threads = 1;
    work(0);
    return good.load();
  }
  std::vector<std::thread> pool;
  // Thread t works on slice t, and a failed start adds nothing to the pool, so pool.size() + 1 is
  // the first slice without a thread. If the start of thread 2 of 4 slices fails, the pool holds
  // one thread and slices 2 and 3 run here.
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  } catch (const std::system_error&) {
    // No thread to spare: the slices that did not get one run here.
    for (std::size_t t = pool.size() + 1; t < threads; ++t) work(t);
  }
  work(0);
  // The workers use this function's locals by reference, so they must all end before it returns.
  // Destroying a thread that was not joined would also terminate the process.
  for (std::thread& t : pool) t.join();
  return good.load();
}

}  // namespace

// The list is only read. Checks go from cheap to costly and stop at the first failure, and mode
// matters in two places: whether a missing list is allowed, and how address rules are judged.
Status ValidateRules(std::int64_t schemaVersion, const std::vector<RuleSection>* list,
                     RulesMode mode) {
  if (schemaVersion != kRulesSchemaVersion) return ErrorCode::INVALID_INPUT;
  // A missing list is valid for the helper and an error for the client. A list that is present but
  // empty is something else and passes in both modes.
  if (list == nullptr) {
    return mode == RulesMode::Helper ? okStatus() : Status(ErrorCode::INVALID_INPUT);
  }
  const std::vector<RuleSection>& sections = *list;
  if (sections.size() > kMaxRuleSections) return ErrorCode::INVALID_INPUT;

  // Every failure is the same "INVALID_INPUT" without a position, so the expressions can be
  // compiled after everything cheap has passed, each distinct one once.
  std::size_t domainTotal = 0;
  // Both totals run across all sections, so splitting rules over many sections does not raise the
  // limit. Each is tested before the section's rules are parsed, so an oversized section costs
  // only its size lookup.
  std::size_t addressTotal = 0;
  // The set and the vector hold views into the strings of the caller's list, not copies. The list
  // must therefore stay unchanged until this call returns, also because the compile threads read
  // through those views.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> patterns;
  for (const RuleSection& section : sections) {
    if (!validTarget(section.target)) return ErrorCode::INVALID_INPUT;
    domainTotal += section.domains.size();
    if (domainTotal > kMaxDomainRules) return ErrorCode::INVALID_INPUT;
    addressTotal += section.ips.size();
    if (addressTotal > kMaxAddressRules) return ErrorCode::INVALID_INPUT;
    for (const std::string& rule : section.domains) {
      if (rule.starts_with("regexp:")) {
        // The view is made before the cut on purpose: substr on the std::string would return a
        // temporary, and the stored view would dangle after this statement.
        std::string_view value = std::string_view(rule).substr(7);
        if (!regexpTextAllowed(value)) return ErrorCode::INVALID_INPUT;
        // insert reports whether the value is new, so an expression that appears in three sections
        // is queued and compiled once. The text check above still runs for each occurrence.
        if (seen.insert(value).second) patterns.push_back(value);
        continue;
      }
      // Expressions have already been handled above, so this call never compiles anything.
      if (!ValidDomainRule(rule)) return ErrorCode::INVALID_INPUT;
    }
    for (const std::string& rule : section.ips) {
      if (!ValidAddressRule(rule, mode)) return ErrorCode::INVALID_INPUT;
    }
  }
  // Reached only when every other rule has passed, so a list with any cheap mistake never pays for
  // compiling or for starting threads.
  if (!allCompile(patterns)) return ErrorCode::INVALID_INPUT;
  return okStatus();
}

}  // namespace kestrove::protocol

