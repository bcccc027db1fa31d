// Module provider for programs that link the module code in (tests, benchmarks).
#include "lib/module_entries.hpp"
#include "lib/module_loader.hpp"

namespace tessaline::modules {

bool linked_in() { return true; }

InstallFn load(Module m) {
  switch (m) {
    case Module::Media: return tessaline_media_module;
    case Module::Player: return tessaline_player_module;
    case Module::Speech: return tessaline_speech_module;
  }
  throw std::runtime_error("unknown module");
}

}  // namespace tessaline::modules
