/*
 * Wraps an OpenSSL digest context so that data can be hashed piece by piece: construction starts
 * the digest, each update feeds it and finish_hex closes it and returns the hex text.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tessaline::sha256 {

std::string to_hex(std::span<const std::uint8_t> digest) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  s.reserve(digest.size() * 2);
  // The high four bits come first, so 0xA7 gives "a7".
  for (auto b : digest) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 initialisation failed");
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

// Finalises the context, so it is called once, after the last update.
std::string Hasher::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return to_hex({md, len});
}

}  // namespace tessaline::sha256
