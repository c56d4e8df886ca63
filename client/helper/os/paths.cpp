/*
 * Cleans paths as text and compares them with letter case folded away. samePath puts both sides
 * through cleanPath and then foldedRunes, so "//" and "/./" are gone before any character is
 * compared. Nothing is kept between calls, and the path elements are views into the caller's text
 * until the result is joined.
 */
#include "client/helper/os/paths.h"

#include <unicode/uchar.h>

#include <vector>

#include "client/base/text.h"

namespace kestrove::helper {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For "a/../../b" the first ".." removes "a" and the second, finding nothing left, is kept,
      // which gives "../b". A kept ".." must not be popped, or "../.." would shrink to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above where it starts
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i].data(), parts[i].size());
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

namespace {

// The folded code points of a text; an invalid byte becomes a value above every code point so it
// equals only itself.
std::u32string foldedRunes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Rune r = decodeRune(text, pos);
    // The length tells a bad byte, one long, from a real U+FFFD in the text, which takes three
    // bytes.
    const bool invalid = r.value == kReplacementChar && r.length == 1;
    const bool surrogate = r.value >= 0xD800 && r.value <= 0xDFFF;
    if (invalid || surrogate) {
      for (std::size_t i = 0; i < r.length; ++i) {
        out.push_back(0x110000 + static_cast<unsigned char>(text[pos + i]));
      }
    } else {
      out.push_back(
          static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r.value), U_FOLD_CASE_DEFAULT)));
    }
    pos += r.length;
  }
  return out;
}

}  // namespace

bool samePath(std::string_view a, std::string_view b) {
  return foldedRunes(cleanPath(a)) == foldedRunes(cleanPath(b));
}

}  // namespace kestrove::helper
