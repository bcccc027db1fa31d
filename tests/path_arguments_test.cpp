// Path arguments of every command that takes one: a NUL character inside the path is
// refused by the channel, naming the key, instead of the command acting on the path cut
// at the NUL (which here names a real file).
#include <gtest/gtest.h>

#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// The length of 1 has to be given: built from the literal alone, the string would end at the NUL
// and be empty, and with_nul would return a path without one.
const std::string kNul("\0", 1);

// The media are made once and shared through a static directory, while each test has a TestCore of
// its own, signed in before its body runs.
struct PathArguments : ::testing::Test {
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string d = dir_->path().string();
    // The three ffmpeg runs are joined with &&, so a failure in one gives a non-zero status and
    // stops the setup here.
    ASSERT_EQ(sh("cd '" + d + "' && ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=5:duration=1 "
                 "-f lavfi -i sine=duration=1 -shortest -pix_fmt yuv420p good.mp4 && "
                 "ffmpeg -v error -f lavfi -i testsrc=size=32x24 -frames:v 1 good.png && "
                 "ffmpeg -v error -f lavfi -i sine=duration=1 -ar 16000 -ac 1 good.wav"),
              0);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { t.sign_in("user-1"); }

  // The file's path followed by a NUL and a tail: cut at the NUL, it names the file.
  static std::string with_nul(const std::string& name, const std::string& tail = ".png") {
    // std::string joins by length, so the NUL and the tail both survive. For "good.mp4" the result
    // ends in "good.mp4", NUL, ".png": the extension of the full text differs from that of the
    // file a cut path would name.
    return (dir_->path() / name).string() + kNul + tail;
  }

  static TempDir* dir_;
  TestCore t;
};

TempDir* PathArguments::dir_ = nullptr;

Json layer(const std::string& type, const std::string& path) {
  const Json transform = {{"scale", 1}, {"position", {{"x", 0}, {"y", 0}}}, {"rotate", 0}};
  Json l = {{"type", type},   {"filePath", path},       {"duration", 5}, {"timeOffset", 0},
            {"trimStart", 0}, {"trimEnd", 0},           {"transform", transform}, {"opacity", 1}};
  // Only a video layer gets a "mediaId"; an image layer goes without the key.
  if (type == "video") l["mediaId"] = "m1";
  return l;
}

// "render_frame" arguments: a small scene holding one layer, at time 0.
Json render_at_zero(Json one_layer) {
  Json scene = {{"width", 64},
                {"height", 48},
                {"fps", 25},
                {"duration", 5},
                {"background", {{"type", "color"}, {"color", "#000000"}}},
                {"layers", Json::array({std::move(one_layer)})}};
  return {{"scene", std::move(scene)}, {"time", 0}};
}

}  // namespace

TEST_F(PathArguments, NulInsideThePathIsRefusedNamingTheKey) {
  const std::string mp4 = with_nul("good.mp4");
  // The tail is given here because the default ".png" would leave the picture's extension
  // unchanged.
  const std::string png = with_nul("good.png", ".mp4");
  const std::string wav = with_nul("good.wav");
  const Json ids = {{"projectId", "p1"}, {"mediaId", "m1"}};
  // The arguments are taken by value, so adding the path does not alter ids, which three cases
  // share.
  auto with = [&](Json args, const std::string& key, const std::string& path) {
    args[key] = path;
    return args;
  };
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  // The key is the top-level argument that the error must name, not the place of the path within
  // it: a path deep in a layer is reported under "scene", and one inside the file part of a form
  // under "payload".
  const std::vector<Case> cases = {
      {"resolve_source_media", {{"path", mp4}}, "path"},
      {"validate_relink_candidate", {{"path", mp4}}, "path"},
      {"get_local_file_info", {{"path", mp4}}, "path"},
      {"get_local_file_bytes", {{"path", png}}, "path"},
      {"decode_audio_range", {{"path", wav}, {"startTime", 0}, {"endTime", 1}}, "path"},
      {"compute_media_fingerprint", {{"filePath", mp4}}, "filePath"},
      {"preprocess_subtitle_audio", with(ids, "filePath", mp4), "filePath"},
      {"generate_waveform", with(ids, "filePath", mp4), "filePath"},
      {"vad_chunk_audio", with(ids, "audioFilePath", wav), "audioFilePath"},
      {"get_image_info", {{"filePath", png}}, "filePath"},
      {"generate_image_thumbnail", {{"filePath", png}, {"width", 8}, {"height", 8}}, "filePath"},
      {"get_video_info", {{"filePath", mp4}}, "filePath"},
      {"get_media_duration", {{"filePath", mp4}}, "filePath"},
      {"decode_video_frame", {{"filePath", mp4}, {"time", 0}, {"width", 64}, {"height", 48}}, "filePath"},
      {"render_frame", render_at_zero(layer("video", mp4)), "scene"},
      {"render_frame", render_at_zero(layer("image", png)), "scene"},
      {"post_backend_form_data",
       {{"baseUrl", "http://127.0.0.1:9"},
        {"path", "/upload"},
        {"payload",
         {{"fields", Json::object()},
          {"file",
           {{"fieldName", "audio"}, {"fileName", "a.wav"}, {"mimeType", "audio/wav"}, {"filePath", wav}}}}}},
       "payload"},
  };
  for (const auto& c : cases) {
    const std::string e = t.error(c.command, c.args);
    const std::string head = "invalid args `" + c.key + "` for command `" + c.command + "`: ";
    // rfind with position 0 matches at the start only, so this is a prefix test: the refusal must
    // open with the right key and command.
    EXPECT_EQ(e.rfind(head, 0), 0u) << c.command << ": " << e;
    EXPECT_NE(e.find("expected a path without NUL characters"), std::string::npos) << c.command << ": " << e;
  }
  // The same paths without the NUL are served (the fixture is real).
  EXPECT_TRUE(t.ok("resolve_source_media", {{"path", (dir_->path() / "good.mp4").string()}}).is_object());
}
