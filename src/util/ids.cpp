/*
 * Checks an id byte by byte against an allow-list and copies it unchanged: "../a" fails at its
 * first dot, a UTF-8 letter at its lead byte.
 */
#include "util/ids.hpp"

namespace tessaline::ids {

Result<std::string> sanitize_id(std::string_view value, std::string_view field) {
  if (value.empty()) return err(std::string(field) + " cannot be empty");
  for (char c : value) {
    bool okc = c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!okc) return err(std::string(field) + " contains unsupported characters");
  }
  return std::string(value);
}

}  // namespace tessaline::ids
