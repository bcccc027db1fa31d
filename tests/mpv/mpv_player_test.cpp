// MpvPlayer: the frame layout, the event mapping, and the player on real libmpv.
#include "mpv/player.hpp"

#include <clocale>
#include <cstring>

#include <mpv/client.h>

#include "mpv_fixture.hpp"

namespace tessaline::mpv::player {
namespace {

using namespace tessaline::mpv::testing;

// Four bytes a pixel, rounded up to a multiple of 64: 16 pixels fill 64 bytes exactly and stay
// there, while 17 need 68 and get 128. The larger widths are multiples of 16 and so take no
// padding.
TEST(RenderStride, RowsAreRoundedUpToSixtyFourBytes) {
  struct Case {
    std::uint32_t width;
    std::size_t stride;
  };
  for (auto c : {Case{1, 64}, Case{16, 64}, Case{17, 128}, Case{1280, 5120}, Case{1920, 7680}, Case{8192, 32768}})
    EXPECT_EQ(detail::render_stride(c.width), c.stride) << "width " << c.width;
}

TEST(PackFrame, DropsStridePaddingAndMakesEveryPixelOpaque) {
  const std::uint32_t width = 17, height = 3;
  const std::size_t stride = detail::render_stride(width);  // 128: 60 bytes of padding per row
  // The fill value marks the padding. If a row were copied with its padding, 0xEE would stand
  // where the next row's first pixel is checked, and that pixel's red is 0.
  std::vector<std::uint8_t> rgb0(stride * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb0[y * stride + x * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
      // For x up to 16 this gives at most 112, so a 255 in the packed frame can only have been
      // written by pack_frame.
      p[3] = static_cast<std::uint8_t>(x * 7);  // undefined byte of rgb0
    }
  auto out = detail::pack_frame(rgb0.data(), stride, width, height);
  // 8 + 17 * 3 * 4 = 212 bytes, against 384 in the padded source. It is an ASSERT because the
  // loops below index into the result.
  ASSERT_EQ(out.size(), 8 + width * height * 4);
  EXPECT_EQ(read_u32le(out, 0), width);
  EXPECT_EQ(read_u32le(out, 4), height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Packed rows follow each other directly: row 1 starts at 8 + 17 * 4 = 76 here, but at 128
      // in the source.
      const std::uint8_t* p = &out[8 + (y * width + x) * 4];
      ASSERT_EQ(p[0], x);
      ASSERT_EQ(p[1], y);
      ASSERT_EQ(p[2], x + y);
      ASSERT_EQ(p[3], 255);
    }
}

TEST(PackFrame, OnePixelIsTwelveBytes) {
  std::vector<std::uint8_t> rgb0(64, 0);
  rgb0[0] = 10, rgb0[1] = 20, rgb0[2] = 30, rgb0[3] = 0;
  auto out = detail::pack_frame(rgb0.data(), 64, 1, 1);
  // Width and height come first as little-endian 32-bit numbers, then the pixel, whose fourth byte
  // turns from 0 to 255. The other 60 bytes of the source row are dropped.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 10, 20, 30, 255}));
}

TEST(SeekTime, IsFixedPointWithSixDecimals) {
  struct Case {
    double seconds;
    const char* text;
  };
  // The last digit is rounded, not cut off, so 2.0000005 becomes 2.000001, and negative zero keeps
  // its sign.
  for (auto c : {Case{0, "0.000000"}, Case{-0.0, "-0.000000"}, Case{12.5, "12.500000"}, Case{86400, "86400.000000"},
                 Case{1.0 / 3, "0.333333"}, Case{2.0000005, "2.000001"}})
    EXPECT_EQ(detail::format_seek_time(c.seconds), c.text) << c.seconds;
}

// A restart no seek asked for: while paused, anything more than a frame away from
// where the picture stood is a move to undo (a late landing after a seek was taken
// for landed, or libmpv's own seek); while playing or at the end it is not.
TEST(SeekLanding, RestartNoSeekAskedForMovesThePictureOnlyWhenPausedAndAFrameAway) {
  // The cases hold the limit between 0.03 and 0.038 s, a little under the whole frame of 0.04 s,
  // so a next frame reported slightly early still counts as a move. Direction does not matter: 0.0
  // from 15.0 is a move as much as 10.0 from 0.0. In the last case the end of the file outweighs
  // both the pause and the distance.
  constexpr double kFrame = 0.04;
  struct Case {
    double position, standing;
    bool paused, at_end, moved;
  } cases[] = {
      {10.0, 0.0, true, false, true},     // the key frame after the start
      {0.0, 15.0, true, false, true},
      {15.038, 15.0, true, false, true},  // the next frame
      {15.0, 15.0, true, false, false},
      {15.03, 15.0, true, false, false},  // within the frame
      {14.99, 15.0, true, false, false},
      {10.0, 0.0, false, false, false},   // playing: the position runs on by itself
      {24.0, 0.0, true, true, false},     // the last frame stands at the end
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::moved_unasked(c.position, c.standing, kFrame, c.paused, c.at_end), c.moved)
        << c.position << " from " << c.standing << (c.paused ? " paused" : " playing") << (c.at_end ? " at end" : "");
}

// Only 0, 2 and 4 have a word of their own; the other reasons, libmpv's quit (3) and redirect (5)
// among them, share "unknown". The payload is JSON text, hence the quotation marks inside the
// string.
TEST(EventMapping, EndFileReasons) {
  struct Case {
    int reason;
    const char* payload;
  };
  TestHost host;
  for (auto c : {Case{0, "\"eof\""}, Case{1, "\"unknown\""}, Case{2, "\"stop\""}, Case{3, "\"unknown\""},
                 Case{4, "\"error\""}, Case{5, "\"unknown\""}, Case{42, "\"unknown\""}}) {
    host.clear_events();
    mpv_event_end_file end{};
    // Copying the bytes avoids casting a number such as 42 to an enum that has no such value.
    std::memcpy(&end.reason, &c.reason, sizeof(int));  // values beyond the enum's own, too
    mpv_event event{};
    event.event_id = MPV_EVENT_END_FILE;
    event.data = &end;
    EXPECT_TRUE(detail::dispatch_event(event, host));
    auto events = host.events();
    ASSERT_EQ(events.size(), 1u) << "reason " << c.reason;
    EXPECT_EQ(events[0].name, "mpv:end-file");
    EXPECT_EQ(events[0].payload, c.payload) << "reason " << c.reason;
  }
}

TEST(EventMapping, EventsWithoutPayloadAndShutdown) {
  TestHost host;
  mpv_event event{};
  event.event_id = MPV_EVENT_END_FILE;  // no data: nothing
  EXPECT_TRUE(detail::dispatch_event(event, host));
  event.event_id = MPV_EVENT_PROPERTY_CHANGE;  // no data: nothing
  EXPECT_TRUE(detail::dispatch_event(event, host));
  event.event_id = MPV_EVENT_NONE;  // the time-out's empty event
  EXPECT_TRUE(detail::dispatch_event(event, host));
  event.event_id = MPV_EVENT_SEEK;  // not mapped
  EXPECT_TRUE(detail::dispatch_event(event, host));
  // Nothing was cleared since the start, so this one check covers all four dispatches above.
  EXPECT_TRUE(host.events().empty());

  event.event_id = MPV_EVENT_FILE_LOADED;
  EXPECT_TRUE(detail::dispatch_event(event, host));
  event.event_id = MPV_EVENT_PLAYBACK_RESTART;
  EXPECT_TRUE(detail::dispatch_event(event, host));
  auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "mpv:file-loaded");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(events[1].name, "mpv:playback-restart");
  EXPECT_EQ(events[1].payload, "null");

  // Shutdown is the one event here answered with false; even ignored and empty events answer true.
  event.event_id = MPV_EVENT_SHUTDOWN;
  EXPECT_FALSE(detail::dispatch_event(event, host));
}

// An event goes out only when the id is known, the format is the one that id expects and there is
// a value. The cases hold the addresses of seconds and flag, so both must outlive the loop.
TEST(EventMapping, PropertyChanges) {
  TestHost host;
  double seconds = 1.5;
  int flag = 1;
  struct Case {
    std::uint64_t id;
    mpv_format format;
    void* data;
    const char* name;  // nullptr: nothing emitted
    const char* payload;
  };
  const Case cases[] = {
      {kTimePosId, MPV_FORMAT_DOUBLE, &seconds, "mpv:time-pos", "1.5"},
      {kDurationId, MPV_FORMAT_DOUBLE, &seconds, "mpv:duration", "1.5"},
      {kPauseId, MPV_FORMAT_FLAG, &flag, "mpv:pause-changed", "true"},
      {kTimePosId, MPV_FORMAT_NONE, nullptr, nullptr, nullptr},    // unavailable (no file)
      {kTimePosId, MPV_FORMAT_DOUBLE, nullptr, nullptr, nullptr},  // no value
      {kPauseId, MPV_FORMAT_DOUBLE, &seconds, nullptr, nullptr},   // wrong format
      {kTimePosId, MPV_FORMAT_FLAG, &flag, nullptr, nullptr},
      {9, MPV_FORMAT_DOUBLE, &seconds, nullptr, nullptr},          // not ours
  };
  for (const auto& c : cases) {
    host.clear_events();
    mpv_event_property property{};
    // A name that matches no property: the mapping has to go by the id in reply_userdata, which
    // libmpv hands back from the observe request.
    property.name = "x";
    property.format = c.format;
    property.data = c.data;
    mpv_event event{};
    event.event_id = MPV_EVENT_PROPERTY_CHANGE;
    event.reply_userdata = c.id;
    event.data = &property;
    detail::dispatch_event(event, host);
    auto events = host.events();
    if (!c.name) {
      EXPECT_TRUE(events.empty()) << "id " << c.id << " format " << c.format;
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, c.name);
    EXPECT_EQ(events[0].payload, c.payload);
  }
  flag = 0;
  host.clear_events();
  // Calls the handler directly, without an mpv_event around the property, to cover the flag's
  // other value.
  mpv_event_property property{"pause", MPV_FORMAT_FLAG, &flag};
  detail::handle_property_change(kPauseId, property, host);
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].payload, "false");
}

// The first call sets pending and emits; the second finds it set and stays silent. No frame is
// rendered here, so the flag stays up; RenderUpdatesAreCoalescedUntilAFrameIsRendered covers its
// release on a real player.
TEST(RenderUpdate, CallbackFlagsOnceUntilAFrameIsRendered) {
  TestHost host;
  detail::render_update_callback(nullptr);  // no context: nothing
  RenderUpdateState state;
  state.app = &host;
  detail::render_update_callback(&state);
  detail::render_update_callback(&state);
  EXPECT_EQ(named(host.events(), "mpv:render-update").size(), 1u);
  EXPECT_TRUE(state.pending.load());
}

// These texts also end the messages that the tests below compare in full, such as the one for
// time-pos before a file is loaded.
TEST(ErrorText, FromLibmpvStatus) {
  EXPECT_EQ(detail::mpv_err_str(MPV_ERROR_PROPERTY_UNAVAILABLE), "property unavailable");
  EXPECT_EQ(detail::mpv_err_str(MPV_ERROR_OPTION_NOT_FOUND), "option not found");
}

// ---- real libmpv ----

class RealPlayer : public ::testing::Test {
 protected:
  // One directory serves the whole suite, so the video is encoded at most once. Teardown also
  // empties video_, since a repeated run in the same process would otherwise reuse a path in the
  // deleted directory.
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    video_.clear();
  }
  // Answers null after recording the failure, so callers must assert the pointer before using it.
  // ASSERT_TRUE cannot be used here because it returns no value.
  static std::unique_ptr<MpvPlayer> make() {
    auto p = MpvPlayer::create(kHeadless);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
    return p.ok() ? std::move(p).value() : nullptr;
  }
  static inline TempDir* dir_ = nullptr;
  // The fixture video, made on first use (only some tests play it).
  static const fs::path& video() {
    if (video_.empty()) {
      video_ = *dir_ / "solid.mp4";
      make_solid_video(video_);
    }
    return video_;
  }
  static inline fs::path video_;
};

TEST_F(RealPlayer, CreateFailsCleanlyOnABadOption) {
  auto p = MpvPlayer::create(std::vector<MpvOption>{{"no-such-option", "1"}});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "no-such-option: option not found");
  auto bad_value = MpvPlayer::create(std::vector<MpvOption>{{"keep-open", "perhaps"}});
  ASSERT_FALSE(bad_value.ok());
  EXPECT_EQ(bad_value.error(), "keep-open: error setting option");
  // A failed create must not leave its core behind. The count is polled because a core's thread
  // may outlive the call for a moment.
  EXPECT_EQ(settled_mpv_cores(0), 0);
}

// libmpv needs LC_NUMERIC to be "C", and "C.UTF-8" does not pass for it. The last check only
// queries the locale, and shows that creating the player has changed it for the whole process.
TEST_F(RealPlayer, CreatesUnderANonCNumericLocale) {
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C.UTF-8"), nullptr);
  auto p = make();
  ASSERT_TRUE(p);
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

TEST_F(RealPlayer, OperationsBeforeAnyFile) {
  auto p = make();
  ASSERT_TRUE(p);
  auto pos = p->get_time_pos();
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error(), "get_property(time-pos) failed: property unavailable");
  // Rendering with nothing loaded still answers a whole opaque frame.
  auto frame = p->render_frame(1, 1);
  ASSERT_TRUE(frame.ok()) << frame.error();
  // An 8-byte header and one pixel of four bytes; index 11 is that pixel's alpha.
  ASSERT_EQ(frame->size(), 12u);
  EXPECT_EQ((*frame)[11], 255);
  EXPECT_TRUE(p->set_volume(40).ok());
  EXPECT_TRUE(p->stop().ok());
  auto seek = p->seek(0);  // nothing to seek in
  ASSERT_FALSE(seek.ok());
  // Only the prefix is compared, as the rest of the message is not fixed by this test.
  EXPECT_EQ(seek.error().rfind("seek: ", 0), 0u) << seek.error();
  // The explicit length keeps the null byte and the "b"; built from the literal alone, the string
  // would end after "a".
  auto nul = p->load_file(std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "loadfile: argument contains a null byte");
}

TEST_F(RealPlayer, DestroyWithoutEventLoopFreesEverything) {
  auto p = make();
  ASSERT_TRUE(p);
  EXPECT_EQ(settled_mpv_cores(1), 1);
  EXPECT_FALSE(p->event_loop_running());
  p.reset();
  EXPECT_EQ(settled_mpv_cores(0), 0);
}

TEST_F(RealPlayer, StartingTheEventLoopTwiceStartsOneThread) {
  // Declared before the player, so destroyed after it: the event loop still delivers to the host
  // while the player is alive. The tests below keep the same order.
  TestHost host;
  auto p = make();
  ASSERT_TRUE(p);
  // Counted after the player exists and once the number holds still, so that libmpv threads not
  // yet renamed are not taken for the event loop's.
  const int before = settled_non_mpv_threads();
  ASSERT_TRUE(p->start_event_loop(host).ok());
  EXPECT_TRUE(p->event_loop_running());
  const int once = settled_non_mpv_threads();
  ASSERT_TRUE(p->start_event_loop(host).ok());
  EXPECT_EQ(settled_non_mpv_threads(), once);
  EXPECT_EQ(once, before + 1);
}

TEST_F(RealPlayer, RenderUpdatesAreCoalescedUntilAFrameIsRendered) {
  TestHost host;
  auto p = make();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->start_event_loop(host).ok());
  ASSERT_TRUE(p->load_file(video().string()).ok());
  ASSERT_TRUE(wait_for(host, "mpv:playback-restart"));
  // Playing produces a new frame every 40 ms; with no render in between one event stands.
  EXPECT_TRUE(wait_until(host, [](const auto& ev) { return !named(ev, "mpv:render-update").empty(); }));
  // About seven frames' time at 25 fps, yet still one event.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(named(host.events(), "mpv:render-update").size(), 1u);
  // Rendering lets the next frame be announced again, so the count goes to 2 and then stays there
  // through another five frames' time.
  ASSERT_TRUE(p->render_frame(32, 24).ok());
  EXPECT_TRUE(wait_until(host, [](const auto& ev) { return named(ev, "mpv:render-update").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(named(host.events(), "mpv:render-update").size(), 2u);
}

TEST_F(RealPlayer, RendersThePicturesColourAtTheAskedSize) {
  TestHost host;
  auto p = make();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->start_event_loop(host).ok());
  ASSERT_TRUE(p->set_property_flag(true).ok());
  ASSERT_TRUE(p->load_file(video().string()).ok());
  ASSERT_TRUE(wait_for(host, "mpv:playback-restart"));
  // 17 and 333 pixels give rows that need padding (68 to 128 bytes, 1332 to 1344), while 64 pixels
  // fill 256 bytes exactly, so both kinds of row are packed.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{17, 5}, {64, 48}, {333, 101}}) {
    auto frame = p->render_frame(w, h);
    ASSERT_TRUE(frame.ok()) << frame.error();
    ASSERT_EQ(frame->size(), 8 + std::size_t(w) * h * 4);
    EXPECT_EQ(read_u32le(*frame, 0), w);
    EXPECT_EQ(read_u32le(*frame, 4), h);
    // The picture fills the frame only where aspect ratios match; check its centre.
    const std::uint8_t* c = frame->data() + 8 + (std::size_t(h / 2) * w + w / 2) * 4;
    // The margin of 8 allows for lossy coding and the conversion to YUV and back: red 0x33 is 51,
    // so 43 to 59 passes.
    EXPECT_NEAR(c[0], kRed, 8) << w << "x" << h;
    EXPECT_NEAR(c[1], kGreen, 8);
    EXPECT_NEAR(c[2], kBlue, 8);
    // Starts at the first pixel's alpha, byte 11, and steps a pixel at a time, so any bars around
    // the picture must be opaque too.
    for (std::size_t i = 8 + 3; i < frame->size(); i += 4) ASSERT_EQ((*frame)[i], 255);
  }
}

}  // namespace
}  // namespace tessaline::mpv::player
