// tessaline-invoke end to end: a real process, its stdin and stdout.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include "support/test_host.hpp"
#include "support/tool_session.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// Runs a session with the given input lines; answers the output lines.
std::vector<Json> session(const TempDir& home, const std::vector<std::string>& lines) {
  // All the lines go into a file that the shell feeds to the tool, so the tool meets end of input
  // after the last line and exits by itself. The answers are looked at only after that; a test
  // that must see an answer before sending more uses ToolSession instead.
  std::string input;
  for (auto& l : lines) input += l + "\n";
  write_file(home / "in.jsonl", input);
  // Both XDG variables point into the test's own directory, so stored files can be checked under
  // home / "data" and no run sees another's state.
  std::string cmd = "XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CACHE_HOME='" + (home / "cache").string() +
                    "' '" + invoke_tool_path().string() + "' < '" + (home / "in.jsonl").string() + "'";
  std::string out = sh_output(cmd);
  std::vector<Json> result;
  std::size_t pos = 0;
  while (pos < out.size()) {
    // For a last line without a line end, nl is npos and the huge count is cut to the rest of the
    // text. With "{}\n", nl is 2 and pos becomes 3, the size, so the final line end adds no empty
    // entry.
    auto nl = out.find('\n', pos);
    result.push_back(Json::parse(out.substr(pos, nl - pos)));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return result;
}

// Falls back to the whole answer when there is no string under "err", so a failed comparison shows
// what came instead.
std::string err_text(const Json& answer) {
  return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : answer.dump();
}

}  // namespace

// The order of the lines is part of the test. The layout call is refused before anyone is signed
// in and works after alice is, although two malformed sign-ins stand between; a refused call must
// leave the current user as it was.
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
  // Has to be an ASSERT: the checks below index up to out[9] and would read past the end of a
  // shorter list.
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0], Json({{"ok", "pong"}}));
  EXPECT_EQ(out[1], Json({{"ok", "linux"}}));
  EXPECT_EQ(out[2], Json({{"err", "No user is currently authenticated. Please log in."}}));
  EXPECT_EQ(out[3], Json({{"err", "user_id contains unsupported characters"}}));
  EXPECT_EQ(out[4], Json({{"err", "user_id cannot be empty"}}));
  EXPECT_EQ(out[5], Json({{"ok", nullptr}}));
  // A userId of the wrong type and a missing one: only the names of the argument and the command
  // are looked for, so the rest of the wording may change.
  for (int i : {6, 7}) {
    std::string e = out[i]["err"].get<std::string>();
    EXPECT_NE(e.find("userId"), std::string::npos) << e;
    EXPECT_NE(e.find("set_current_user"), std::string::npos) << e;
  }
  EXPECT_EQ(out[8], Json({{"ok", nullptr}}));  // still signed in as alice
  // The layout file lies under alice's directory, which shows that the call acted for her and did
  // not just answer null.
  EXPECT_TRUE(fs::exists(home / "data" / "com.tessaline.desktop" / "users" / "alice" / "storage" / "layout.json"));
  EXPECT_NE(out[9]["err"].get<std::string>().find("not found"), std::string::npos);
}

// One-shot use takes the command from the first argument and its JSON arguments, if there are any,
// from the second. The whole output is compared, so an extra line or a missing line end fails.
TEST(InvokeTool, OneShotPrintsOneLine) {
  std::string out = sh_output("'" + invoke_tool_path().string() + "' ping");
  EXPECT_EQ(out, "{\"ok\":\"pong\"}\n");
  out = sh_output("'" + invoke_tool_path().string() + "' resolve_source_media '{\"path\":\"rel\"}'");
  EXPECT_EQ(out, "{\"err\":\"Source path must be absolute\"}\n");
}

TEST(InvokeTool, EachLineIsAnsweredAsItArrives) {
  TempDir home;
  ToolSession s(home);
  EXPECT_EQ(s.answer(R"({"cmd":"ping"})"), Json({{"ok", "pong"}}));
  // A line in pieces is answered once it is whole; a line far larger than one read
  // block arrives in many.
  s.write(R"({"cmd":"get_pla)");
  // Half a line must bring no answer while this waits; otherwise the tool would be parsing before
  // it saw the line end.
  EXPECT_FALSE(s.line(200));
  // One write completes the first call and carries a second whole one, so the tool has to split
  // what it reads at line ends and answer both in order.
  s.write("tform\"}\n" R"({"cmd":"ping"})" "\n");
  EXPECT_EQ(s.line(), R"({"ok":"linux"})");
  EXPECT_EQ(s.line(), R"({"ok":"pong"})");
  // The 40000 quoted numbers and their commas make about 309,000 characters. Only the first item
  // goes without a comma: "0","1","2" and so on.
  std::string big = R"({"cmd":"join_cue_texts","args":{"texts":[)";
  for (int i = 0; i < 40000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]}}";
  Json joined = s.answer(big);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump().substr(0, 200);
  // A ping after the big line shows that nothing of it was left over to be taken for the next
  // call.
  EXPECT_EQ(s.answer(R"({"cmd":"ping"})"), Json({{"ok", "pong"}}));
  // The last line needs no line end.
  s.write(R"({"cmd":"ping"})");
  // finish() gives a wait status, not an exit code, so it has to be taken apart with WIFEXITED and
  // WEXITSTATUS.
  int status = s.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InvokeTool, BadLinesAreRejectedAndTheSessionGoesOn) {
  TempDir home;
  ToolSession s(home);
  // The brackets balance in all three deep inputs, so depth alone is the reason to refuse them:
  // arrays inside the arguments, arrays as the whole line, and objects inside the arguments.
  std::string deep_args = R"({"cmd":"join_cue_texts","args":{"texts":)" + std::string(100000, '[') +
                          std::string(100000, ']') + "}}";
  std::string deep_line = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects = R"({"cmd":"render_frame","args":{"scene":)";
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
  deep_objects += "0" + std::string(100000, '}') + R"(,"time":0}})";
  // The byte cases are not valid UTF-8: 0xFF and 0xFE never occur in it, C0 AF is a two-byte form
  // of "/", and ED A0 80 encodes U+D800. A \x escape takes in every hex digit after it, so the
  // character behind each one must not be a hex digit, as the n after \xff is not.
  const std::vector<std::string> bad = {
      deep_args,
      deep_line,
      deep_objects,
      "{\"cmd\":\"pi\xffng\"}",                                                      // in the command name
      "{\"cmd\":\"resolve_source_media\",\"args\":{\"path\":\"/tmp/\xc0\xaf\"}}",    // overlong, in a path
      "{\"cmd\":\"join_cue_texts\",\"args\":{\"texts\":[\"a\xed\xa0\x80\"]}}",       // a surrogate
      "{\"cmd\":\"ping\"}\xfe",
      "not json",
  };
  for (const auto& line : bad) {
    Json a = s.answer(line);
    // rfind with position 0 tests only the start of the text, so it works as "starts with".
    EXPECT_EQ(err_text(a).rfind("invalid input line: ", 0), 0u) << err_text(a);
    // A ping after each bad line proves that the process survived and that the bad line got
    // exactly one answer; a second one would be read here instead of pong.
    EXPECT_EQ(s.answer(R"({"cmd":"ping"})"), Json({{"ok", "pong"}}));
  }
  // This line does parse, so the refusal comes from reading the arguments and names the field.
  // Neither "hi" nor "ho" is silently picked.
  Json dup = s.answer(R"({"cmd":"build_subtitle_blocks_from_timed_tokens","args":{"tokens":[{"token":"hi","token":"ho","type":"word","start":0,"end":0.5}]}})");
  EXPECT_EQ(err_text(dup),
            "invalid args `tokens` for command `build_subtitle_blocks_from_timed_tokens`: duplicate field `token`");
  int status = s.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InvokeTool, DamagedSidecarAnswersAnErrorAndTheNextCallIsServed) {
  TempDir home;
  ToolSession s(home);
  ASSERT_EQ(s.answer(R"({"cmd":"set_current_user","args":{"userId":"u1"}})"), Json({{"ok", nullptr}}));
  const std::string meta = R"({"cmd":"get_canonical_audio_meta","args":{"projectId":"p1","mediaId":"m1"}})";
  // A missing sidecar has its own message, which tells it apart from the damaged one below.
  EXPECT_EQ(s.answer(meta), Json({{"err", "Canonical audio sidecar not found"}}));
  fs::path sidecar;
  // The test does not build this directory itself; it looks for it once the calls above have run.
  // If none is found, sidecar stays empty and the ASSERT stops before anything is written.
  for (const auto& e : fs::recursive_directory_iterator(home / "data"))
    if (e.path().filename() == "audio") sidecar = e.path() / "m1.wav.meta.json";
  ASSERT_FALSE(sidecar.empty());
  // 0xFF makes the file invalid UTF-8. Copied as it is into the error text, it would make the
  // answer line invalid too, so the answer must carry U+FFFD (EF BF BD) in its place.
  write_file(sidecar, "{\"a\":\"\xff\"}");
  Json a = s.answer(meta);
  ASSERT_TRUE(a.contains("err")) << a.dump();
  EXPECT_NE(err_text(a).find("\xef\xbf\xbd"), std::string::npos) << err_text(a);  // the byte, replaced
  EXPECT_EQ(s.answer(R"({"cmd":"ping"})"), Json({{"ok", "pong"}}));
}

TEST(InvokeTool, OneShotRefusesBadArgumentText) {
  const std::string tool = "'" + invoke_tool_path().string() + "'";
  // The shell's printf turns \377 into the byte 0xFF, which keeps the C++ source plain text. The
  // echo after the tool adds its exit code to the captured output.
  std::string out = sh_output(tool + " join_cue_texts \"$(printf '{\"texts\":[\"\\377\"]}')\"; echo \" rc=$?\"");
  EXPECT_EQ(out.rfind("{\"err\":\"invalid JSON arguments: ", 0), 0u) << out;
  EXPECT_NE(out.find(" rc=2"), std::string::npos) << out;
  out = sh_output(tool + " build_subtitle_blocks_from_timed_tokens "
                         "'{\"tokens\":[{\"token\":\"a\",\"token\":\"b\",\"type\":\"word\",\"start\":0,\"end\":1}]}'");
  EXPECT_NE(out.find("duplicate field `token`"), std::string::npos) << out;
}

// Every answer is one line: a stored document written pretty-printed by another program
// (line breaks between its tokens) comes back on the answer's line, and the answers
// after it stay in step with the calls.
TEST(InvokeTool, EveryAnswerIsExactlyOneLine) {
  TempDir home;
  const fs::path user = home / "data" / "com.tessaline.desktop" / "users" / "u1";
  // Mixes \n and \r\n between the tokens, so both kinds of line break have to be gone from the
  // answer.
  const std::string pretty = "{\n  \"b\": [\n    1,\r\n    2\n  ],\n  \"a\": \"x\"\n}\n";
  const Json value = {{"a", "x"}, {"b", {1, 2}}};
  // The files are laid out by hand before the session starts, as if another program had stored
  // them for u1.
  fs::create_directories(user / "storage" / "projects");
  fs::create_directories(user / "artifacts" / "p1" / "word-timings");
  write_file(user / "storage" / "projects" / "p1.json", pretty);
  write_file(user / "storage" / "folders.json", "[\n" + pretty + "]");
  write_file(user / "artifacts" / "p1" / "word-timings" / "j1.json", pretty);
  struct Case {
    std::string call;
    Json answer;
  };
  // The sign-in comes first because the loads read u1's files; the ping comes last to show that
  // the answers still match their calls.
  const std::vector<Case> cases = {
      {R"({"cmd":"set_current_user","args":{"userId":"u1"}})", {{"ok", nullptr}}},
      {R"({"cmd":"load_project_record","args":{"projectId":"p1"}})", {{"ok", value}}},
      {R"({"cmd":"load_all_project_records"})", {{"ok", Json::array({value})}}},
      {R"({"cmd":"load_folders"})", {{"ok", Json::array({value})}}},
      {R"({"cmd":"load_word_timing_artifact","args":{"projectId":"p1","jobId":"j1"}})", {{"ok", value}}},
      {R"({"cmd":"ping"})", {{"ok", "pong"}}},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.call);
  auto out = session(home, lines);
  // A line break left inside an answer would split it: session() would fail to parse a piece, or
  // the count would differ.
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].answer) << cases[i].call;
}

// A raw answer is encoded a block at a time (a whole answer at once overflowed the
// encoder's int above 1.6 GB): an answer of several blocks is one line of base64 that
// decodes to exactly its bytes.
TEST(InvokeTool, RawAnswerOfManyBlocksIsOneLineOfBase64) {
  TempDir home;
  const fs::path waveforms = home / "data" / "com.tessaline.desktop" / "users" / "u1" / "artifacts" / "p1" / "waveforms";
  fs::create_directories(waveforms);
  const std::uint32_t buckets = 40'000'000;  // three blocks of 12 MiB and a part, ending in "=="
  // The header takes 4 + 1 + 3 + 8 + 4 + 2 + 4 = 26 bytes, the offset skipped in the comparison
  // below. Change a field's width here and that number must change too.
  std::string bytes = "TLWV\x02";
  bytes.append(3, '\0');
  // Writes the lowest byte first: le(16000, 4) appends 80 3E 00 00.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  le(1000, 8);
  le(16000, 4);
  le(10, 2);
  le(buckets, 4);
  // The bytes run 0, 16, 32, 49 and on, so a lost or doubled byte shifts all that follow. The
  // product passes 32 bits near the end and wraps, which is well defined for unsigned values.
  for (std::uint32_t i = 0; i < buckets; ++i) bytes.push_back(static_cast<char>((i * 131u) >> 3));
  write_file(waveforms / "m1.tlwv", bytes);

  ToolSession s(home);
  ASSERT_EQ(s.answer(R"({"cmd":"set_current_user","args":{"userId":"u1"}})"), Json({{"ok", nullptr}}));
  s.write(R"({"cmd":"read_waveform_window","args":{"projectId":"p1","mediaId":"m1","startTime":0,"endTime":1e9}})" "\n");
  auto line = s.line();
  ASSERT_TRUE(line.has_value());
  // The line is cut as text, which also pins its exact form: one "bytes" field and nothing around
  // it.
  const std::string prefix = R"({"bytes":")", suffix = R"("})";
  ASSERT_EQ(line->rfind(prefix, 0), 0u);
  ASSERT_EQ(line->substr(line->size() - suffix.size()), suffix);
  const std::string encoded = line->substr(prefix.size(), line->size() - prefix.size() - suffix.size());
  ASSERT_EQ(encoded.size() % 4, 0u);
  // 40,000,000 leaves 1 when divided by 3, so the text ends in two "=". Padding written at the end
  // of an inner block would be found earlier and fail here.
  EXPECT_EQ(encoded.find('='), encoded.size() - 2) << "padding only at the end";
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  // EVP_DecodeBlock answers -1 for malformed text, and otherwise three bytes for every four
  // characters, here 40,000,002.
  ASSERT_EQ(n, static_cast<int>(decoded.size()));
  decoded.resize(buckets);  // EVP_DecodeBlock keeps the padding's zero bytes
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print two strings of 40 MB.
  EXPECT_TRUE(decoded == std::string_view(bytes).substr(26)) << "the decoded answer differs from the buckets";
  EXPECT_EQ(s.answer(R"({"cmd":"ping"})"), Json({{"ok", "pong"}}));
}
