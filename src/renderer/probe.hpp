// Probing as the commands use it: the native probes, run by get_video_info and
// get_media_duration as one blocking job each ("Probe").
#pragma once
#include <string>

#include "util/result.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::probe {

Result<types::VideoInfo> get_video_info(const std::string& canonical_path);
Result<double> get_media_duration(const std::string& canonical_path);

}  // namespace tessaline::renderer::probe
