// PEM text: the first block of a text, with its type, its decoded bytes and what follows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

struct PEMBlock {
  std::string type;       // the word(s) after "-----BEGIN "
  std::string bytes;      // the decoded body
  std::string rest;       // the text after the block's end line
};

// The first block of `text`. Text before the block is ignored. The begin line must stand at the
// start of the text or of a line, the body is standard padded base64 broken into lines (white
// space between characters is ignored; header lines are not supported), and the end line must
// name the same type. Nothing when there is no such block.
std::optional<PEMBlock> decodePEM(std::string_view text);

// Whether the text is empty or white space only (space, tab, CR, LF).
bool onlyWhiteSpace(std::string_view text);

// One PEM block of `type` around `bytes`, 64 characters a line, ending with a line feed.
std::string encodePEM(std::string_view type, std::string_view bytes);

}  // namespace kestrove
