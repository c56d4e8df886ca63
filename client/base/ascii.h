// ASCII character classes shared by the parsers of both programs: URLs and share links, HTTP
// headers, signed envelopes. A byte above 0x7F is in none of them, whatever the locale.
#pragma once

namespace kestrove {

constexpr bool asciiDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool asciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool asciiAlnum(char c) {
  return asciiAlpha(c) || asciiDigit(c);
}
// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (asciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool asciiHexDigit(char c) {
  return hexDigitValue(c) >= 0;
}
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// RFC 3986 "unreserved": letters, digits, "-", ".", "_" and "~".
constexpr bool urlUnreserved(char c) {
  return asciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// RFC 3986 "sub-delims": "!", "$", "&", "'", "(", ")", "*", "+", ",", ";" and "=".
constexpr bool urlSubDelimiter(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace kestrove
