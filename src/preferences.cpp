#include "lib/core.hpp"

namespace tessaline::preferences {

void register_commands(CommandRegistry&) {}

}  // namespace tessaline::preferences
