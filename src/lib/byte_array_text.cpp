#include "lib/byte_array_text.hpp"

#include <sys/mman.h>

#include <cstring>

namespace tessaline::byte_array_text {

namespace {

// The text of every byte value followed by a comma, padded to four characters, and
// its length, side by side so that one cache line holds both.
struct Number {
  char text[4];
  std::uint32_t length;
};

struct Numbers {
  Number of[256];
  constexpr Numbers() : of{} {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      if (v >= 100) of[v].text[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) of[v].text[n++] = static_cast<char>('0' + v / 10 % 10);
      of[v].text[n++] = static_cast<char>('0' + v % 10);
      of[v].text[n++] = ',';
      of[v].length = n;
      for (unsigned i = n; i < 4; ++i) of[v].text[i] = ',';
    }
  }
};

constexpr Numbers kNumbers;

// Texts of this size and more are mapped fresh by the allocator; huge pages spare
// them a page fault per 4 KiB on first touch (a 1080p frame's text is 27 MB).
constexpr std::size_t kHugeTextBytes = std::size_t(8) << 20;

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
}

}  // namespace

char* write_numbers(const std::uint8_t* data, std::size_t count, char* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const Number& n = kNumbers.of[data[i]];
    std::memcpy(out, n.text, 4);
    out += n.length;
  }
  return out;
}

std::string text(std::span<const std::uint8_t> data) {
  std::string s;
  // Room for the longest text: the pages past the real end are never touched.
  s.reserve(max_text_size(data.size()));
  if (s.capacity() >= kHugeTextBytes) advise_huge_pages(s.data(), s.capacity());
  write(data, [&](std::string_view piece) {
    s.append(piece);
    return true;
  });
  return s;
}

}  // namespace tessaline::byte_array_text
