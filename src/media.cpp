#include "lib/core.hpp"

namespace tessaline::media {

void register_commands(CommandRegistry&) {}

}  // namespace tessaline::media
