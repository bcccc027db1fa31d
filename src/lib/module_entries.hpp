// The entry points the module objects define (see lib/module_loader.hpp).
#pragma once

namespace tessaline {
class Core;
class CommandRegistry;
}  // namespace tessaline

extern "C" {
void tessaline_media_module(tessaline::Core& core, tessaline::CommandRegistry& registry);
void tessaline_player_module(tessaline::Core& core, tessaline::CommandRegistry& registry);
void tessaline_speech_module(tessaline::Core& core, tessaline::CommandRegistry& registry);
}
