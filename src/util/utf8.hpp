// UTF-8 helpers for paths and texts that come from the file system (Linux file
// names are bytes, not necessarily UTF-8).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::utf8 {

bool is_valid(std::string_view bytes);
// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The path as UTF-8 text, or nothing when its bytes are not valid UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& p);

}  // namespace tessaline::utf8
