// Entry of the speech module: ONNX Runtime and the voice-activity model.
#include "lib/core.hpp"

namespace tessaline::vad {
void register_commands(CommandRegistry&);
}

extern "C" void tessaline_speech_module(tessaline::Core&, tessaline::CommandRegistry& registry) {
  tessaline::vad::register_commands(registry);
}
