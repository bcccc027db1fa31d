// The command table: each part of the core registers the commands it implements
// (the commands of the loadable modules come from lib/module_loader). A known command
// name that nothing registers is answered as not found.
#include "lib/core.hpp"

namespace tessaline {

namespace filesystem_layout { void register_commands(CommandRegistry&); }
namespace storage { void register_commands(CommandRegistry&); }
namespace preferences { void register_commands(CommandRegistry&); }
namespace backend { void register_commands(CommandRegistry&); }
namespace subtitle_engine {
void register_segmentation_commands(CommandRegistry&);
void register_editing_commands(CommandRegistry&);
}  // namespace subtitle_engine
namespace audio { void register_commands(CommandRegistry&); }
namespace waveform { void register_commands(CommandRegistry&); }

void install_command_modules(Core& core) {
  auto& r = core.registry();
  filesystem_layout::register_commands(r);
  storage::register_commands(r);
  preferences::register_commands(r);
  backend::register_commands(r);
  subtitle_engine::register_segmentation_commands(r);
  subtitle_engine::register_editing_commands(r);
  audio::register_commands(r);
  waveform::register_commands(r);
}

}  // namespace tessaline
