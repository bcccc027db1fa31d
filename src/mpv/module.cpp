// Entry of the player module: libmpv.
#include "lib/core.hpp"
#include "mpv/commands.hpp"

extern "C" void tessaline_player_module(tessaline::Core& core, tessaline::CommandRegistry& registry) {
  tessaline::mpv::install(core, registry);
}
