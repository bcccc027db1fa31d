// Entry of the media module: FFmpeg, the image codecs and the fonts.
extern "C" {
#include <libavdevice/avdevice.h>
}

#include "renderer/audio_range.hpp"
#include "renderer/commands.hpp"
#include "renderer/media_probe.hpp"

extern "C" void tessaline_media_module(tessaline::Core& core, tessaline::CommandRegistry& registry) {
  // The FFmpeg libraries are initialised before anything of this module uses them.
  avdevice_register_all();
  tessaline::commands::install(core, registry);
  tessaline::media_probe::register_commands(registry);
  tessaline::audio_range::register_commands(registry);
}
