// The player commands: mpv_init, mpv_destroy, mpv_load_file, mpv_play, mpv_pause,
// mpv_stop, mpv_seek, mpv_set_volume, mpv_get_time_pos and mpv_render_frame, over the
// one player kept in MpvState. They reject with an MpvCommandError {code, message}
// instead of a plain text. Input checks run before MpvState is locked; every player
// call (a frame render included) runs under the lock; a removed player is torn down
// outside it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc.hpp"
#include "mpv/player.hpp"

namespace tessaline {
class Core;
class CommandRegistry;
}

namespace tessaline::mpv {

// Seconds a seek target may reach.
inline constexpr double kMaxSeekSeconds = 86400;
inline constexpr double kMaxVolume = 100;

struct MpvCommandError {
  std::string code;
  std::string message;

  OrderedJson to_json() const { return OrderedJson{{"code", code}, {"message", message}}; }
  Reply reply() const { return Reply::error_value(to_json()); }
};

// The managed state: the optional open player behind a mutex (a plain mutex: an
// exception while it is held leaves it usable).
struct MpvState {
  std::mutex mutex;
  std::unique_ptr<player::MpvPlayer> player;
  // Options applied after the player's own ones at every mpv_init. Empty in the
  // application; a host without display or sound device sets ao=null and hwdec=no.
  // Set before the first mpv_init (read under `mutex`).
  std::vector<player::MpvOption> option_overrides;
};

// Checks of mpv_load_file and mpv_render_frame (nothing when the input passes).
std::optional<MpvCommandError> validate_file_path(std::string_view path);
std::optional<MpvCommandError> validate_render_size(std::uint32_t width, std::uint32_t height);

// Puts MpvState (empty) under management and registers the ten commands in `r`.
void install(Core& core, CommandRegistry& r);

}  // namespace tessaline::mpv
