// UTF-8 helpers: checks for paths and texts that come from the file system (Linux file
// names are bytes, not necessarily UTF-8), and the one decoder and encoder of scalar
// values.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::utf8 {

bool is_valid(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The path as UTF-8 text, or nothing when its bytes are not valid UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& p);

// Decodes the scalar value that starts at s[i] (i < s.size()) and moves i past it.
// Valid text decodes exactly. A byte that does not start a whole sequence (a
// continuation byte, a byte no sequence starts with, a lead byte whose continuation
// bytes are missing) decodes as U+FFFD and moves i by one; a sequence of the right
// shape is not checked further (an overlong form decodes to its value).
inline char32_t decode_next(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const int extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// The scalar values of `text` in order, as decode_next reads them.
std::u32string decode(std::string_view text);

// Appends the UTF-8 bytes of one scalar value.
void append(std::string& out, char32_t c);

}  // namespace tessaline::utf8
