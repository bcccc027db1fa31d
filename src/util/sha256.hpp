// SHA-256 digests as 64 lower-case hexadecimal digits (OpenSSL).
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace tessaline::sha256 {

std::string to_hex(std::span<const std::uint8_t> digest);

// Incremental digest.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const void* data, std::size_t size);
  std::string finish_hex();

 private:
  void* ctx_;
};

}  // namespace tessaline::sha256
