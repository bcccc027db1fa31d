#include "lib/core.hpp"

namespace tessaline::storage {

void register_commands(CommandRegistry&) {}

}  // namespace tessaline::storage
