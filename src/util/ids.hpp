// The id rule for names that become parts of a path (users, projects, media, jobs).
#pragma once
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tessaline::ids {

// A copy of `value` when it is a non-empty string of ASCII letters, digits, "-" and
// "_"; else "<field> cannot be empty" / "<field> contains unsupported characters".
Result<std::string> sanitize_id(std::string_view value, std::string_view field);

}  // namespace tessaline::ids
