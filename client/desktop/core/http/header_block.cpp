/*
 * Reads an HTTP answer's header lines one at a time into a map with lower-case names. `take` tests
 * a line in a fixed order: earlier refusal, end of block, size, status line, blank line, folded
 * line, then "name: value". A status line restarts the collection, so fields of an interim 1xx
 * answer are dropped. A refusal is final.
 */
#include "client/desktop/core/http/header_block.h"

#include <algorithm>
#include <utility>

namespace kestrove::desktop {
namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The three digits after the first space of a status line; 0 if they are not there.
int statusOfLine(std::string_view line) {
  // For "HTTP/1.1 206 Partial" the space is at 8, so the line needs 12 bytes and the loop builds
  // 2, 20, 206.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

std::string_view trimOWS(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

ResponseHeaderBlock::Line ResponseHeaderBlock::take(std::string_view line) {
  if (malformed_) return Line::kMalformed;
  if (done_ || line.empty()) return Line::kTaken;  // trailers are not headers of the answer
  // Not reset by a new status line, so interim blocks count towards the same limit; exactly
  // `maxBytes_` still passes.
  bytes_ += line.size();
  if (bytes_ > maxBytes_) return refuse();
  if (line.starts_with("HTTP/")) {
    // A new block: after an interim 1xx answer, the final one starts again.
    headers_.clear();
    // Otherwise a fold right after the status line would bring back a name from the dropped block.
    lastName_.clear();
    status_ = statusOfLine(line);
    return Line::kTaken;
  }
  if (line == "\r\n" || line == "\n") {
    // A status of 0 is outside this range, so an unreadable status line still ends the block.
    if (status_ >= 100 && status_ <= 199) return Line::kTaken;
    done_ = true;
    return Line::kEnd;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous value.
    if (lastName_.empty()) return refuse();
    std::string& value = headers_[lastName_];
    value += ' ';
    value += trimOWS(line);
    return Line::kTaken;
  }
  const std::size_t colon = line.find(':');
  // The name runs right up to the colon, so "Name : x" is refused for its space.
  if (colon == std::string_view::npos || !validHeaderName(line.substr(0, colon))) return refuse();
  std::string name = asciiLowered(line.substr(0, colon));
  const std::string_view value = trimOWS(line.substr(colon + 1));
  // `name` is passed as an lvalue because it is still needed below for `lastName_`.
  auto [it, inserted] = headers_.try_emplace(name, value);
  if (!inserted) {
    it->second += ',';
    it->second += value;
  }
  lastName_ = std::move(name);
  return Line::kTaken;
}

}  // namespace kestrove::desktop
