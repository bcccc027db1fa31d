// Modules: the commands that need the heavy libraries (FFmpeg, libmpv, ONNX Runtime,
// fonts and image codecs) live in modules of their own, so a process that never calls
// them never loads those libraries (a new tessaline-invoke answers "ping" without
// them; the desktop application paints its page without them).
//
// Each program links exactly one provider of the two functions at the bottom:
//   builtin_modules.cpp   the module code is linked into the program and every module
//                         is installed while the core is built (tests, benchmarks);
//   embedded_modules.cpp  each module is a shared object whose bytes are compiled
//                         into the executable and loaded from memory the first time
//                         one of its commands is called (tessaline-invoke, the desktop
//                         application), so a copied or replaced executable stays one
//                         self-contained file.
// A module's entry puts its managed state in place and registers its commands; the
// media module's entry also registers the FFmpeg devices before any FFmpeg use.
#pragma once
#include <array>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "lib/core.hpp"

namespace tessaline::modules {

enum class Module { Media, Player, Speech };
inline constexpr std::array<Module, 3> kModules = {Module::Media, Module::Player, Module::Speech};

// "media", "player", "speech".
const char* name(Module m);
// The commands a module registers (each known command belongs to at most one).
std::span<const std::string_view> commands(Module m);

// A module's entry point.
using InstallFn = void (*)(Core& core, CommandRegistry& registry);

// ---- supplied by the program's provider ----
// True when the module code is linked into the program.
bool linked_in();
// The entry of a module, loading it first if needed. Throws std::runtime_error with
// the reason when it cannot be loaded. Thread-safe.
InstallFn load(Module m);

// The modules of one core. With linked-in modules install() runs every entry against
// the core's own registry; otherwise it registers, for each module command, a handler
// that loads the module on first use (once per core) and forwards the call.
class ModuleSet {
 public:
  explicit ModuleSet(Core& core) : core_(core) {}
  void install();

 private:
  struct Slot {
    std::once_flag once;
    CommandRegistry registry;  // filled once, read-only afterwards
    std::string error;         // why the module could not be loaded
  };
  const CommandHandler& handler(Module m, std::string_view command);

  Core& core_;
  std::array<Slot, kModules.size()> slots_;
};

}  // namespace tessaline::modules
