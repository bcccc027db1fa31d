// The cue-editing and translation commands end to end through tessaline-invoke: one
// session, JSON lines in and out, as the front-end's calls arrive.
#include <gtest/gtest.h>

#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// An ordered object, so the keys travel in the order written here. The clause fields are left out,
// and the answers are expected to fill them in as null. Many of the numbers are plain integers,
// which the commands have to accept for fractional fields too.
OrderedJson element(const std::string& id, double start, double duration, const std::string& content) {
  return {{"id", id},
          {"name", "Caption"},
          {"type", "text"},
          {"duration", duration},
          {"startTime", start},
          {"trimStart", 0},
          {"trimEnd", 0},
          {"content", content},
          {"fontSize", 40},
          {"fontFamily", "Inter"},
          {"color", "#fff"},
          {"backgroundColor", "#000"},
          {"textAlign", "center"},
          {"fontWeight", "400"},
          {"fontStyle", "normal"},
          {"textDecoration", "none"},
          {"transform", {{"scale", 1}, {"position", {{"x", 0}, {"y", 0}}}, {"rotate", 0}}},
          {"opacity", 1}};
}

std::string call(const std::string& cmd, const OrderedJson& args) {
  // dump() without an indent gives a single line and escapes line breaks inside strings, so a text
  // such as "hello\r\nthere" cannot break the one-request-per-line input.
  return OrderedJson{{"cmd", cmd}, {"args", args}}.dump();
}

// Runs the tool once with all requests on its standard input and returns the answers in output
// order. The XDG directories point into the temporary home, which keeps the run away from the
// user's own data and cache. The quotes let the paths contain spaces.
std::vector<OrderedJson> session(const TempDir& home, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  write_file(home / "in.jsonl", input);
  const std::string out = sh_output("XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CACHE_HOME='" +
                                    (home / "cache").string() + "' '" + invoke_tool_path().string() + "' < '" +
                                    (home / "in.jsonl").string() + "'");
  std::vector<OrderedJson> result;
  std::size_t pos = 0;
  // Each output line must be a complete JSON document, since parse throws on anything else. A last
  // line without a line break is still read: nl is then npos, substr takes the rest and pos moves
  // to the end.
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    result.push_back(OrderedJson::parse(out.substr(pos, nl - pos)));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return result;
}

std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

}  // namespace

TEST(EditingThroughInvoke, EveryCommandAnswersItsWireRecord) {
  TempDir home;
  // "b" is listed first but starts later, 3.0 to 5.2 against 0.5 to 2.5 for "a", so the answers
  // also show the sorting.
  const OrderedJson cues = {element("b", 3.0, 2.2, "hello world"), element("a", 0.5, 2.0, "first")};
  const OrderedJson words = {{{"token", "hello"}, {"type", "word"}, {"start", 3.0}, {"end", 3.9}},
                             {{"token", "world"}, {"type", "word"}, {"start", 4.1}, {"end", 5.2}}};
  // One element more than the 5000 that are accepted.
  std::vector<OrderedJson> many;
  for (int i = 0; i < 5001; ++i) many.push_back(element("e" + std::to_string(i), i, 0.5, "x"));

  // Each request brings its own cue list, so the edits do not build on one another. Answers are
  // matched to requests by position; a request added here shifts the indexes used below.
  const auto out = session(
      home, {
                call("get_subtitle_cue_capabilities",
                     {{"elements", cues}, {"targetCueId", "a"}, {"frameDuration", 0.04}, {"timelineEnd", 10}}),
                call("split_subtitle_cue_at_caret",
                     {{"elements", cues}, {"targetCueId", "b"}, {"caretIndex", 5}, {"frameDuration", 0.04}}),
                call("split_subtitle_cue_at_caret", {{"elements", cues},
                                                     {"targetCueId", "b"},
                                                     {"caretIndex", 5},
                                                     {"frameDuration", 0.1},
                                                     {"timedTokens", words}}),
                call("merge_subtitle_cue_down", {{"elements", cues}, {"targetCueId", "a"}}),
                call("move_partial_cue_to_neighbor", {{"elements", cues},
                                                      {"targetCueId", "b"},
                                                      {"selectionStart", 0},
                                                      {"selectionEnd", 6},
                                                      {"direction", "previous"}}),
                call("add_subtitle_cue_below",
                     {{"elements", cues}, {"targetCueId", "b"}, {"frameDuration", 0.04}, {"timelineEnd", 5.2}}),
                call("delete_subtitle_cue", {{"elements", cues}, {"targetCueId", "a"}}),
                call("segment_translation_text", {{"translatedText", "  Bonjour , le monde  "}, {"config", nullptr}}),
                call("align_text_to_count", {{"text", "one two three"}, {"targetCount", 3}}),
                call("align_text_to_count", {{"text", "one two three"}, {"targetCount", 4}, {"config", {{"maxLines", 2}}}}),
                call("join_cue_texts", {{"texts", {"hello\r\nthere", "你好", "世界", "", "end"}}}),
                call("delete_subtitle_cue", {{"elements", many}, {"targetCueId", "e0"}}),
                call("align_text_to_count", {{"text", "one"}, {"targetCount", -1}}),
            });
  // The bad requests at the end get a line of their own as well. The test stops here on a wrong
  // count, because the indexes below would run past the end.
  ASSERT_EQ(out.size(), 13u);

  // The text is compared, not the value, to fix the key order too. "a" ends at 2.5 and "b" starts
  // at 3.0, so a frame fits between them.
  EXPECT_EQ(out[0]["ok"].dump(), R"({"canMergeDown":true,"canAddLine":true})");

  // Split by character share: 1.0 s and 1.2 s; the second part is new and selected.
  const OrderedJson& split = out[1]["ok"];
  // This "ok" is the one inside the edit record; the outer one, already removed, just says that
  // the command ran.
  EXPECT_EQ(keys(split), (std::vector<std::string>{"ok", "elements", "nextSelectedElementId", "reason"}));
  ASSERT_EQ(split["elements"].size(), 3u);
  EXPECT_EQ(split["elements"][0]["id"], "a");  // sorted by start time
  EXPECT_EQ(split["elements"][1]["id"], "b");
  EXPECT_NEAR(split["elements"][1]["duration"].get<double>(), 1.0, 1e-9);
  EXPECT_NEAR(split["elements"][2]["startTime"].get<double>(), 4.0, 1e-9);
  EXPECT_NEAR(split["elements"][2]["duration"].get<double>(), 1.2, 1e-9);
  EXPECT_EQ(split["elements"][2]["content"], " world");
  EXPECT_EQ(split["nextSelectedElementId"], split["elements"][2]["id"]);
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(split["elements"][2]["id"].get<std::string>().size(), 36u);
  const std::vector<std::string> element_keys = {
      "id",       "name",       "type",       "duration",       "startTime",       "trimStart",  "trimEnd",
      "content",  "fontSize",   "fontFamily", "color",          "backgroundColor", "textAlign",  "fontWeight",
      "fontStyle", "textDecoration", "transform", "opacity",   "sentenceIndex",   "clauseGroupIndex", "clauseGroupId"};
  for (const auto& e : split["elements"]) {
    EXPECT_EQ(keys(e), element_keys);
    EXPECT_TRUE(e["clauseGroupId"].is_null());
  }

  // Split by the timed words: the cut lands at the end of "hello" (0.9 s).
  EXPECT_NEAR(out[2]["ok"]["elements"][1]["duration"].get<double>(), 0.9, 1e-9);
  // The second part is 2.2 - 0.9 = 1.3 s long. It begins at 3.9, so the pause before "world" at
  // 4.1 belongs to it.
  EXPECT_NEAR(out[2]["ok"]["elements"][2]["duration"].get<double>(), 1.3, 1e-9);

  const OrderedJson& merged = out[3]["ok"];
  ASSERT_EQ(merged["elements"].size(), 1u);
  EXPECT_EQ(merged["elements"][0]["content"], "first hello world");
  // From the start of "a" at 0.5 to the end of "b" at 5.2, with the gap between them included.
  EXPECT_NEAR(merged["elements"][0]["duration"].get<double>(), 4.7, 1e-9);

  // Characters 0 to 6 are "hello " with its space, which stays at the end of the previous cue.
  EXPECT_EQ(out[4]["ok"]["elements"][0]["content"], "first hello ");
  EXPECT_EQ(out[4]["ok"]["elements"][1]["content"], "world");

  // "b" ends at 3.0 + 2.2 = 5.2, which is also the timeline end, so no room is left. The refusal
  // arrives under the outer "ok", with false inside.
  EXPECT_EQ(out[5]["ok"]["ok"], false);
  EXPECT_EQ(out[5]["ok"]["reason"], "invalid_timeline_end");
  EXPECT_EQ(out[5]["ok"]["nextSelectedElementId"], "b");

  EXPECT_EQ(out[6]["ok"]["nextSelectedElementId"], "b");
  // Outer white space is trimmed, but the space before the comma stays. A null config is accepted.
  EXPECT_EQ(out[7]["ok"], OrderedJson({"Bonjour , le monde"}));
  EXPECT_EQ(out[8]["ok"], OrderedJson({"one", "two", "three"}));
  // The result can have fewer parts than asked for: three words for four places, with maxLines set
  // to 2, come back as one piece.
  EXPECT_EQ(out[9]["ok"], OrderedJson({"one two three"}));
  // The line break inside the first text becomes one space, the empty text adds nothing, and no
  // space is put next to the Chinese texts.
  EXPECT_EQ(out[10]["ok"], "hello there你好世界end");
  // Too many elements is a failure of the command, so it arrives under "err" and not as a refusal
  // record.
  EXPECT_EQ(out[11]["err"], "Subtitle cue payload exceeds limit");
  // The message has to name both the argument and the command, since a session mixes calls to many
  // commands.
  const std::string rejected = out[12]["err"].get<std::string>();
  EXPECT_NE(rejected.find("targetCount"), std::string::npos) << rejected;
  EXPECT_NE(rejected.find("align_text_to_count"), std::string::npos) << rejected;
}
