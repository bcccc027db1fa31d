/*
 * Turns named command calls into operations on one shared player. A typical handler reads its
 * arguments, refuses bad values with a coded error, then passes a small closure to with_player,
 * which locks the state, checks that a player is open and converts a failure into a reply.
 * mpv_init and mpv_destroy instead move the current player out of the state under the lock, so
 * that its slow teardown does not hold up other commands. Player commands answer not_initialized
 * until an mpv_init has succeeded, and again after mpv_destroy.
 */
#include "mpv/commands.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/core.hpp"

namespace tessaline::mpv {

namespace {

using player::MpvPlayer;

MpvCommandError not_initialized() { return {"not_initialized", "mpv is not initialized"}; }

Reply backend_error(std::string_view operation, const std::string& player_error) {
  return MpvCommandError{"backend_error", std::string(operation) + ": " + player_error}.reply();
}

// True when the text is empty once Unicode white space is trimmed from both ends.
bool blank(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT yields a negative value for ill-formed UTF-8; that counts as content, so a path in
    // another encoding is not taken for blank. Empty text skips the loop and is blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Runs `op` on the open player under the state's lock. `op` answers a Result whose
// value is the command's reply; its error becomes "backend_error".
template <class F>
Reply with_player(CommandContext& ctx, std::string_view operation, F&& op) {
  auto& state = ctx.state<MpvState>();
  // Held until the reply is built, so mpv_destroy cannot take the player away in the middle of a
  // call. The mutex is not recursive: `op` must not lock it again.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.player) return not_initialized().reply();
  Result<Reply> result = op(*state.player);
  if (!result) return backend_error(operation, result.error());
  return std::move(result).value();
}

// Adapts a player call without a result to with_player, which puts the operation name before the
// error text.
Result<Reply> null_or(const Status& status) {
  if (!status) return err(status.error());
  return Reply::null();
}

// The return value is moved out before the guard unlocks, and the state is left with a null
// player.
std::unique_ptr<MpvPlayer> take_player(MpvState& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::move(state.player);
}

Reply mpv_init(CommandContext& ctx) {
  auto& state = ctx.state<MpvState>();
  std::vector<player::MpvOption> overrides;
  std::unique_ptr<MpvPlayer> old;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // From here until the new player is stored, other commands answer not_initialized. If creation
    // fails it stays that way: the old player is not put back.
    old = std::move(state.player);
    overrides = state.option_overrides;
  }
  old.reset();  // teardown outside the lock

  auto created = MpvPlayer::create(overrides);
  if (!created) return backend_error("init", created.error());
  std::unique_ptr<MpvPlayer> fresh = std::move(created).value();
  if (auto started = fresh->start_event_loop(ctx.host()); !started) {
    fresh.reset();  // no player is kept without its event thread
    return backend_error("init", started.error());
  }

  std::lock_guard<std::mutex> lock(state.mutex);
  // Of two overlapping calls the last to get here wins. This teardown does run under the lock, so
  // other commands wait for it.
  state.player.reset();  // another mpv_init finished in between: its player goes
  state.player = std::move(fresh);
  return Reply::null();
}

Reply mpv_destroy(CommandContext& ctx) {
  // take_player has already unlocked when reset runs. With no player open this does nothing and
  // still succeeds.
  take_player(ctx.state<MpvState>()).reset();
  return Reply::null();
}

Reply mpv_load_file(CommandContext& ctx) {
  auto path = ctx.args().required<std::string>("filePath");
  if (auto refused = validate_file_path(path)) return refused->reply();
  return with_player(ctx, "load_file", [&](MpvPlayer& p) { return null_or(p.load_file(path)); });
}

Reply mpv_play(CommandContext& ctx) {
  return with_player(ctx, "play", [](MpvPlayer& p) { return null_or(p.set_property_flag(false)); });
}

Reply mpv_pause(CommandContext& ctx) {
  return with_player(ctx, "pause", [](MpvPlayer& p) { return null_or(p.set_property_flag(true)); });
}

Reply mpv_stop(CommandContext& ctx) {
  return with_player(ctx, "stop", [](MpvPlayer& p) { return null_or(p.stop()); });
}

Reply mpv_seek(CommandContext& ctx) {
  auto time = ctx.args().required<double>("time");
  // NaN compares false with both bounds, so only isfinite catches it. Exactly 0 and 86400 pass.
  if (!std::isfinite(time) || time < 0 || time > kMaxSeekSeconds)
    return MpvCommandError{"invalid_seek_time", "seek time must be finite and between 0 and 86400 seconds"}.reply();
  return with_player(ctx, "seek", [&](MpvPlayer& p) { return null_or(p.seek(time)); });
}

Reply mpv_set_volume(CommandContext& ctx) {
  auto volume = ctx.args().required<double>("volume");
  if (!std::isfinite(volume) || volume < 0 || volume > kMaxVolume)
    return MpvCommandError{"invalid_volume", "volume must be finite and between 0 and 100"}.reply();
  return with_player(ctx, "set_volume", [&](MpvPlayer& p) { return null_or(p.set_volume(volume)); });
}

Reply mpv_get_time_pos(CommandContext& ctx) {
  return with_player(ctx, "get_time_pos", [](MpvPlayer& p) -> Result<Reply> {
    auto seconds = p.get_time_pos();
    if (!seconds) return err(seconds.error());
    return Reply::json(Json(*seconds));
  });
}

Reply mpv_render_frame(CommandContext& ctx) {
  auto width = ctx.args().required<std::uint32_t>("width");
  auto height = ctx.args().required<std::uint32_t>("height");
  if (auto refused = validate_render_size(width, height)) return refused->reply();
  return with_player(ctx, "render_frame", [&](MpvPlayer& p) -> Result<Reply> {
    auto frame = p.render_frame(width, height);
    if (!frame) return err(frame.error());
    // The bytes are width and height as little-endian 32-bit numbers, then four bytes per pixel: a
    // 2x1 frame takes 8 + 8 = 16.
    return Reply::raw(std::move(frame).value());
  });
}

}  // namespace

std::optional<MpvCommandError> validate_file_path(std::string_view path) {
  // Must come first: it refuses empty text, on which front() below would be undefined.
  if (blank(path)) return MpvCommandError{"invalid_file_path", "media file path is required"};
  if (path.find('\0') != std::string_view::npos)
    return MpvCommandError{"invalid_file_path", "media file path contains a null byte"};
  // A relative path would be resolved against whatever the process's working directory
  // is, and the player takes many non-paths (addresses, protocols) for relative ones.
  if (path.front() != '/') return MpvCommandError{"invalid_file_path", "media file path must be absolute"};
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a directory or an unreadable
  // location also ends as file_not_found.
  if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec))
    return MpvCommandError{"file_not_found", "media file does not exist"};
  return std::nullopt;
}

std::optional<MpvCommandError> validate_render_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0)
    return MpvCommandError{"invalid_render_size", "render width and height must be greater than zero"};
  if (width > player::kMaxRenderSide || height > player::kMaxRenderSide)
    return MpvCommandError{"invalid_render_size", "render dimensions must be at most 8192px"};
  // Both sides can be within their limit and the area still too large: 8192x2048 is exactly
  // 16777216 and passes, 8192x2049 is refused.
  if (static_cast<std::uint64_t>(width) * height > player::kMaxRenderPixels)
    return MpvCommandError{"invalid_render_size", "render frame must be at most 16777216 pixels"};
  return std::nullopt;
}

void install(Core& core, CommandRegistry& r) {
  // Managed before the commands are registered, since each handler looks this state up.
  core.states().manage(std::make_shared<MpvState>());
  r.add("mpv_init", mpv_init);
  r.add("mpv_destroy", mpv_destroy);
  r.add("mpv_load_file", mpv_load_file);
  r.add("mpv_play", mpv_play);
  r.add("mpv_pause", mpv_pause);
  r.add("mpv_seek", mpv_seek);
  r.add("mpv_set_volume", mpv_set_volume);
  r.add("mpv_get_time_pos", mpv_get_time_pos);
  r.add("mpv_stop", mpv_stop);
  r.add("mpv_render_frame", mpv_render_frame);
}

}  // namespace tessaline::mpv
