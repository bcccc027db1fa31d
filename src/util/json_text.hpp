// Writing JSON text by hand where a document is built faster than through a JSON
// value (the page's packed documents, the segmentation answer).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessaline::json_text {

// Whether any of the 8 bytes in `w` must be escaped in a JSON string: a control
// character, a quote or a backslash. May answer true for a word that needs nothing
// (a byte above one that does); never false for one that does.
inline bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return ((w - 0x20 * ones) & ~w & highs) | zero_byte(w ^ ('"' * ones)) | zero_byte(w ^ ('\\' * ones));
}

// `s` as a JSON string, as nlohmann::json's dump() writes valid UTF-8: the quote, the
// backslash and the control characters escaped, those without a short form as \u00xx
// in lower-case hex, everything else as it is. Runs that need no escape (nearly all
// text) are copied whole, eight bytes at a time.
inline void append_string(std::string& out, std::string_view s) {
  out += '"';
  const char* data = s.data();
  const std::size_t size = s.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if (!needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    const std::size_t end = std::min(size, i + 8);
    for (; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(data + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
          static const char hex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out.append(esc, sizeof esc);
        }
      }
    }
  }
  out.append(data + run, size - run);
  out += '"';
}

}  // namespace tessaline::json_text
