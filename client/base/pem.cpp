/*
 * Converts between PEM text and a type with its bytes. decodePEM finds the first BEGIN marker that
 * starts a line and leaves the rest to blockAt, which accepts the block whole or not at all. The
 * result carries the text after the block, so a caller can decode again from there or test it with
 * onlyWhiteSpace.
 */
#include "client/base/pem.h"

#include "client/base/encoding.h"

namespace kestrove {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position just past the line ending at or after `pos`, tolerating trailing blanks and CR.
// npos when something other than blanks stands before the line feed.
std::size_t endOfLine(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
  // The end of the text counts as a line end, so a final END line needs no line feed.
  if (pos == text.size()) return pos;
  if (text[pos] != '\n') return std::string_view::npos;
  return pos + 1;
}

// `begin` must be the position of a BEGIN marker that starts a line.
std::optional<PEMBlock> blockAt(std::string_view text, std::size_t begin) {
  const std::size_t typeStart = begin + kBegin.size();
  const std::size_t typeEnd = text.find(kDashes, typeStart);
  if (typeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view type = text.substr(typeStart, typeEnd - typeStart);
  // With unclosed dashes, as in "-----BEGIN X", the search above runs on to those of the END line,
  // and the type would span lines.
  if (type.find('\n') != std::string_view::npos) return std::nullopt;
  const std::size_t bodyStart = endOfLine(text, typeEnd + kDashes.size());
  if (bodyStart == std::string_view::npos) return std::nullopt;

  // The end line starts a line of its own.
  std::string endLine = "\n";
  endLine.append(kEnd).append(type).append(kDashes);
  std::size_t endPos;
  // For an empty body the line feed before the END line lies before bodyStart, so the search below
  // would miss it.
  if (text.substr(bodyStart).starts_with(std::string_view(endLine).substr(1))) {
    endPos = bodyStart;  // empty body
  } else {
    const std::size_t found = text.find(endLine, bodyStart);
    if (found == std::string_view::npos) return std::nullopt;
    endPos = found + 1;
  }
  // endPos is already past the line feed that endLine starts with, hence one less.
  const std::size_t after = endOfLine(text, endPos + endLine.size() - 1);
  if (after == std::string_view::npos) return std::nullopt;

  std::string body;
  for (char c : text.substr(bodyStart, endPos - bodyStart)) {
    if (!blank(c)) body.push_back(c);
  }
  auto decoded = base64Decode(body, Base64Form::Standard);
  if (!decoded.ok()) return std::nullopt;
  return PEMBlock{std::string(type), std::move(decoded).value(), std::string(text.substr(after))};
}

}  // namespace

std::optional<PEMBlock> decodePEM(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) return std::nullopt;
    // A malformed block here is final; later blocks are not tried.
    if (begin == 0 || text[begin - 1] == '\n') return blockAt(text, begin);
    pos = begin + 1;
  }
  return std::nullopt;
}

bool onlyWhiteSpace(std::string_view text) {
  for (char c : text) {
    if (!blank(c)) return false;
  }
  return true;
}

std::string encodePEM(std::string_view type, std::string_view bytes) {
  const std::string body = base64Encode(bytes, Base64Form::Standard);
  std::string out;
  out.append(kBegin).append(type).append(kDashes).push_back('\n');
  // 96 bytes encode to 128 characters, two full lines; no bytes give no body line, which blockAt
  // accepts.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64).push_back('\n');
  }
  out.append(kEnd).append(type).append(kDashes).push_back('\n');
  return out;
}

}  // namespace kestrove
