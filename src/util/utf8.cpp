/*
 * Checks, repairs, decodes and encodes UTF-8. The strict check behind is_valid, path_text and
 * lossy is one function that measures the sequence at a position, while decode relies on the more
 * lenient decode_next from the header.
 */
#include "util/utf8.hpp"

namespace tessaline::utf8 {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    // Anything higher would pass U+10FFFF, the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a valid character right after a bad byte survives; a cut-off
      // E2 82 becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

std::optional<std::string> path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid(s)) return std::nullopt;
  return s;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // decode_next moves i forward by at least one byte, so the loop ends on malformed text too.
  for (std::size_t i = 0; i < text.size();) out.push_back(decode_next(text, i));
  return out;
}

// The value's size picks one to four bytes, with six bits in each continuation byte: U+20AC
// becomes E2 82 AC. The value itself is not checked, so surrogates and values above U+10FFFF are
// the caller's to keep out.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace tessaline::utf8
