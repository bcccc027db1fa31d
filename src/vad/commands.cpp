#include "lib/core.hpp"

namespace tessaline::vad {

void register_commands(CommandRegistry&) {}

}  // namespace tessaline::vad
