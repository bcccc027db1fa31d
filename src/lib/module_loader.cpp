/*
 * Makes the commands of the loadable modules callable, either by running every module entry
 * against the core's registry at once or by registering forwarding handlers under the names listed
 * here. A forwarded call picks its module's slot, loads the module into that slot's own registry
 * on first use, and looks the command up there. The outcome of that first load, error text
 * included, serves the later calls too.
 */
#include "lib/module_loader.hpp"

#include <stdexcept>

#include "lib/runtime.hpp"

namespace tessaline::modules {

namespace {

// When modules load on demand these lists decide what can be reached: a command that a module
// registers but that is missing here gets no forwarding handler.
constexpr std::string_view kMediaCommands[] = {
    "decode_video_frame", "render_frame",   "clear_render_caches",       "get_image_info",
    "generate_image_thumbnail", "open_external_url", "get_video_info", "get_media_duration",
    "validate_relink_candidate", "decode_audio_range",
};
constexpr std::string_view kPlayerCommands[] = {
    "mpv_init", "mpv_destroy", "mpv_load_file",    "mpv_play", "mpv_pause",
    "mpv_seek", "mpv_set_volume", "mpv_get_time_pos", "mpv_stop", "mpv_render_frame",
};
constexpr std::string_view kSpeechCommands[] = {"vad_chunk_audio"};

std::size_t index(Module m) { return static_cast<std::size_t>(m); }

}  // namespace

const char* name(Module m) {
  switch (m) {
    case Module::Media: return "media";
    case Module::Player: return "player";
    case Module::Speech: return "speech";
  }
  return "unknown";
}

std::span<const std::string_view> commands(Module m) {
  switch (m) {
    case Module::Media: return kMediaCommands;
    case Module::Player: return kPlayerCommands;
    case Module::Speech: return kSpeechCommands;
  }
  return {};
}

void ModuleSet::install() {
  if (linked_in()) {
    for (Module m : kModules) load(m)(core_, core_.registry());
    return;
  }
  for (Module m : kModules)
    for (std::string_view command : commands(m))
      core_.registry().add(command, [this, m, command](CommandContext& ctx) { return handler(m, command)(ctx); });
}

const CommandHandler& ModuleSet::handler(Module m, std::string_view command) {
  Slot& slot = slots_[index(m)];
  // The exception is caught inside because std::call_once counts a call that throws as not done
  // and would load again next time.
  std::call_once(slot.once, [&] {
    try {
      load(m)(core_, slot.registry);
    } catch (...) {
      slot.error = describe_exception(std::current_exception());
    }
  });
  if (!slot.error.empty())
    throw CommandError("Failed to load the " + std::string(name(m)) + " module: " + slot.error);
  const CommandHandler* h = slot.registry.find(command);
  if (!h) throw CommandError("command " + std::string(command) + " not found");
  return *h;
}

}  // namespace tessaline::modules
