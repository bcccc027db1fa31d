// The embedded media player: one libmpv instance that plays the editor's preview and
// renders frames in software on request. It never opens a window; playback state goes
// out as "mpv:*" events through the Host, and frames are pulled with render_frame().
//
// Threads and ownership:
// - Operations are called by one command task at a time (the caller serialises them;
//   the command layer holds MpvState's mutex). libmpv's client API is thread-safe, so
//   they run concurrently with the player's event thread.
// - The event thread (started by start_event_loop) is the only caller of
//   mpv_wait_event on the handle; it shares only `running_` and the handle with the
//   player and waits at most 0.1 s at a time, which bounds teardown.
// - libmpv calls the render-update callback on a thread of its own; the callback only
//   flips an atomic flag and emits "mpv:render-update" (coalesced: one event per
//   rendered frame).
// - The Host passed to start_event_loop must outlive the player.
// - The destructor is the teardown: pause, stop, stop and join the event thread,
//   unhook the callback, free the render context, then terminate the handle.
//
// Every operation answers its result or an error text; none throws.
#pragma once
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/host.hpp"
#include "util/result.hpp"

struct mpv_handle;
struct mpv_render_context;
struct mpv_event;
struct mpv_event_property;

namespace tessaline::mpv::player {

// One libmpv option, applied with mpv_set_option_string before initialisation.
using MpvOption = std::pair<std::string, std::string>;

// Largest side and pixel count a caller may ask render_frame for.
inline constexpr std::uint32_t kMaxRenderSide = 8192;
inline constexpr std::uint64_t kMaxRenderPixels = 16'777'216;
// Bytes before the pixels in a rendered frame: u32 LE width, u32 LE height.
inline constexpr std::size_t kFrameHeaderBytes = 8;
// libmpv's software renderer gets rows aligned to this many bytes.
inline constexpr std::size_t kRenderRowAlignment = 64;
// How long the event thread waits for one libmpv event, in seconds.
inline constexpr double kEventWaitSeconds = 0.1;

// Observed property ids (the reply user-data of each property change).
inline constexpr std::uint64_t kTimePosId = 1;
inline constexpr std::uint64_t kPauseId = 2;
inline constexpr std::uint64_t kDurationId = 3;

// The options every player is created with, in order.
std::span<const MpvOption> default_options();

// What the render-update callback needs; its address is the callback's context.
// What the event thread and the command calls share about positions: where the
// file's first video frame lies on libmpv's time line (every position in and out is
// counted from it), and the seek still on its way, whose landing is checked before
// it is reported.
struct SeekState {
  std::atomic<double> origin{0};             // libmpv's position of the first video frame
  std::atomic<double> last_frame{INFINITY};  // the last video frame's time in the file's own time
  // Seeks sent, and the newest of them known to have landed where asked: a seek is on
  // its way while landed < sent. Counted so that a restart judged against one seek
  // cannot clear a newer one sent meanwhile.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> landed{0};
  std::atomic<double> target{0};             // of the newest seek, in the file's own time
  std::atomic<double> standing{0};           // the last position reported, in the file's own time
  std::atomic<double> backoff{0};            // how far before a target the demuxer is sent (learned per file)
  std::atomic<int> retries{0};
  // Held while a seek is counted and sent, so that libmpv gets the seeks in the order counted.
  std::mutex send_mutex;

  // A libmpv position in the file's own time: the audio of the last frame plays on
  // after it, and the picture stays that frame.
  bool pending() const { return landed.load() < sent.load(); }
  void land(std::uint64_t seek) {
    std::uint64_t seen = landed.load();
    while (seen < seek && !landed.compare_exchange_weak(seen, seek)) {
    }
  }

  double file_time(double mpv_seconds) const { return std::clamp(mpv_seconds - origin.load(), 0.0, last_frame.load()); }
};

struct RenderUpdateState {
  Host* app;                       // events only
  std::atomic<bool> pending{false};  // "mpv:render-update" emitted, no frame rendered since
};

class MpvPlayer {
 public:
  // Creates, configures and initialises libmpv and its "sw" render context, and
  // observes time-pos, pause and duration. The event thread is not started.
  // `overrides` are applied after the default options (a headless host passes
  // ao=null and hwdec=no). On failure nothing is left behind.
  static Result<std::unique_ptr<MpvPlayer>> create(std::span<const MpvOption> overrides = {});

  ~MpvPlayer();
  MpvPlayer(const MpvPlayer&) = delete;
  MpvPlayer& operator=(const MpvPlayer&) = delete;

  // Installs the render-update callback and starts the event thread; does nothing if
  // the loop was already started. Fails only when the system refuses the thread (the
  // callback is then unhooked again).
  Status start_event_loop(Host& app);

  Status load_file(const std::string& path);        // "loadfile" path "replace"
  Status seek(double seconds);                      // "seek" "<seconds, 6 decimals>" "absolute"
  Status set_volume(double volume);                 // property "volume" (double)
  Status set_property_flag(bool paused);            // property "pause" (flag)
  Status stop();                                    // "stop"
  Result<double> get_time_pos();                    // property "time-pos" (double), seconds
  // Renders the current frame at width × height (each 1..8192, at most 16,777,216
  // pixels; checked by the caller): u32 LE width, u32 LE height, then tight RGBA rows
  // top to bottom with alpha 255.
  // The picture is drawn upright, as the file's display matrix turns it.
  Result<std::vector<std::uint8_t>> render_frame(std::uint32_t width, std::uint32_t height);

  bool event_loop_running() const { return running_->load(std::memory_order_acquire); }

 private:
  MpvPlayer(mpv_handle* handle, mpv_render_context* render_context);

  std::shared_ptr<std::atomic<bool>> running_;
  mpv_handle* handle_;
  mpv_render_context* render_context_;
  std::thread event_thread_;
  std::unique_ptr<RenderUpdateState> render_update_state_;
  std::shared_ptr<SeekState> seek_state_;
  // Clockwise quarter turns of the loaded file's picture (its display matrix), which
  // render_frame applies: libmpv draws the picture as stored.
  std::atomic<int> picture_turns_{0};
};

// Pieces of the player that are pure enough to test without libmpv's timing.
namespace detail {

// Row length of the render buffer: width × 4 rounded up to 64 bytes.
constexpr std::size_t render_stride(std::uint32_t width) {
  return (static_cast<std::size_t>(width) * 4 + (kRenderRowAlignment - 1)) & ~(kRenderRowAlignment - 1);
}

// Builds the frame result from an rgb0 buffer of height rows of `stride` bytes.
std::vector<std::uint8_t> pack_frame(const std::uint8_t* rgb0, std::size_t stride, std::uint32_t width,
                                     std::uint32_t height);
// The same with the picture turned `turns` clockwise quarter turns: the frame is
// height x width for odd turns.
std::vector<std::uint8_t> pack_turned_frame(const std::uint8_t* rgb0, std::size_t stride, std::uint32_t width,
                                            std::uint32_t height, int turns);

// The seek target as libmpv gets it: fixed-point, six decimals ("12.500000").
std::string format_seek_time(double seconds);

// The end-file reason as the page gets it: "eof", "stop", "error" or "unknown".
const char* end_file_reason_name(int reason);

// libmpv's text for a status: mpv_error_string (invalid UTF-8 replaced), or
// "error <status>" when libmpv has none.
std::string mpv_err_str(int status);

// Acts on one event of the event thread; false when the loop must end (shutdown).
bool dispatch_event(const mpv_event& event, Host& app);

// The demuxer back-off for a seek that landed after its target with `backoff` seconds
// before: doubled, at least a second. Demuxers without an index (MPEG-TS) seek to a
// packet near the time rather than to the key frame before it, so the decoder only
// starts at the next key frame.
double next_seek_backoff(double backoff);

// Whether a playback restart that no seek of the player asked for moved the picture
// away from where it stood (`position` and `standing` in the file's own time, `frame`
// one frame's length): the late landing of a seek taken for landed by the restart
// before it, or a seek libmpv made of its own. Only while paused and not at the end,
// where the position stands still unless moved.
bool moved_unasked(double position, double standing, double frame, bool paused, bool at_end);

// Where the first video frame of the file at `path` lies on libmpv's time line, which
// starts at the container's start time (after the audio's start in an MPEG-TS whose
// audio comes first), the time of its last frame counted from its first, and the
// back-off its seeks start from. Zeros and no last frame when the file has no video
// stream or cannot be read.
// `seek_backoff` is how far before a target the demuxer is first sent: zero when the
// file's seeks land on the key frame before the time asked for (an indexed container),
// else a little more than the longest stretch between key frames at the file's start.
struct VideoTimes {
  double origin = 0;
  double last_frame = INFINITY;
  double seek_backoff = 0;
  int clockwise_turns = 0;  // the display matrix's turn of the picture, quarter turns
};
VideoTimes video_times(const std::string& path);

// Emits the event of an observed property change, if its value is present.
void handle_property_change(std::uint64_t id, const mpv_event_property& property, Host& app);

// libmpv's render-update callback; `context` is a RenderUpdateState.
void render_update_callback(void* context);

}  // namespace detail

}  // namespace tessaline::mpv::player
