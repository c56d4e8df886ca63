#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace kestrove::desktop {

// A header name is an HTTP token: letters, digits and "!#$%&'*+-.^_`|~".
bool validHeaderName(std::string_view name);

// The text without the optional white space (and a line end) around it.
std::string_view trimOWS(std::string_view text);

// ASCII letters in lower case, every other byte as it is.
std::string asciiLowered(std::string_view text);

// Collects the header block of an HTTP answer from the lines the HTTP client hands over one at a
// time (each with its line end). Interim 1xx blocks are passed over, so what is kept is the final
// answer's. Names are kept in lower case; a name given twice gets its values joined with ",", and
// an obsolete folded line continues the value before it. The block may be at most `maxBytes`
// long, so a hostile server cannot grow it without end.
class ResponseHeaderBlock {
 public:
  enum class Line {
    kTaken,       // read; the block goes on
    kEnd,         // the final answer's block is complete
    kMalformed,   // the block cannot be read: the transfer should stop
  };

  explicit ResponseHeaderBlock(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  Line take(std::string_view line);

  bool done() const { return done_; }
  bool malformed() const { return malformed_; }
  // The final answer's status once `done()`; 0 if its status line could not be read.
  int status() const { return status_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  std::map<std::string, std::string> takeHeaders() { return std::move(headers_); }

 private:
  Line refuse() {
    malformed_ = true;
    return Line::kMalformed;
  }

  const std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::map<std::string, std::string> headers_;
  std::string lastName_;  // for folded continuation lines
  int status_ = 0;        // of the block being read
  bool done_ = false;
  bool malformed_ = false;
};

}  // namespace kestrove::desktop
