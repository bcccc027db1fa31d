#include "mpv/player.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include <mpv/client.h>
#include <mpv/render.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "lib/ipc.hpp"
#include "renderer/display_geometry.hpp"
#include "util/utf8.hpp"

namespace tessaline::mpv::player {

namespace {

const std::array<MpvOption, 9> kDefaultOptions = {{
    {"vo", "libmpv"},
    {"hwdec", "auto-safe"},
    {"input-default-bindings", "no"},
    {"input-vo-keyboard", "no"},
    {"osc", "no"},
    {"osd-level", "0"},
    {"keep-open", "yes"},
    {"idle", "yes"},
    // libmpv's software renderer cannot turn a picture (a quarter turn fails an
    // assertion that ends the process, a half turn is drawn upside down): the player
    // draws the stored picture and turns it itself (render_frame).
    {"video-rotate", "no"},
}};

// Event sinks may fail; the player's threads never stop for that.
void emit(Host& app, std::string_view event, std::string payload) noexcept {
  try {
    app.emit(event, std::move(payload));
  } catch (...) {
  }
}

// "<name>: <libmpv text>" for a negative status, success otherwise.
Status check_err(int status, std::string_view name) {
  if (status >= 0) return ok();
  return err(std::string(name) + ": " + detail::mpv_err_str(status));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status set_option_str(mpv_handle* handle, const std::string& name, const std::string& value) {
  if (has_nul(name) || has_nul(value)) return err(name + ": option text contains a null byte");
  return check_err(mpv_set_option_string(handle, name.c_str(), value.c_str()), name);
}

void observe_property(mpv_handle* handle, std::uint64_t id, const char* name, mpv_format format) {
  (void)mpv_observe_property(handle, id, name, format);  // status ignored by design
}

Result<mpv_render_context*> create_sw_render_context(mpv_handle* handle) {
  char api_type[] = MPV_RENDER_API_TYPE_SW;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, api_type},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_context* context = nullptr;
  int status = mpv_render_context_create(&context, handle, params);
  if (status < 0) return err("mpv_render_context_create failed: " + detail::mpv_err_str(status));
  return context;
}

// libmpv refuses to start unless numbers are formatted the C way; GTK sets the
// locale from the environment, so put LC_NUMERIC back before every creation.
void ensure_c_numeric_locale() {
  const char* current = std::setlocale(LC_NUMERIC, nullptr);
  if (!current || std::strcmp(current, "C") != 0) std::setlocale(LC_NUMERIC, "C");
}

Status run_command(mpv_handle* handle, std::string_view name, std::initializer_list<const std::string*> args) {
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string* a : args) {
    if (has_nul(*a)) return err(std::string(name) + ": argument contains a null byte");
    argv.push_back(a->c_str());
  }
  argv.push_back(nullptr);
  return check_err(mpv_command(handle, argv.data()), name);
}

double read_double(mpv_handle* handle, const char* name, double fallback) {
  double value = 0;
  return mpv_get_property(handle, name, MPV_FORMAT_DOUBLE, &value) >= 0 && std::isfinite(value) ? value : fallback;
}

bool read_flag(mpv_handle* handle, const char* name) {
  int value = 0;
  return mpv_get_property(handle, name, MPV_FORMAT_FLAG, &value) >= 0 && value != 0;
}

// Positions go out counted from the file's first video frame.
void emit_position(Host& app, double mpv_seconds, SeekState& seeks) {
  const double seconds = seeks.file_time(mpv_seconds);
  seeks.standing = seconds;
  emit(app, "mpv:time-pos", Json(seconds).dump());
}

Status send_seek(mpv_handle* handle, double mpv_seconds) {
  static const std::string kCommand = "seek", kAbsolute = "absolute";
  const std::string target = detail::format_seek_time(mpv_seconds);
  return run_command(handle, "seek", {&kCommand, &target, &kAbsolute});
}

constexpr int kMaxSeekRetries = 8;

// At a playback restart: whether to report it now. A seek that landed more than a
// frame after its target (the demuxer started past the key frame before it, so the
// decoder waited for the next one) is sent again from further back, and its restart
// and positions are held back until it lands on the frame of the target.
bool settle_restart(mpv_handle* handle, SeekState& seeks, Host& app) {
  const std::uint64_t newest = seeks.sent;  // before the target: the target is of this seek or a newer one
  double pos = 0;
  if (mpv_get_property(handle, "time-pos", MPV_FORMAT_DOUBLE, &pos) < 0 || !std::isfinite(pos)) {
    if (seeks.landed < newest) seeks.standing = seeks.target.load();  // where the picture is meant to stand
    seeks.land(newest);
    return true;
  }
  const double fps = read_double(handle, "container-fps", 0);
  const double frame = fps > 0 ? 1.0 / fps : 1.0 / 24;
  // At the end the last frame stands, and the position is the end of the longest stream.
  auto at_end_now = [&] { return read_flag(handle, "eof-reached") || pos >= read_double(handle, "duration", INFINITY) - 0.001; };
  if (seeks.landed >= newest && detail::moved_unasked(seeks.file_time(pos), seeks.standing, frame,
                                                      read_flag(handle, "pause"), at_end_now())) {
    // Sent back to where it stood, as a seek of its own, from further back when the
    // picture went past it.
    const double standing = seeks.standing;
    if (seeks.file_time(pos) > standing) {
      double backoff = detail::next_seek_backoff(seeks.backoff);
      seeks.backoff = backoff;
      (void)mpv_set_property(handle, "hr-seek-demuxer-offset", MPV_FORMAT_DOUBLE, &backoff);
    }
    // Unless the page sent a seek meanwhile, which then is the one to land.
    std::lock_guard<std::mutex> lock(seeks.send_mutex);
    if (seeks.sent == newest) {
      seeks.target = standing;
      seeks.retries = 0;
      seeks.sent = newest + 1;
      if (send_seek(handle, standing + seeks.origin)) return false;
      seeks.land(newest + 1);
    }
  }
  if (seeks.landed < newest) {
    // A newer seek is already under way (libmpv reads its target as the position
    // meanwhile): this restart is of one it replaced and says nothing of the landing.
    if (read_flag(handle, "seeking")) return true;
    const double target = seeks.target, origin = seeks.origin;
    const double late = (pos - origin) - target;
    const bool at_end = at_end_now();
    // A seek lands on the first frame at or after its target (5 ms early counts as on
    // it); a frame later than that is the key frame after the demuxer's landing.
    if (late > frame - 0.004 && !at_end && seeks.retries < kMaxSeekRetries && seeks.backoff < target + origin) {
      seeks.retries += 1;
      double backoff = detail::next_seek_backoff(seeks.backoff);
      seeks.backoff = backoff;
      (void)mpv_set_property(handle, "hr-seek-demuxer-offset", MPV_FORMAT_DOUBLE, &backoff);
      // Sent again only while no newer seek has gone out, which libmpv would get first.
      std::lock_guard<std::mutex> lock(seeks.send_mutex);
      if (seeks.sent != newest) return true;
      if (send_seek(handle, target + origin)) return false;
    }
    // Landed well before the target: the restart of an earlier seek, the newest one
    // still on its way; its positions stay held.
    if (late < -(frame + 0.005) && !at_end) return true;
    seeks.land(newest);
    if (seeks.pending()) return true;  // a newer seek was sent meanwhile
    if (at_end && late > 0) pos = target + origin;
  }
  emit_position(app, pos, seeks);
  return true;
}

void event_loop(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<SeekState> seeks, mpv_handle* handle,
                Host* app) {
  while (running->load(std::memory_order_acquire)) {
    mpv_event* event = mpv_wait_event(handle, kEventWaitSeconds);
    if (!event) continue;
    if (event->event_id == MPV_EVENT_PROPERTY_CHANGE && event->reply_userdata == kTimePosId) {
      // While a seek is on its way the positions are those it passes; its landing
      // is reported with its restart.
      if (seeks->pending() || !event->data) continue;
      const auto* property = static_cast<const mpv_event_property*>(event->data);
      if (property->format == MPV_FORMAT_DOUBLE && property->data)
        emit_position(*app, *static_cast<const double*>(property->data), *seeks);
      continue;
    }
    if (event->event_id == MPV_EVENT_PROPERTY_CHANGE && event->reply_userdata == kDurationId && event->data) {
      // The duration is counted from the first video frame too, as the positions are.
      const auto* property = static_cast<const mpv_event_property*>(event->data);
      if (property->format == MPV_FORMAT_DOUBLE && property->data) {
        const double duration = std::max(0.0, *static_cast<const double*>(property->data) - seeks->origin.load());
        emit(*app, "mpv:duration", Json(duration).dump());
      }
      continue;
    }
    if (event->event_id == MPV_EVENT_PLAYBACK_RESTART && !settle_restart(handle, *seeks, *app)) continue;
    if (event->event_id == MPV_EVENT_END_FILE) seeks->land(seeks->sent);
    if (!detail::dispatch_event(*event, *app)) {
      running->store(false, std::memory_order_release);
      break;
    }
  }
}

}  // namespace

std::span<const MpvOption> default_options() { return kDefaultOptions; }

MpvPlayer::MpvPlayer(mpv_handle* handle, mpv_render_context* render_context)
    : running_(std::make_shared<std::atomic<bool>>(false)),
      handle_(handle),
      render_context_(render_context),
      seek_state_(std::make_shared<SeekState>()) {}

Result<std::unique_ptr<MpvPlayer>> MpvPlayer::create(std::span<const MpvOption> overrides) {
  ensure_c_numeric_locale();
  mpv_handle* handle = mpv_create();
  if (!handle) return err("mpv_create() returned null");

  auto fail = [handle](std::string message) -> Result<std::unique_ptr<MpvPlayer>> {
    mpv_destroy(handle);
    return err(std::move(message));
  };
  for (const auto& [name, value] : kDefaultOptions)
    if (auto s = set_option_str(handle, name, value); !s) return fail(s.error());
  for (const auto& [name, value] : overrides)
    if (auto s = set_option_str(handle, name, value); !s) return fail(s.error());

  if (int status = mpv_initialize(handle); status < 0)
    return fail("mpv_initialize failed: " + detail::mpv_err_str(status));

  auto context = create_sw_render_context(handle);
  if (!context) return fail(context.error());

  observe_property(handle, kTimePosId, "time-pos", MPV_FORMAT_DOUBLE);
  observe_property(handle, kPauseId, "pause", MPV_FORMAT_FLAG);
  observe_property(handle, kDurationId, "duration", MPV_FORMAT_DOUBLE);

  try {
    return std::unique_ptr<MpvPlayer>(new MpvPlayer(handle, *context));
  } catch (const std::bad_alloc&) {
    mpv_render_context_free(*context);
    return fail("out of memory");
  }
}

MpvPlayer::~MpvPlayer() {
  (void)set_property_flag(true);
  (void)stop();
  running_->store(false, std::memory_order_release);
  if (event_thread_.joinable()) event_thread_.join();
  if (render_context_) {
    // Unhooking waits for a callback in flight, so the state can go right after.
    mpv_render_context_set_update_callback(render_context_, nullptr, nullptr);
    render_update_state_.reset();
    mpv_render_context_free(render_context_);
  }
  mpv_terminate_destroy(handle_);
}

Status MpvPlayer::start_event_loop(Host& app) {
  if (running_->exchange(true, std::memory_order_acq_rel)) return ok();

  auto state = std::make_unique<RenderUpdateState>();
  state->app = &app;
  mpv_render_context_set_update_callback(render_context_, &detail::render_update_callback, state.get());
  render_update_state_ = std::move(state);  // releases a previous state only after the new one is installed

  try {
    event_thread_ = std::thread(event_loop, running_, seek_state_, handle_, &app);
  } catch (const std::system_error& e) {
    mpv_render_context_set_update_callback(render_context_, nullptr, nullptr);
    render_update_state_.reset();
    running_->store(false, std::memory_order_release);
    return err(std::string("failed to start the event thread: ") + e.what());
  }
  return ok();
}

Status MpvPlayer::load_file(const std::string& path) {
  static const std::string kCommand = "loadfile", kReplace = "replace";
  SeekState& s = *seek_state_;
  s.land(s.sent);
  s.standing = 0.0;
  const detail::VideoTimes times = has_nul(path) ? detail::VideoTimes{} : detail::video_times(path);
  picture_turns_ = times.clockwise_turns;
  s.origin = times.origin;
  s.last_frame = times.last_frame;
  double backoff = times.seek_backoff;
  s.backoff = backoff;
  (void)mpv_set_property(handle_, "hr-seek-demuxer-offset", MPV_FORMAT_DOUBLE, &backoff);
  return run_command(handle_, "loadfile", {&kCommand, &path, &kReplace});
}

Status MpvPlayer::seek(double seconds) {
  SeekState& s = *seek_state_;
  std::lock_guard<std::mutex> lock(s.send_mutex);
  s.target = seconds;
  s.retries = 0;
  const std::uint64_t seek = s.sent.fetch_add(1) + 1;
  // The frame the seek lands on is announced even when an earlier one was never taken.
  if (render_update_state_) render_update_state_->pending.store(false, std::memory_order_release);
  Status sent = send_seek(handle_, seconds + s.origin);
  if (!sent) s.land(seek);
  return sent;
}

Status MpvPlayer::set_volume(double volume) {
  return check_err(mpv_set_property(handle_, "volume", MPV_FORMAT_DOUBLE, &volume), "volume");
}

Status MpvPlayer::set_property_flag(bool paused) {
  int flag = paused ? 1 : 0;
  return check_err(mpv_set_property(handle_, "pause", MPV_FORMAT_FLAG, &flag), "pause");
}

Status MpvPlayer::stop() {
  static const std::string kCommand = "stop";
  return run_command(handle_, "stop", {&kCommand});
}

Result<double> MpvPlayer::get_time_pos() {
  double seconds = 0;
  int status = mpv_get_property(handle_, "time-pos", MPV_FORMAT_DOUBLE, &seconds);
  if (status < 0) return err("get_property(time-pos) failed: " + detail::mpv_err_str(status));
  return seek_state_->file_time(seconds);
}

Result<std::vector<std::uint8_t>> MpvPlayer::render_frame(std::uint32_t out_width, std::uint32_t out_height) {
  (void)mpv_render_context_update(render_context_);  // a frame is rendered whatever it says
  if (render_update_state_) render_update_state_->pending.store(false, std::memory_order_release);

  // libmpv draws the stored picture (video-rotate=no), fitted into the frame as it lies
  // before its turn; the turn then gives the frame asked for with the picture upright.
  const int turns = picture_turns_.load(std::memory_order_relaxed);
  const std::uint32_t width = turns % 2 ? out_height : out_width, height = turns % 2 ? out_width : out_height;
  std::size_t stride = detail::render_stride(width);
  std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(
      static_cast<std::uint8_t*>(std::calloc(height, stride)), &std::free);
  if (!buffer) return err("mpv render failed: out of memory");

  int size[2] = {static_cast<int>(width), static_cast<int>(height)};
  char format[] = "rgb0";
  int block_for_target_time = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_SW_SIZE, size},
      {MPV_RENDER_PARAM_SW_FORMAT, format},
      {MPV_RENDER_PARAM_SW_STRIDE, &stride},
      {MPV_RENDER_PARAM_SW_POINTER, buffer.get()},
      {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block_for_target_time},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  int status = mpv_render_context_render(render_context_, params);
  if (status < 0) return err("mpv render failed: " + detail::mpv_err_str(status));

  try {
    if (turns != 0) return detail::pack_turned_frame(buffer.get(), stride, width, height, turns);
    return detail::pack_frame(buffer.get(), stride, width, height);
  } catch (const std::bad_alloc&) {
    return err("mpv render failed: out of memory");
  }
}

namespace detail {

namespace {

// The fourth byte of rgb0 is undefined: makes every pixel of a row opaque, four
// pixels at a time (the row is still in L1 from the copy just before).
void set_opaque(std::uint8_t* row, std::size_t bytes) {
  using Pixels = std::uint32_t __attribute__((vector_size(16)));
  constexpr std::uint32_t kAlpha = 0xFF000000u;  // little-endian: the fourth byte is the high one
  const Pixels alpha = {kAlpha, kAlpha, kAlpha, kAlpha};
  std::size_t x = 0;
  for (; x + sizeof(Pixels) <= bytes; x += sizeof(Pixels)) {
    Pixels px;
    std::memcpy(&px, row + x, sizeof px);
    px |= alpha;
    std::memcpy(row + x, &px, sizeof px);
  }
  for (; x < bytes; x += 4) row[x + 3] = 0xFF;
}

}  // namespace

std::vector<std::uint8_t> pack_frame(const std::uint8_t* rgb0, std::size_t stride, std::uint32_t width,
                                     std::uint32_t height) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + row_bytes * height);
  for (std::uint32_t v : {width, height})
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));

  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = rgb0 + y * stride;
    const std::size_t offset = out.size();
    out.insert(out.end(), src, src + row_bytes);
    set_opaque(out.data() + offset, row_bytes);
  }
  return out;
}

std::vector<std::uint8_t> pack_turned_frame(const std::uint8_t* rgb0, std::size_t stride, std::uint32_t width,
                                            std::uint32_t height, int turns) {
  const std::uint32_t out_w = turns % 2 ? height : width, out_h = turns % 2 ? width : height;
  const std::size_t bytes = static_cast<std::size_t>(out_w) * out_h * 4;
  std::vector<std::uint8_t> out(kFrameHeaderBytes + bytes);
  std::size_t at = 0;
  for (std::uint32_t v : {out_w, out_h})
    for (int shift = 0; shift < 32; shift += 8) out[at++] = static_cast<std::uint8_t>(v >> shift);
  renderer::display_geometry::turn_pixels(rgb0, stride, width, height, turns, out.data() + kFrameHeaderBytes,
                                          static_cast<std::size_t>(out_w) * 4);
  set_opaque(out.data() + kFrameHeaderBytes, bytes);
  return out;
}

std::string format_seek_time(double seconds) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 6);
  if (ec != std::errc()) return "0.000000";  // only for values no caller passes (checked to 0..86400)
  return std::string(buf, end);
}

double next_seek_backoff(double backoff) { return std::max(1.0, backoff * 2); }

bool moved_unasked(double position, double standing, double frame, bool paused, bool at_end) {
  // 4 ms either way counts as the same frame, as for a seek's landing.
  return paused && !at_end && std::abs(position - standing) > frame - 0.004;
}

namespace {

// Key frames are looked for in at most this much of the video from the file's start.
constexpr double kKeyFrameScanSeconds = 30;
// A demuxer sent back by the longest stretch between key frames and this much more
// lands before the key frame before its target.
constexpr double kSeekBackoffMargin = 0.5;

// The back-off the file's seeks start from (see VideoTimes). The longest stretch
// between key frames is read from the packets at the start of the video stream (the
// stretch the reading ended in counts as far as it went), and a seek into its middle
// tells whether the demuxer lands on the key frame before or on a packet near the time.
double initial_seek_backoff(AVFormatContext* input, int index) {
  const double base = av_q2d(input->streams[index]->time_base);
  AVPacket* packet = av_packet_alloc();
  if (!packet) return 0;
  auto packet_time = [&]() -> double {
    const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    return ts == AV_NOPTS_VALUE ? NAN : double(ts) * base;
  };
  std::vector<double> keys;
  double first = NAN, latest = NAN;
  while (keys.size() < 4 && av_read_frame(input, packet) >= 0) {
    const double t = packet->stream_index == index ? packet_time() : NAN;
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(packet);
    if (std::isnan(t)) continue;
    if (std::isnan(first)) first = t;
    latest = std::isnan(latest) ? t : std::max(latest, t);
    if (key) keys.push_back(t);
    if (latest - first > kKeyFrameScanSeconds) break;
  }
  double span = 0, from = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const double next = i + 1 < keys.size() ? keys[i + 1] : latest;
    if (next - keys[i] > span) span = next - keys[i], from = keys[i];
  }
  double backoff = 0;
  const double rate = av_q2d(input->streams[index]->avg_frame_rate);
  const double frame = rate > 0 ? 1.0 / rate : 1.0 / 24;
  if (span > 2 * frame) {
    backoff = span + kSeekBackoffMargin;
    const double middle = from + span / 2;
    if (av_seek_frame(input, index, std::llround(middle / base), AVSEEK_FLAG_BACKWARD) >= 0) {
      while (av_read_frame(input, packet) >= 0) {
        if (packet->stream_index != index) {
          av_packet_unref(packet);
          continue;
        }
        const double t = packet_time();
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(packet);
        if (key && t <= from + frame / 2) backoff = 0;  // landed on the key frame before
        break;
      }
    }
  }
  av_packet_free(&packet);
  return backoff;
}

}  // namespace

VideoTimes video_times(const std::string& path) {
  VideoTimes times;
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return times;
  if (avformat_find_stream_info(input, nullptr) >= 0) {
    int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
      const AVStream* stream = input->streams[index];
      const double base = av_q2d(stream->time_base);
      if (stream->start_time != AV_NOPTS_VALUE && input->start_time != AV_NOPTS_VALUE) {
        double start = stream->start_time * base - double(input->start_time) / AV_TIME_BASE;
        if (std::isfinite(start) && start > 0) times.origin = start;
      }
      const double rate = av_q2d(stream->avg_frame_rate);
      if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && rate > 0) {
        double last = stream->duration * base - 1.0 / rate;
        if (std::isfinite(last) && last >= 0) times.last_frame = last;
      }
      times.seek_backoff = initial_seek_backoff(input, index);
      times.clockwise_turns = renderer::display_geometry::clockwise_quarter_turns(stream);
    }
  }
  avformat_close_input(&input);
  return times;
}

const char* end_file_reason_name(int reason) {
  switch (reason) {
    case MPV_END_FILE_REASON_EOF: return "eof";
    case MPV_END_FILE_REASON_STOP: return "stop";
    case MPV_END_FILE_REASON_ERROR: return "error";
    default: return "unknown";
  }
}

std::string mpv_err_str(int status) {
  const char* text = mpv_error_string(status);
  if (!text) return "error " + std::to_string(status);
  return utf8::lossy(text);
}

bool dispatch_event(const mpv_event& event, Host& app) {
  switch (event.event_id) {
    case MPV_EVENT_SHUTDOWN:
      return false;
    case MPV_EVENT_END_FILE:
      if (event.data) {
        // Read the reason as a plain int: a newer libmpv may send values this
        // enum does not list.
        const auto* end = static_cast<const mpv_event_end_file*>(event.data);
        int reason = 0;
        static_assert(sizeof(end->reason) == sizeof(int));
        std::memcpy(&reason, &end->reason, sizeof reason);
        emit(app, "mpv:end-file", Json(end_file_reason_name(reason)).dump());
      }
      break;
    case MPV_EVENT_FILE_LOADED:
      emit(app, "mpv:file-loaded", "null");
      break;
    case MPV_EVENT_PLAYBACK_RESTART:
      emit(app, "mpv:playback-restart", "null");
      break;
    case MPV_EVENT_PROPERTY_CHANGE:
      if (event.data)
        handle_property_change(event.reply_userdata, *static_cast<const mpv_event_property*>(event.data), app);
      break;
    default:
      break;
  }
  return true;
}

void handle_property_change(std::uint64_t id, const mpv_event_property& property, Host& app) {
  if (!property.data) return;
  if ((id == kTimePosId || id == kDurationId) && property.format == MPV_FORMAT_DOUBLE) {
    double seconds = *static_cast<const double*>(property.data);
    emit(app, id == kTimePosId ? "mpv:time-pos" : "mpv:duration", Json(seconds).dump());
  } else if (id == kPauseId && property.format == MPV_FORMAT_FLAG) {
    bool paused = *static_cast<const int*>(property.data) != 0;
    emit(app, "mpv:pause-changed", paused ? "true" : "false");
  }
}

void render_update_callback(void* context) {
  if (!context) return;
  auto* state = static_cast<RenderUpdateState*>(context);
  if (!state->pending.exchange(true, std::memory_order_acq_rel)) emit(*state->app, "mpv:render-update", "null");
}

}  // namespace detail

}  // namespace tessaline::mpv::player
