// The player commands over the dispatcher: checks before the lock, the error object,
// and a whole session on real libmpv with a video made at test time.
#include "mpv/commands.hpp"

#include <cmath>
#include <future>
#include <limits>

#include "mpv_fixture.hpp"

namespace tessaline::mpv {
namespace {

using namespace tessaline::mpv::testing;

// The error object of a rejected call, with its keys in wire order.
OrderedJson error_object(const Reply& r) {
  EXPECT_TRUE(r.is_error()) << r.text;
  return OrderedJson::parse(r.text);
}

// Comparing the dumps pins the order of the keys and rules out extra ones. The ASSERT leaves only
// this helper; the calling test goes on.
void expect_error(const Reply& r, const std::string& code, const std::string& message, const std::string& what) {
  ASSERT_TRUE(r.is_error()) << what << " answered " << r.text;
  auto e = error_object(r);
  EXPECT_EQ(e.dump(), OrderedJson({{"code", code}, {"message", message}}).dump()) << what;
}

// GoogleTest builds a new fixture object for each test, so each gets its own core through t_ and
// no player carries over. The directory and the video are static and shared, because the video is
// made once for the suite.
class PlayerCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    // An empty path means "not made yet". Without the reset, a repeated run of the suite in the
    // same process would hand out a path into the old directory.
    video_.clear();
  }
  // The overrides must be in place before a test calls mpv_init, since that is where they take
  // effect.
  void SetUp() override { t_.core.states().get<MpvState>().option_overrides = kHeadless; }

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
  TestCore t_;
};

TEST_F(PlayerCommands, WithoutAPlayerEveryCallButDestroyIsNotInitialized) {
  // All the arguments are valid, and the load names a real file, so the missing player is the only
  // reason left to refuse.
  const std::pair<const char*, Json> calls[] = {
      {"mpv_play", Json::object()},
      {"mpv_pause", Json::object()},
      {"mpv_stop", Json::object()},
      {"mpv_get_time_pos", Json::object()},
      {"mpv_seek", {{"time", 1.0}}},
      {"mpv_set_volume", {{"volume", 50}}},
      {"mpv_render_frame", {{"width", 64}, {"height", 48}}},
      {"mpv_load_file", {{"filePath", video().string()}}},
  };
  for (const auto& [name, args] : calls) {
    auto r = t_.call(name, args);
    ASSERT_TRUE(r.is_error()) << name;
    EXPECT_EQ(r.text, R"({"code":"not_initialized","message":"mpv is not initialized"})") << name;
  }
  // Destroy without a player succeeds, so a caller may clean up without knowing whether one
  // exists.
  auto destroyed = t_.call("mpv_destroy");
  ASSERT_FALSE(destroyed.is_error());
  EXPECT_EQ(destroyed.text, "null");
}

TEST_F(PlayerCommands, InputChecksRefuseBeforeLookingForAPlayer) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::string seek_msg = "seek time must be finite and between 0 and 86400 seconds";
  const std::string volume_msg = "volume must be finite and between 0 and 100";
  const std::string zero = "render width and height must be greater than zero";
  const std::string side = "render dimensions must be at most 8192px";
  const std::string pixels = "render frame must be at most 16777216 pixels";
  // A name that begins with a space shows that the path is used as given: blanks count only when
  // deciding whether the path is empty. In the same way, a blank added after the video's name
  // makes it a file that does not exist.
  std::ofstream(*dir_ / " padded.mp4") << "x";
  struct Case {
    const char* command;
    Json args;
    const char* code;  // nullptr: the check passes (and the call finds no player)
    std::string message;
  };
  // The cases sit on both sides of each limit. 4096 x 4096 and 8192 x 2048 are exactly 16777216
  // pixels and pass, while 8192 x 2049 is 16785408 and fails. 8193 x 1 has few pixels but one side
  // too long. The relative path names an existing file and is still refused. Strings with a null
  // byte are built with an explicit length, as a plain literal would end at it.
  const Case cases[] = {
      {"mpv_load_file", {{"filePath", ""}}, "invalid_file_path", "media file path is required"},
      {"mpv_load_file", {{"filePath", "   "}}, "invalid_file_path", "media file path is required"},
      {"mpv_load_file", {{"filePath", "\t\u3000\u00a0\n"}}, "invalid_file_path", "media file path is required"},
      {"mpv_load_file", {{"filePath", std::string(" \0 ", 3)}}, "invalid_file_path", "media file path contains a null byte"},
      {"mpv_load_file", {{"filePath", video().string() + std::string("\0", 1)}}, "invalid_file_path",
       "media file path contains a null byte"},
      {"mpv_load_file", {{"filePath", fs::relative(video()).string()}}, "invalid_file_path",
       "media file path must be absolute"},
      {"mpv_load_file", {{"filePath", "video.mp4"}}, "invalid_file_path", "media file path must be absolute"},
      {"mpv_load_file", {{"filePath", "https://127.0.0.1:1/v.mp4"}}, "invalid_file_path",
       "media file path must be absolute"},
      {"mpv_load_file", {{"filePath", (*dir_ / "missing.mp4").string()}}, "file_not_found", "media file does not exist"},
      {"mpv_load_file", {{"filePath", dir_->path().string()}}, "file_not_found", "media file does not exist"},
      {"mpv_load_file", {{"filePath", video().string() + " "}}, "file_not_found", "media file does not exist"},
      {"mpv_load_file", {{"filePath", (*dir_ / " padded.mp4").string()}}, nullptr, ""},
      {"mpv_seek", {{"time", -1.0}}, "invalid_seek_time", seek_msg},
      {"mpv_seek", {{"time", nan}}, "invalid_seek_time", seek_msg},
      {"mpv_seek", {{"time", inf}}, "invalid_seek_time", seek_msg},
      {"mpv_seek", {{"time", 86400.5}}, "invalid_seek_time", seek_msg},
      {"mpv_seek", {{"time", 0.0}}, nullptr, ""},
      {"mpv_seek", {{"time", -0.0}}, nullptr, ""},
      {"mpv_seek", {{"time", 86400}}, nullptr, ""},
      {"mpv_set_volume", {{"volume", 101}}, "invalid_volume", volume_msg},
      {"mpv_set_volume", {{"volume", 100.0001}}, "invalid_volume", volume_msg},
      {"mpv_set_volume", {{"volume", -0.5}}, "invalid_volume", volume_msg},
      {"mpv_set_volume", {{"volume", -inf}}, "invalid_volume", volume_msg},
      {"mpv_set_volume", {{"volume", 100}}, nullptr, ""},
      {"mpv_set_volume", {{"volume", 0}}, nullptr, ""},
      {"mpv_render_frame", {{"width", 0}, {"height", 10}}, "invalid_render_size", zero},
      {"mpv_render_frame", {{"width", 10}, {"height", 0}}, "invalid_render_size", zero},
      {"mpv_render_frame", {{"width", 8193}, {"height", 1}}, "invalid_render_size", side},
      {"mpv_render_frame", {{"width", 1}, {"height", 8193}}, "invalid_render_size", side},
      {"mpv_render_frame", {{"width", 8192}, {"height", 2049}}, "invalid_render_size", pixels},
      {"mpv_render_frame", {{"width", 5000}, {"height", 5000}}, "invalid_render_size", pixels},
      {"mpv_render_frame", {{"width", 4096}, {"height", 4096}}, nullptr, ""},
      {"mpv_render_frame", {{"width", 8192}, {"height", 2048}}, nullptr, ""},
  };
  for (const auto& c : cases) {
    // JSON has no NaN or infinity and dump writes null for them, so those cases share a label such
    // as mpv_seek {"time":null}.
    std::string what = std::string(c.command) + " " + c.args.dump();
    auto r = t_.call(c.command, c.args);
    // A passing check is seen indirectly: no player was ever started, so the call gets as far as
    // not_initialized. That also shows that the checks come before the search for a player.
    if (c.code)
      expect_error(r, c.code, c.message, what);
    else
      expect_error(r, "not_initialized", "mpv is not initialized", what);
  }
}

TEST_F(PlayerCommands, MissingOrMistypedArgumentsAreTheChannelsRefusal) {
  // These fail while the arguments are being read, before the commands' own checks, and so carry a
  // plain message instead of a code. A width of -1 lands here too, not under invalid_render_size.
  for (auto [name, args] : {std::pair<const char*, Json>{"mpv_seek", Json::object()},
                            {"mpv_set_volume", {{"volume", "loud"}}},
                            {"mpv_load_file", {{"filePath", 3}}},
                            {"mpv_render_frame", {{"width", -1}, {"height", 1}}},
                            {"mpv_render_frame", {{"width", 1}}}}) {
    auto r = t_.call(name, args);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error_message().rfind("invalid args `", 0), 0u) << r.text;
  }
}

TEST_F(PlayerCommands, AWholeSessionOnRealLibmpv) {
  auto& host = t_.host;
  ASSERT_EQ(t_.call("mpv_init").text, "null");
  EXPECT_TRUE(wait_for(host, "mpv:render-update"));
  // The payload is JSON text, so the boolean arrives as the word false.
  EXPECT_TRUE(wait_until(host, [](const auto& ev) {
    for (auto& e : named(ev, "mpv:pause-changed"))
      if (e.payload == "false") return true;
    return false;
  }));

  // With a player but no file, the failure is libmpv's own and comes as backend_error, not as
  // not_initialized.
  expect_error(t_.call("mpv_get_time_pos"), "backend_error",
               "get_time_pos: get_property(time-pos) failed: property unavailable", "time before load");

  // Events pile up in the host, so the list is cleared before an action whose events are awaited;
  // older ones would satisfy the waits at once.
  host.clear_events();
  ASSERT_EQ(t_.call("mpv_load_file", {{"filePath", video().string()}}).text, "null");
  ASSERT_TRUE(wait_for(host, "mpv:file-loaded"));
  ASSERT_TRUE(wait_for(host, "mpv:playback-restart"));
  ASSERT_TRUE(wait_for(host, "mpv:duration"));
  // The last duration event counts; the fixture video is about two seconds long.
  EXPECT_NEAR(std::stod(named(host.events(), "mpv:duration").back().payload), 2.0, 0.05);
  EXPECT_TRUE(wait_for(host, "mpv:time-pos"));

  ASSERT_EQ(t_.call("mpv_pause").text, "null");
  EXPECT_TRUE(wait_until(host, [](const auto& ev) {
    auto p = named(ev, "mpv:pause-changed");
    // Only the latest pause event tells the present state, as an earlier one may still say false.
    return !p.empty() && p.back().payload == "true";
  }));
  ASSERT_EQ(t_.call("mpv_set_volume", {{"volume", 30}}).text, "null");

  // The load already sent a playback-restart. Were it still in the list, the wait would end at
  // once and the position could be read before the seek was done.
  host.clear_events();
  ASSERT_EQ(t_.call("mpv_seek", {{"time", 1.0}}).text, "null");
  ASSERT_TRUE(wait_for(host, "mpv:playback-restart"));
  auto pos = t_.ok("mpv_get_time_pos");
  ASSERT_TRUE(pos.is_number()) << pos.dump();
  EXPECT_NEAR(pos.get<double>(), 1.0, 0.05);

  auto frame = t_.call("mpv_render_frame", {{"width", 64}, {"height", 48}});
  ASSERT_EQ(frame.kind, Reply::Kind::Bytes) << frame.text;
  // 8 bytes of header, the width and height with the lowest byte first, and 64 x 48 x 4 = 12288
  // bytes of pixels.
  ASSERT_EQ(frame.bytes.size(), 12296u);
  EXPECT_EQ(read_u32le(frame.bytes, 0), 64u);
  EXPECT_EQ(read_u32le(frame.bytes, 4), 48u);
  // Starts behind the header and goes four bytes at a time. The colours have a tolerance of 8,
  // since video encoding and colour conversion do not keep them exact; alpha must be exactly 255.
  for (std::size_t i = 8; i < frame.bytes.size(); i += 4) {
    ASSERT_NEAR(frame.bytes[i], kRed, 8) << "pixel " << (i - 8) / 4;
    ASSERT_NEAR(frame.bytes[i + 1], kGreen, 8);
    ASSERT_NEAR(frame.bytes[i + 2], kBlue, 8);
    ASSERT_EQ(frame.bytes[i + 3], 255);
  }
  auto one = t_.call("mpv_render_frame", {{"width", 1}, {"height", 1}});
  // The smallest frame: 8 bytes of header and one pixel, whose alpha is byte 11.
  ASSERT_EQ(one.bytes.size(), 12u);
  EXPECT_EQ(one.bytes[11], 255);

  // A failed load keeps the player usable.
  std::ofstream(*dir_ / "garbage.mp4") << "not a video";
  // The command succeeds although the file is no video, because it only starts the load. The
  // failure arrives later as an end-file event, whose payload is a JSON string with its quotes.
  ASSERT_EQ(t_.call("mpv_load_file", {{"filePath", (*dir_ / "garbage.mp4").string()}}).text, "null");
  EXPECT_TRUE(wait_until(host, [](const auto& ev) {
    for (auto& e : named(ev, "mpv:end-file"))
      if (e.payload == "\"error\"") return true;
    return false;
  }));
  ASSERT_EQ(t_.call("mpv_load_file", {{"filePath", video().string()}}).text, "null");
  // The list was last cleared before the seek, so the first load's event cannot satisfy this wait.
  ASSERT_TRUE(wait_for(host, "mpv:file-loaded"));

  // Drops the end-file events of the loads above, so that the "stop" found below belongs to this
  // call.
  host.clear_events();
  ASSERT_EQ(t_.call("mpv_stop").text, "null");
  EXPECT_TRUE(wait_until(host, [](const auto& ev) {
    for (auto& e : named(ev, "mpv:end-file"))
      if (e.payload == "\"stop\"") return true;
    return false;
  }));

  ASSERT_EQ(t_.call("mpv_destroy").text, "null");
  // Checks that the player itself is gone, not just that commands no longer reach it.
  EXPECT_EQ(settled_mpv_cores(0), 0);
  expect_error(t_.call("mpv_play"), "not_initialized", "mpv is not initialized", "play after destroy");
}

TEST_F(PlayerCommands, InitReplacesThePlayer) {
  ASSERT_EQ(t_.call("mpv_init").text, "null");
  ASSERT_EQ(t_.call("mpv_load_file", {{"filePath", video().string()}}).text, "null");
  ASSERT_TRUE(wait_for(t_.host, "mpv:file-loaded"));
  ASSERT_EQ(t_.call("mpv_init").text, "null");
  // Exactly one live core: the second init has to tear down the first player as well as start its
  // own.
  EXPECT_EQ(settled_mpv_cores(1), 1);
  // The new player has no file: its position is unavailable.
  expect_error(t_.call("mpv_get_time_pos"), "backend_error",
               "get_time_pos: get_property(time-pos) failed: property unavailable", "fresh player");
}

TEST_F(PlayerCommands, ConcurrentInitsLeaveOneLivePlayer) {
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return t_.core.call("mpv_init", Json::object()); }));
  // The order of the four calls is open, but each must succeed; get() also waits for its thread,
  // so the count below is taken after all of them are done.
  for (auto& f : calls) EXPECT_EQ(f.get().text, "null");
  EXPECT_EQ(settled_mpv_cores(1), 1);
  auto frame = t_.call("mpv_render_frame", {{"width", 8}, {"height", 8}});
  // 8 bytes of header and 256 of pixels: the one player left must still be able to draw.
  EXPECT_EQ(frame.bytes.size(), 8u + 8 * 8 * 4);
  ASSERT_EQ(t_.call("mpv_destroy").text, "null");
  EXPECT_EQ(settled_mpv_cores(0), 0);
}

TEST_F(PlayerCommands, InitThenDestroyAtOnce) {
  // No event is awaited between the two calls, so destroy meets a player that may still be
  // starting up; the rounds repeat that overlap.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(t_.call("mpv_init").text, "null");
    ASSERT_EQ(t_.call("mpv_destroy").text, "null");
  }
  EXPECT_EQ(settled_mpv_cores(0), 0);
}

TEST_F(PlayerCommands, AFailedInitLeavesNoPlayer) {
  // A working player comes first, so that the failing init has something to replace. The count of
  // 0 below shows that the old player is gone too and is not kept as a fallback.
  ASSERT_EQ(t_.call("mpv_init").text, "null");
  t_.core.states().get<MpvState>().option_overrides = {{"no-such-option", "1"}};
  expect_error(t_.call("mpv_init"), "backend_error", "init: no-such-option: option not found", "bad option");
  EXPECT_EQ(settled_mpv_cores(0), 0);
  expect_error(t_.call("mpv_stop"), "not_initialized", "mpv is not initialized", "after failed init");
}

TEST_F(PlayerCommands, APlayerLeftOpenIsTornDownWithTheCore) {
  {
    // A second core in its own scope: it goes away with its player open and no mpv_destroy. The
    // fixture's own core never starts a player here, so the count must drop to 0.
    TestCore other;
    other.core.states().get<MpvState>().option_overrides = kHeadless;
    ASSERT_EQ(other.call("mpv_init").text, "null");
  }
  EXPECT_EQ(settled_mpv_cores(0), 0);
}

}  // namespace
}  // namespace tessaline::mpv
