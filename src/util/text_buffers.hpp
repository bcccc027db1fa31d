// Large text buffers kept for reuse between answers.
//
// A stored project of a few MB read into newly allocated memory pays a page fault for
// every 4 KiB on first touch, and on a virtual machine each of those costs several
// microseconds, several times the read itself. The reply path hands an answer's text
// back here once it has been written out, and the next large read fills the same,
// already mapped memory. Only texts between kMinKeptTextBytes and kMaxKeptTextBytes
// of capacity are kept, at most kKeptTextBuffers of them. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace tessaline::text_buffers {

inline constexpr std::size_t kMinKeptTextBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxKeptTextBytes = std::size_t{32} << 20;
inline constexpr std::size_t kKeptTextBuffers = 2;

// An empty string with room for `bytes`: a kept buffer when one is large enough (the
// smallest such), else a new string with that capacity. Below kMinKeptTextBytes, a new
// empty string.
std::string take(std::size_t bytes);

// Keeps `text`'s memory for a later take() when its capacity is within the kept range
// and a place is free (else it is released). `text` is left empty.
void give_back(std::string&& text);

// How many buffers are kept now (for tests).
std::size_t kept_count();

}  // namespace tessaline::text_buffers
