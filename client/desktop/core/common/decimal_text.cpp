/*
 * Adds and compares numbers of any length as text; the arithmetic relies on operands in the form
 * `decimalCount` accepts and does not check them itself.
 */
#include "client/desktop/core/common/decimal_text.h"

#include <algorithm>

namespace kestrove::desktop {

bool decimalCount(std::string_view text) {
  if (text.empty()) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string decimalAdd(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  // Built from the least significant digit up, then turned around.
  std::string sum;
  sum.reserve(a.size() + 1);
  int carry = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int digit = (a[a.size() - 1 - i] - '0') + carry;
    if (i < b.size()) digit += b[b.size() - 1 - i] - '0';
    // At most 9 + 9 + 1 = 19, so the carry is 0 or 1.
    carry = digit / 10;
    sum.push_back(static_cast<char>('0' + digit % 10));
  }
  // For "99" and "1" the loop leaves "00"; this makes it "001", which is reversed to "100".
  if (carry != 0) sum.push_back('1');
  std::reverse(sum.begin(), sum.end());
  return sum;
}

int decimalCompare(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, byte order of digits is numeric order.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string decimalOf(std::uint64_t value) {
  return std::to_string(value);
}

}  // namespace kestrove::desktop
