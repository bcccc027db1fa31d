/*
 * Defines register_editing_commands with an empty body, so calling it registers nothing.
 */
#include "lib/core.hpp"

namespace tessaline::subtitle_engine {

void register_editing_commands(CommandRegistry&) {}

}  // namespace tessaline::subtitle_engine
