// The waveform file ("<media>.tlwv"): a 26-byte little-endian header, then one loudness
// byte per bucket.
//
//   0  4  magic "TLWV"          16 4  sample_rate (16000)
//   4  1  version (2)           20 2  bucket_ms (10..200)
//   5  3  reserved (zero)       22 4  bucket_count (bytes that follow)
//   8  8  duration_ms (0 while being written)
//
// The functions work on an open file descriptor: write_header at its current position,
// rewrite_header and read_header at the file's start, leaving the position alone.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace tessaline::waveform_format {

inline constexpr std::size_t kHeaderSize = 26;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint32_t kSampleRate = 16000;

struct WaveformHeader {
  std::uint8_t version = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bucket_ms = 0;
  std::uint32_t bucket_count = 0;
};

// The 26 header bytes for these values (magic, version 2, zero reserve, 16000 Hz).
std::array<unsigned char, kHeaderSize> encode_header(std::uint64_t duration_ms, std::uint16_t bucket_ms,
                                                    std::uint32_t bucket_count);

// Writes the header at the file's current position.
// Error: "Failed to write header: " + system text.
Status write_header(int fd, std::uint64_t duration_ms, std::uint16_t bucket_ms, std::uint32_t bucket_count);
// Writes the header over the first 26 bytes of the file (the counts of a file being
// written). Error: "Failed to write header: " + system text.
Status rewrite_header(int fd, std::uint64_t duration_ms, std::uint16_t bucket_ms, std::uint32_t bucket_count);

// Reads the 26 bytes at the file's start. Errors: "Failed to read header: " + system
// text, "Failed to read header: unexpected end of file" for a shorter file, "Invalid
// waveform file magic". The version is not examined.
Result<WaveformHeader> read_header(int fd);

// True when the file opens, its header reads, version is 2, bucket_ms matches and
// neither bucket_count nor duration_ms is 0.
bool is_existing_waveform_valid(const std::filesystem::path& path, std::uint16_t bucket_ms);

}  // namespace tessaline::waveform_format
