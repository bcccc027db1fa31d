// Probing media files with the FFmpeg libraries: what a video holds (VideoInfo) and
// a container's duration. Synchronous; each call opens, inspects and closes the file
// and keeps nothing, so any number may run at once on different threads.
#pragma once
#include <string>

#include "util/result.hpp"
#include "renderer/ffmpeg_util.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::native_probe {

// Frame size, rates, time base, codec names, audio streams and the command-line
// decode flag of the best video stream. Writes one "[probe] " line to standard error
// when the file is flagged for command-line decoding.
Result<types::VideoInfo> get_video_info_native(const std::string& path);

// The container's duration in seconds; "Missing media duration" when it has none.
Result<double> get_media_duration_native(const std::string& path);

// Whether an input format name (possibly a comma-separated list) is of the MP4 family.
bool is_mp4_family(const std::string& format_name);

// The variable-frame-rate test on a stream's raw average and real base rates.
bool is_variable_frame_rate(AVRational avg_frame_rate, AVRational r_frame_rate);

}  // namespace tessaline::renderer::native_probe
