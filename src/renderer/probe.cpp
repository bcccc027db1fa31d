/*
 * Passes both probe calls straight on to the native probe functions and hands their Result back
 * unchanged, errors included.
 */
#include "renderer/probe.hpp"

#include "renderer/native_probe.hpp"

namespace tessaline::renderer::probe {

Result<types::VideoInfo> get_video_info(const std::string& canonical_path) {
  return native_probe::get_video_info_native(canonical_path);
}

Result<double> get_media_duration(const std::string& canonical_path) {
  return native_probe::get_media_duration_native(canonical_path);
}

}  // namespace tessaline::renderer::probe
