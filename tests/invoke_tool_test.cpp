// tessaline-invoke end to end: a real process, its stdin and stdout.
#include <gtest/gtest.h>

#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// Runs a session with the given input lines; answers the output lines.
std::vector<Json> session(const TempDir& home, const std::vector<std::string>& lines) {
  std::string input;
  for (auto& l : lines) input += l + "\n";
  write_file(home / "in.jsonl", input);
  std::string cmd = "XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CACHE_HOME='" + (home / "cache").string() +
                    "' '" + invoke_tool_path().string() + "' < '" + (home / "in.jsonl").string() + "'";
  std::string out = sh_output(cmd);
  std::vector<Json> result;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    result.push_back(Json::parse(out.substr(pos, nl - pos)));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return result;
}

}  // namespace

TEST(InvokeTool, SessionKeepsTheSignedInUserAndAnswersEachLine) {
  TempDir home;
  auto out = session(home, {
                               R"({"cmd":"ping"})",
                               R"({"cmd":"get_platform","args":{}})",
                               R"({"cmd":"ensure_filesystem_layout"})",
                               R"({"cmd":"set_current_user","args":{"userId":"a/b"}})",
                               R"({"cmd":"set_current_user","args":{"userId":""}})",
                               R"({"cmd":"set_current_user","args":{"userId":"alice"}})",
                               R"({"cmd":"set_current_user","args":{"userId":7}})",
                               R"({"cmd":"set_current_user","args":{}})",
                               R"({"cmd":"ensure_filesystem_layout"})",
                               R"({"cmd":"no_such_command"})",
                           });
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0], Json({{"ok", "pong"}}));
  EXPECT_EQ(out[1], Json({{"ok", "linux"}}));
  EXPECT_EQ(out[2], Json({{"err", "No user is currently authenticated. Please log in."}}));
  EXPECT_EQ(out[3], Json({{"err", "user_id contains unsupported characters"}}));
  EXPECT_EQ(out[4], Json({{"err", "user_id cannot be empty"}}));
  EXPECT_EQ(out[5], Json({{"ok", nullptr}}));
  for (int i : {6, 7}) {
    std::string e = out[i]["err"].get<std::string>();
    EXPECT_NE(e.find("userId"), std::string::npos) << e;
    EXPECT_NE(e.find("set_current_user"), std::string::npos) << e;
  }
  EXPECT_EQ(out[8], Json({{"ok", nullptr}}));  // still signed in as alice
  EXPECT_TRUE(fs::exists(home / "data" / "com.tessaline.desktop" / "users" / "alice" / "storage" / "layout.json"));
  EXPECT_NE(out[9]["err"].get<std::string>().find("not found"), std::string::npos);
}

TEST(InvokeTool, OneShotPrintsOneLine) {
  std::string out = sh_output("'" + invoke_tool_path().string() + "' ping");
  EXPECT_EQ(out, "{\"ok\":\"pong\"}\n");
  out = sh_output("'" + invoke_tool_path().string() + "' resolve_source_media '{\"path\":\"rel\"}'");
  EXPECT_EQ(out, "{\"err\":\"Source path must be absolute\"}\n");
}
