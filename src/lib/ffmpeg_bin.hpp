// Locating the ffmpeg tool: next to the executable, then next to it with the
// target-triple suffix, else the bare name for the search path. Looks afresh on
// every call; never fails.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tessaline {

inline constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";

// The same lookup for any tool name beside a given executable path.
std::string resolve_tool_bin(const std::string& tool, const std::optional<std::filesystem::path>& executable);

std::string resolve_ffmpeg_bin(const std::optional<std::filesystem::path>& executable);
// Uses the running executable (/proc/self/exe).
std::string resolve_ffmpeg_bin();

}  // namespace tessaline
