/*
 * Encodes, writes and reads the little-endian header of a waveform file, and uses it to decide
 * whether an existing file can be reused. write_header and read_header work at the descriptor's
 * current position, so it must stand at the start of the file. read_header checks only the magic;
 * is_existing_waveform_valid judges the version and the other values it needs.
 */
#include "waveform_format.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_io.hpp"

namespace tessaline::waveform_format {

namespace {

template <class T>
void put_le(unsigned char* p, T v) {
  // Going byte by byte makes the result independent of host order and alignment.
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

template <class T>
T get_le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

std::array<unsigned char, kHeaderSize> encode_header(std::uint64_t duration_ms, std::uint16_t bucket_ms,
                                                    std::uint32_t bucket_count) {
  // Zero-filled, so bytes 5 to 7, which no field uses, are 0. The last field takes 4 bytes at 22
  // and ends at 26.
  std::array<unsigned char, kHeaderSize> h{};
  std::memcpy(h.data(), "TLWV", 4);
  h[4] = kVersion;
  put_le<std::uint64_t>(h.data() + 8, duration_ms);
  put_le<std::uint32_t>(h.data() + 16, kSampleRate);
  put_le<std::uint16_t>(h.data() + 20, bucket_ms);
  put_le<std::uint32_t>(h.data() + 22, bucket_count);
  return h;
}

Status write_header(int fd, std::uint64_t duration_ms, std::uint16_t bucket_ms, std::uint32_t bucket_count) {
  auto h = encode_header(duration_ms, bucket_ms, bucket_count);
  if (auto w = file_io::write_all(fd, h.data(), h.size()); !w) return err("Failed to write header: " + w.error());
  return ok();
}

Result<WaveformHeader> read_header(int fd) {
  unsigned char h[kHeaderSize];
  std::size_t done = 0;
  // read may deliver fewer bytes than asked, so the loop goes on until the header is full.
  while (done < kHeaderSize) {
    ssize_t n = file_io::retry_eintr([&] { return ::read(fd, h + done, kHeaderSize - done); });
    if (n < 0) return err(std::string("Failed to read header: ") + std::strerror(errno));
    if (n == 0) return err("Failed to read header: unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  if (std::memcmp(h, "TLWV", 4) != 0) return err("Invalid waveform file magic");
  WaveformHeader out;
  out.version = h[4];
  out.duration_ms = get_le<std::uint64_t>(h + 8);
  out.sample_rate = get_le<std::uint32_t>(h + 16);
  out.bucket_ms = get_le<std::uint16_t>(h + 20);
  out.bucket_count = get_le<std::uint32_t>(h + 22);
  return out;
}

bool is_existing_waveform_valid(const std::filesystem::path& path, std::uint16_t bucket_ms) {
  // Only a regular file can be a waveform (opening a FIFO would wait for a writer).
  auto f = file_io::open_regular(path);
  if (!f) return false;
  auto h = read_header(f->fd.get());
  return h && h->version == kVersion && h->bucket_ms == bucket_ms && h->bucket_count != 0 && h->duration_ms != 0;
}

}  // namespace tessaline::waveform_format
