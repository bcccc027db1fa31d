/*
 * Registers no commands: the registry passed in is left untouched.
 */
#include "lib/core.hpp"

namespace tessaline::subtitle_engine {

void register_segmentation_commands(CommandRegistry&) {}

}  // namespace tessaline::subtitle_engine
