#include "lib/core.hpp"

namespace tessaline::backend {

void register_commands(CommandRegistry&) {}

}  // namespace tessaline::backend
