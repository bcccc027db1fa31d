// Two hexadecimal digits of a colour text, as the colour readers take them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaline::renderer {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the hex pair at `at`, or `unreadable` when the text ends first or either
// character is not a hex digit.
inline std::uint8_t hex_pair(std::string_view s, std::size_t at, std::uint8_t unreadable) {
  if (at + 2 > s.size()) return unreadable;
  int hi = hex_digit(s[at]), lo = hex_digit(s[at + 1]);
  if (hi < 0 || lo < 0) return unreadable;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace tessaline::renderer
