/*
 * Defines an install hook that leaves the given Core untouched.
 */
#include "lib/core.hpp"

namespace tessaline::commands {

void install(Core&) {}

}  // namespace tessaline::commands
