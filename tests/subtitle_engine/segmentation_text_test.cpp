// The segmentation command read from its argument text and written as text: its tokens
// are read straight from the parse, its blocks written without a JSON value between.
// Both against the channel's general reading and the JSON writer, on generated
// transcripts and on malformed ones, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <regex>

#include "lib/call_json.hpp"
#include "lib/core.hpp"
#include "subtitle_commands/wire.hpp"
#include "subtitle_engine/segmentation.hpp"
#include "support/test_host.hpp"
#include "support/tool_session.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace se = tessaline::subtitle_engine;

namespace {

constexpr const char* kCommand = "build_subtitle_blocks_from_timed_tokens";

// Clause-group ids are new on every call: each becomes "<group N>" by first appearance.
std::string mask_ids(std::string text) {
  static const std::regex id("\"clauseGroupId\":\"[^\"]*\"");
  std::map<std::string, int> seen;
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), id);
  std::size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out.append(text, at, static_cast<std::size_t>(it->position()) - at);
    auto [pos, added] = seen.emplace(it->str(), static_cast<int>(seen.size()));
    out += "\"clauseGroupId\":\"<group " + std::to_string(pos->second) + ">\"";
    at = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(text, at);
  return out;
}

std::string answer(const Reply& r) { return (r.is_error() ? "error " : "ok ") + mask_ids(r.text); }

// The call as the channel read it before the tokens had a reader of their own: the
// whole text parsed into a JSON value, the tokens read from it.
Reply generic_call(TestCore& t, const std::string& text) {
  auto args = parse_call_json(text);
  if (!args) return Reply::error("invalid args for command `" + std::string(kCommand) + "`: " + args.error());
  return t.core.call(kCommand, std::move(args).value());
}

// `count` timed words of two speakers with punctuation, pauses and, now and then, a
// confidence, a raw type or a speaker left out; the same for the same count.
Json transcript(std::size_t count) {
  static const char* kWords[] = {"so", "we", "went", "there", "and", "however", "it", "rained", "all", "day",
                                 "don't", "you", "think", "café", "naïve", "I", "mean", "really"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> die(0, 99);
  Json tokens = Json::array();
  double t = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string w = kWords[static_cast<std::size_t>(die(rng)) % (sizeof kWords / sizeof kWords[0])];
    const int r = die(rng);
    double pause = 0.04;
    if (r < 8) w += ".", pause = 0.6;
    else if (r < 16) w += ",", pause = 0.2;
    else if (r < 18) w += "?", pause = 1.1;
    const double len = 0.1 + 0.03 * static_cast<double>(w.size());
    Json token = {{"token", w}, {"type", "word"}, {"start", t}, {"end", t + len}};
    if (die(rng) < 90) token["speakerId"] = (i / 400) % 2 ? "B" : "A";
    if (die(rng) < 50) token["confidence"] = 0.5 + die(rng) / 200.0;
    if (die(rng) < 10) token["rawType"] = "pronunciation";
    tokens.push_back(std::move(token));
    t += len + pause;
  }
  return tokens;
}

}  // namespace

TEST(SegmentationText, AnswersAndErrorsAsTheGeneralReading) {
  TestCore t;
  const Json tokens = transcript(3000);
  const std::string good = Json{{"tokens", tokens}}.dump();
  auto with_token = [&](const Json& token) {
    Json list = tokens;
    list[7] = token;
    return Json{{"tokens", list}}.dump();
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"transcript", good},
      {"with config", Json{{"tokens", tokens}, {"config", {{"maxCharsPerLine", 20}, {"maxLines", 1}}}}.dump()},
      {"config refused", Json{{"tokens", tokens}, {"config", {{"maxLines", -1}}}}.dump()},
      {"config null", Json{{"tokens", tokens}, {"config", nullptr}}.dump()},
      {"empty", R"({"tokens":[]})"},
      {"integer times, nulls, unknown keys",
       R"({"tokens":[{"token":"Hi","type":"word","start":0,"end":1,"speakerId":null,"confidence":null,"rawType":null,"x":1},)"
       R"({"token":"there.","type":"word","start":1.5,"end":2,"speakerId":"B","confidence":1,"rawType":"w"}]})"},
      {"escapes in text", R"({"tokens":[{"token":"a\"b\\c\u0001\t","type":"word","start":0,"end":0.5},)"
                          R"({"token":"é€😀\u007f","type":"word","start":0.6,"end":1.2}]})"},
      {"record as an array", R"({"tokens":[["Hi","word",0,1,null,null,null]]})"},
      {"token twice", R"({"tokens":[{"token":"a","token":"b","type":"word","start":0,"end":1}]})"},
      {"tokens twice", R"({"tokens":[],"tokens":[{"token":"a","type":"word","start":0,"end":1}]})"},
      {"missing end", with_token({{"token", "a"}, {"type", "word"}, {"start", 0}})},
      {"start as text", with_token({{"token", "a"}, {"type", "word"}, {"start", "0"}, {"end", 1}})},
      {"speaker as number", with_token({{"token", "a"}, {"type", "word"}, {"start", 0}, {"end", 1}, {"speakerId", 3}})},
      {"nested unknown value", with_token({{"token", "a"}, {"type", "word"}, {"start", 0}, {"end", 1}, {"x", {{"y", 1}}}})},
      {"token not an object", with_token(5)},
      {"tokens not a list", R"({"tokens":{"a":1}})"},
      {"no tokens", R"({"config":null})"},
      {"huge integer", R"({"tokens":[{"token":"a","type":"word","start":0,"end":123456789012345678901234567890}]})"},
      {"not JSON", R"({"tokens":[)"},
      {"deep elsewhere", "{\"tokens\":[],\"x\":" + std::string(300, '[') + std::string(300, ']') + "}"},
      {"over the limit", Json{{"tokens", transcript(se::segmentation::kMaxTimedTokens + 1)}}.dump()},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(answer(t.core.call_text(kCommand, text)), answer(generic_call(t, text)));
  }
  EXPECT_FALSE(t.core.call_text(kCommand, good).is_error());
}

TEST(SegmentationText, TokensReadFromTheParseAreTheRecordsOfTheGeneralReading) {
  TestCore t;
  const Json tokens = transcript(2000);
  auto choice = t.core.registry().member_choice(kCommand);
  ASSERT_TRUE(choice);
  auto parsed = parse_call_json(Json{{"tokens", tokens}}.dump(), 0, [&](const auto&) { return choice; });
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(parsed->prepared);
  EXPECT_FALSE(parsed->value.contains("tokens"));
  const auto& read = *static_cast<std::vector<se::TimedTokenInput>*>(parsed->prepared->value.get());
  const auto expected = se::read_timed_tokens(tokens);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(se::to_json(read[i]).dump(), se::to_json(expected[i]).dump()) << i;
  }
}

TEST(SegmentationText, BlocksWrittenAsTheJsonWriterWritesThem) {
  // A real answer, and blocks with every kind of character and number.
  auto blocks = se::segmentation::build_subtitle_blocks_internal(se::read_timed_tokens(transcript(4000)),
                                                                 std::nullopt);
  ASSERT_FALSE(blocks.empty());
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  blocks.push_back({{"quote \" backslash \\ slash /", controls + "\x7f", "é€😀", ""}, 0.1 + 0.2, 1e21, 0, 7, "id\"1"});
  blocks.push_back({{}, -0.0, 5e-324, std::numeric_limits<std::size_t>::max(), 1, ""});
  blocks.push_back({{"x"}, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1, 2, "g"});
  blocks.push_back({{"y"}, 123456.789, 1.0, 3, 4, "h"});
  EXPECT_EQ(se::blocks_json_text(blocks), se::to_json(blocks).dump());
  EXPECT_EQ(se::blocks_json_text({}), "[]");
  // Text that is not UTF-8 is refused as the JSON writer refuses it.
  std::vector<se::SubtitleBlockOutput> bad = {{{"a\xFF"}, 0, 1, 0, 0, "g"}};
  EXPECT_THROW(se::blocks_json_text(bad), Json::type_error);
}

// Through a tessaline-invoke session: the same answer as the general reading of the
// same arguments.
TEST(SegmentationText, SessionLinesAnswerAsTheGeneralReading) {
  TempDir home;
  ToolSession session(home);
  TestCore t;
  for (const Json& args : {Json{{"tokens", transcript(1500)}},
                           Json{{"tokens", Json::parse(R"([{"token":"a","token":"b","type":"word","start":0,"end":1}])")}},
                           Json{{"tokens", transcript(300)}, {"config", {{"maxLines", "two"}}}}}) {
    const std::string args_text = args.dump();
    session.write("{\"cmd\":\"" + std::string(kCommand) + "\",\"args\":" + args_text + "}\n");
    auto line = session.line(60000);
    ASSERT_TRUE(line);
    Reply expected = generic_call(t, args_text);
    const std::string want = (expected.is_error() ? "{\"err\":" : "{\"ok\":") + expected.text + "}";
    EXPECT_EQ(mask_ids(*line), mask_ids(want));
  }
}
