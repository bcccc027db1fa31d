// The links the application hands to the system's opener: web, mail and phone links
// (byte-exact, case-sensitive prefixes) that hold no raw control character (C0 or DEL),
// so a line break or a bell in a link never reaches the handler. Pure; thread-safe.
#pragma once
#include <string_view>

namespace tessaline::external_url {

inline bool holds_control_character(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

inline bool is_openable(std::string_view url) {
  bool known = false;
  for (std::string_view prefix : {"https://", "http://", "mailto:", "tel:"})
    known = known || url.substr(0, prefix.size()) == prefix;
  return known && !holds_control_character(url);
}

}  // namespace tessaline::external_url
