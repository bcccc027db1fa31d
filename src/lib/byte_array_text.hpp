// The channel's text of a list of bytes: a JSON array of numbers, "[0,17,255]", the
// form a command's list of bytes is answered in. Written whole (a reply's text) or a
// piece at a time, so that a host can send the text of a large answer (a 1080p frame
// is 8.3 MB of bytes and 27 MB of text) while it is being written, without a buffer
// of the whole text.
// Thread safety: any thread; nothing is shared.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::byte_array_text {

// Bytes written per piece. A piece's text (at most four characters a byte) stays in
// the writing core's own cache until it has been passed on.
inline constexpr std::size_t kPieceBytes = std::size_t(64) << 10;

// The longest text of `count` bytes: "[" and "]" around count "255,".
inline constexpr std::size_t max_text_size(std::size_t count) { return count == 0 ? 2 : 4 * count + 1; }

// Writes the numbers of `count` bytes, each followed by a comma, at `out`, and answers
// the end of what it wrote. `out` must have room for 4 * count + 4 characters (each
// number is stored as four characters and the end moved on by its length).
char* write_numbers(const std::uint8_t* data, std::size_t count, char* out) noexcept;

// Writes the text of `data` in consecutive pieces: `sink(std::string_view)` is called
// with each piece in order (the view is valid during the call only) and answers false
// to stop. The pieces joined are exactly text(data). Answers false when the sink
// stopped.
template <class Sink>
bool write(std::span<const std::uint8_t> data, Sink&& sink) {
  if (data.empty()) return sink(std::string_view("[]", 2));
  const std::size_t capacity = 1 + 4 * std::min(kPieceBytes, data.size()) + 4;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  char* start = buffer.get();
  *start = '[';
  char* from = start + 1;  // the first piece begins with the bracket
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(kPieceBytes, data.size() - at);
    char* end = write_numbers(data.data() + at, n, from);
    at += n;
    if (at == data.size()) end[-1] = ']';  // the last comma closes the array
    if (!sink(std::string_view(start, static_cast<std::size_t>(end - start)))) return false;
    from = start;
  }
  return true;
}

// The whole text of `data`.
std::string text(std::span<const std::uint8_t> data);

}  // namespace tessaline::byte_array_text
