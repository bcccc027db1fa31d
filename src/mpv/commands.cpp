#include "lib/core.hpp"

namespace tessaline::mpv {

void install(Core&) {}

}  // namespace tessaline::mpv
