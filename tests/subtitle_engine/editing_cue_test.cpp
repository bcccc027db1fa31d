// Cue editing through the command channel: capabilities, merge down, delete, add
// below, split at the caret and moving part of a cue, with the wire records as the
// front-end sends and receives them.
#include <gtest/gtest.h>

#include <regex>

#include "subtitle_engine/cue_editing.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace ce = tessaline::subtitle_engine::cue_editing;

namespace {

// A text element with every key the timeline sends; the clause fields only when given.
Json element(const std::string& id, double start, double duration, const std::string& content,
             std::optional<std::string> group = std::nullopt) {
  // Trim, scale, rotation and opacity are set away from the usual 0 and 1, so a command that
  // rebuilt an element from defaults instead of copying it would show up in the comparisons below.
  Json e = {{"id", id},
            {"name", "Caption " + id},
            {"type", "text"},
            {"duration", duration},
            {"startTime", start},
            {"trimStart", 0.25},
            {"trimEnd", 0.5},
            {"content", content},
            {"fontSize", 48},
            {"fontFamily", "Inter"},
            {"color", "#ffffff"},
            {"backgroundColor", "transparent"},
            {"textAlign", "center"},
            {"fontWeight", "bold"},
            {"fontStyle", "normal"},
            {"textDecoration", "none"},
            {"transform", {{"scale", 1.5}, {"position", {{"x", 0.1}, {"y", -0.2}}}, {"rotate", 3}}},
            {"opacity", 0.9}};
  // Without a group the three clause keys are absent from the input, not null. The commands still
  // write them back as null, which ElementsAreWrittenBackWithAllKeysInOrder checks. The indexes
  // are the same for every grouped element, so tests tell groups apart by the id.
  if (group) {
    e["sentenceIndex"] = 2;
    e["clauseGroupIndex"] = 4;
    e["clauseGroupId"] = *group;
  }
  return e;
}

// Keeps the order of the returned list, so a comparison checks the sorting as well as which cues
// are left.
std::vector<std::string> ids(const Json& result) {
  std::vector<std::string> out;
  for (const auto& e : result["elements"]) out.push_back(e["id"].get<std::string>());
  return out;
}

bool is_uuid_v4(const std::string& s) {
  // The third block must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // Upper-case hex digits do not match. The regex is static, so it is built once for all calls.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Fields every derived element carries over from its source, untouched.
void expect_carried(const Json& derived, const Json& source) {
  // Left out on purpose are id, content, startTime and duration, the fields that an edit may
  // change. Reading with a null default makes a key missing from the source equal to the null
  // written in the result, so ungrouped elements can be compared too.
  for (const char* key : {"name", "type", "trimStart", "trimEnd", "fontSize", "fontFamily", "color",
                          "backgroundColor", "textAlign", "fontWeight", "fontStyle", "textDecoration", "transform",
                          "opacity", "sentenceIndex", "clauseGroupIndex", "clauseGroupId"}) {
    EXPECT_EQ(derived.value(key, Json()), source.value(key, Json())) << key;
  }
}

// A refusal is a normal answer with ok set to false, not a channel error. The selection stays on
// the target when it exists and is null when it does not, hence the Json parameter rather than a
// string.
void expect_refusal(const Json& r, const std::string& reason, const Json& selected) {
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["reason"], reason);
  EXPECT_EQ(r["nextSelectedElementId"], selected);
}

// GoogleTest builds a new fixture for each test, so no test sees a core that another one has used.
// Refused edits also pass through edit(), while errors of the channel itself are read with
// tc.error.
class CueEditing : public ::testing::Test {
 protected:
  TestCore tc;
  Json edit(const std::string& command, Json args) { return tc.ok(command, std::move(args)); }
};

}  // namespace

// ---------------------------------------------------------------------------------
// Shared model

TEST(CueText, JoinMergedContentCollapsesTheSeam) {
  // White space is dropped on both sides of the seam, then one space goes in, unless either side
  // of it is Chinese or Japanese text. An empty part returns the other one untouched, so "two  "
  // keeps its spaces. A blank first part adds no space: "   " and "x" give "x". White space away
  // from the seam stays as it is.
  struct Case {
    std::string first, second, joined;
  } cases[] = {
      {"hello ", " world", "hello world"},
      {"hello", "world", "hello world"},
      {"hello\t\n", "\u3000world", "hello world"},  // any Unicode white space
      {"你好", "世界", "你好世界"},
      {"hello", "世界", "hello世界"},
      {"こんにちは", "world", "こんにちはworld"},
      {"two  ", "", "two  "},
      {"", "  lead", "  lead"},
      {"   ", "x", "x"},
      {"  in side ", " text  end  ", "  in side text  end  "},
  };
  for (const auto& c : cases) EXPECT_EQ(ce::join_merged_content(c.first, c.second), c.joined) << c.first << "|" << c.second;
}

TEST(CueText, CaretPositionsCountScalarValues) {
  // The result is a UTF-8 byte offset. In "今日はいい" each character takes 3 bytes, so position 2 is
  // byte 6; the emoji takes 4, so position 1 is byte 4. The position just after the last character
  // is valid and gives the text length; one further gives no value.
  struct Case {
    std::string text;
    std::size_t position;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"hello", 0, 0},        {"hello", 5, 5},       {"hello", 6, std::nullopt},
      {"今日はいい", 2, 6},   {"😀ab", 1, 4},         {"e\u0301x", 1, 1},  // between base and combining mark
      {"e\u0301x", 2, 3},     {"", 0, 0},            {"", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ce::scalar_byte_offset(c.text, c.position), c.offset) << c.text;
  // Four scalar values in 9 bytes: 4 for the emoji, 1 each for a and b, 3 for 今.
  EXPECT_EQ(ce::scalar_count("😀ab今"), 4u);
}

TEST(CueText, NewIdsAreVersion4Uuids) {
  std::string a = ce::new_element_id(), b = ce::new_element_id();
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  EXPECT_NE(a, b);
}

// The commands work on the list ordered by start time, whatever order it arrives in, and return
// that order even when they refuse.
TEST_F(CueEditing, ListComesBackSortedOnSuccessAndRefusalKeepingTiesInInputOrder) {
  // b2 and b1 both start at 3 and b2 comes first in the input. A sort by id, or one that is not
  // stable, could swap them.
  Json elements = {element("c", 5, 1, "c"), element("a", 1, 1, "a"), element("b2", 3, 1, "b2"),
                   element("b1", 3, 1, "b1")};
  Json r = edit("delete_subtitle_cue", {{"elements", elements}, {"targetCueId", "a"}});
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b2", "b1", "c"}));
  // The cue that follows "a" in time is b2, though "c" is the first one in the input.
  EXPECT_EQ(r["nextSelectedElementId"], "b2");

  // "c" is first in the input but last by time, so it has nothing below it to merge with.
  r = edit("merge_subtitle_cue_down", {{"elements", elements}, {"targetCueId", "c"}});
  expect_refusal(r, "next_cue_not_found", "c");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"a", "b2", "b1", "c"}));
}

TEST_F(CueEditing, DuplicateIdsEditTheEarliestInStartOrder) {
  // The late "x" is first in the input and the early one starts at 1. Looking the id up before
  // sorting would pick the late cue, which has no cue after it, and the merge would be refused.
  Json elements = {element("x", 4, 1, "late"), element("x", 1, 1, "early"), element("y", 2, 1, "next")};
  Json r = edit("merge_subtitle_cue_down", {{"elements", elements}, {"targetCueId", "x"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["elements"][0]["content"], "early next");
  EXPECT_EQ(r["elements"][1]["content"], "late");
}

TEST_F(CueEditing, UnknownTargetIsRefusedWithoutSelection) {
  Json elements = {element("a", 1, 1, "hello world")};
  // Apart from the target id, these arguments could pass for a one-cue list or fail for a later
  // reason, such as a missing neighbour. The expected cue_not_found shows that the target is
  // looked up before those checks.
  std::vector<std::pair<std::string, Json>> calls = {
      {"merge_subtitle_cue_down", Json::object()},
      {"delete_subtitle_cue", Json::object()},
      {"add_subtitle_cue_below", {{"frameDuration", 0.04}, {"timelineEnd", 10}}},
      {"split_subtitle_cue_at_caret", {{"caretIndex", 3}, {"frameDuration", 0.04}}},
      {"move_partial_cue_to_neighbor", {{"selectionStart", 0}, {"selectionEnd", 2}, {"direction", "next"}}},
  };
  for (auto& [command, extra] : calls) {
    Json args = extra;
    args["elements"] = elements;
    args["targetCueId"] = "missing";
    Json r = edit(command, args);
    expect_refusal(r, "cue_not_found", nullptr);
    EXPECT_EQ(ids(r), std::vector<std::string>{"a"}) << command;
  }
  // The capabilities record has no ok or reason field, so an unknown target shows as both flags
  // being false.
  Json caps = edit("get_subtitle_cue_capabilities",
                   {{"elements", elements}, {"targetCueId", "missing"}, {"frameDuration", 0.04}, {"timelineEnd", 10}});
  EXPECT_EQ(caps, Json({{"canMergeDown", false}, {"canAddLine", false}}));
}

TEST_F(CueEditing, ElementLimitIsCheckedBeforeAnyWork) {
  // Builds n cues one second apart, already in order and without overlaps, so that the count is
  // what decides the outcome.
  auto many = [](std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(element("e" + std::to_string(i), double(i), 0.5, "w w"));
    return list;
  };
  // Exactly 5000 elements are still accepted. Deleting the last one also shows that the whole list
  // was read.
  Json ok_list = many(5000);
  Json r = edit("delete_subtitle_cue", {{"elements", ok_list}, {"targetCueId", "e4999"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["elements"].size(), 4999u);

  Json big = many(5001);
  // These calls are also wrong in other ways: the target "nobody" does not exist and "sideways" is
  // no direction. If the limit were checked later, they would come back as refusal records or, for
  // the capabilities, as two false flags, not as an error.
  std::vector<std::pair<std::string, Json>> calls = {
      {"get_subtitle_cue_capabilities", {{"frameDuration", 0.04}, {"timelineEnd", 10}}},
      {"merge_subtitle_cue_down", Json::object()},
      {"delete_subtitle_cue", Json::object()},
      {"add_subtitle_cue_below", {{"frameDuration", 0.04}, {"timelineEnd", 10}}},
      {"split_subtitle_cue_at_caret", {{"caretIndex", 1}, {"frameDuration", 0.04}}},
      {"move_partial_cue_to_neighbor", {{"selectionStart", 0}, {"selectionEnd", 1}, {"direction", "sideways"}}},
  };
  for (auto& [command, extra] : calls) {
    Json args = extra;
    args["elements"] = big;
    args["targetCueId"] = "nobody";
    EXPECT_EQ(tc.error(command, args), "Subtitle cue payload exceeds limit") << command;
  }
}

TEST_F(CueEditing, ElementsAreWrittenBackWithAllKeysInOrder) {
  Json plain = element("a", 1, 1, "hello world");
  // The reply is taken as raw text and parsed into an ordered object, because the order of the
  // keys is under test and a JSON object that sorts its keys would hide it.
  Reply reply = tc.call("split_subtitle_cue_at_caret",
                        {{"elements", {plain}}, {"targetCueId", "a"}, {"caretIndex", 5}, {"frameDuration", 0}});
  ASSERT_EQ(reply.kind, Reply::Kind::Json) << reply.text;
  OrderedJson r = OrderedJson::parse(reply.text);
  std::vector<std::string> top;
  for (auto& [k, v] : r.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"ok", "elements", "nextSelectedElementId", "reason"}));
  // On success the reason key is still present, with null as its value.
  EXPECT_TRUE(r["reason"].is_null());
  const std::vector<std::string> expected = {
      "id",        "name",       "type",       "duration",       "startTime",       "trimStart",     "trimEnd",
      "content",   "fontSize",   "fontFamily", "color",          "backgroundColor", "textAlign",     "fontWeight",
      "fontStyle", "textDecoration", "transform", "opacity",     "sentenceIndex",   "clauseGroupIndex",
      "clauseGroupId"};
  // The loop covers both halves, the shortened source cue and the newly made one. The input had no
  // clause keys, so the three nulls were added when the elements were written.
  for (const auto& e : r["elements"]) {
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(e["sentenceIndex"].is_null());
    EXPECT_TRUE(e["clauseGroupIndex"].is_null());
    EXPECT_TRUE(e["clauseGroupId"].is_null());
    std::vector<std::string> transform;
    for (auto& [k, v] : e["transform"].items()) transform.push_back(k);
    EXPECT_EQ(transform, (std::vector<std::string>{"scale", "position", "rotate"}));
  }
}

// Arguments of the wrong shape fail before an edit result exists, and the message has to name the
// argument at fault so that the caller can find it.
TEST_F(CueEditing, MalformedArgumentsAreRejectedByTheChannel) {
  Json elements = {element("a", 1, 1, "hello")};
  // A caret of 1.5 is rejected rather than rounded to a whole position.
  std::string e = tc.error("split_subtitle_cue_at_caret",
                           {{"elements", elements}, {"targetCueId", "a"}, {"caretIndex", 1.5}, {"frameDuration", 0}});
  EXPECT_NE(e.find("caretIndex"), std::string::npos) << e;
  Json bad = element("a", 1, 1, "hello");
  // An element without its start time makes the whole elements argument invalid; it is not skipped
  // or given a default.
  bad.erase("startTime");
  e = tc.error("delete_subtitle_cue", {{"elements", {bad}}, {"targetCueId", "a"}});
  EXPECT_NE(e.find("elements"), std::string::npos) << e;
  // timelineEnd is required even though a frameDuration of 0 is a legal value.
  e = tc.error("get_subtitle_cue_capabilities", {{"elements", elements}, {"targetCueId", "a"}, {"frameDuration", 0}});
  EXPECT_NE(e.find("timelineEnd"), std::string::npos) << e;
}

// ---------------------------------------------------------------------------------
// Capabilities and add below share one gap rule

TEST_F(CueEditing, GapRuleOfCapabilitiesAndAddBelow) {
  // The gap runs from the end of the cue to the start of the next. In the first case it is
  // 0.0399995 s, 0.0000005 short of a frame, and passes; 0.0399 is 0.0001 short and fails. With a
  // frame of 0 the gap must still be more than a rounding error, so 0.0000005 s is refused. The
  // last case has a free second before the next cue, but the timeline end is checked first.
  struct Case {
    const char* what;
    double cue_end, next_start, timeline_end, frame;
    bool fits;
    const char* reason;
  } cases[] = {
      {"frame fits within tolerance", 2.0, 2.0399995, 10, 0.04, true, nullptr},
      {"gap just short of a frame", 2.0, 2.0399, 10, 0.04, false, "no_gap"},
      {"no frame rate, tiny gap", 2.0, 2.0000005, 10, 0, false, "no_gap"},
      {"no frame rate, real gap", 2.0, 2.5, 10, 0, true, nullptr},
      {"timeline ends at the cue even with a next cue", 2.0, 3.0, 2.0, 0.04, false, "invalid_timeline_end"},
  };
  for (const auto& c : cases) {
    // The first cue starts at 1.0, so this duration makes it end at cue_end.
    Json elements = {element("a", 1.0, c.cue_end - 1.0, "a"), element("b", c.next_start, 1, "b")};
    // Both commands get the same arguments, so a cue reported as having room for a line is one
    // that add below accepts, and the reverse.
    Json args = {{"elements", elements}, {"targetCueId", "a"}, {"frameDuration", c.frame}, {"timelineEnd", c.timeline_end}};
    Json caps = edit("get_subtitle_cue_capabilities", args);
    EXPECT_EQ(caps["canAddLine"], c.fits) << c.what;
    // Merging needs a next cue but no gap, so this flag stays true in every case.
    EXPECT_EQ(caps["canMergeDown"], true) << c.what;
    Json r = edit("add_subtitle_cue_below", args);
    EXPECT_EQ(r["ok"], c.fits) << c.what;
    if (!c.fits) expect_refusal(r, c.reason, "a");
  }
}

TEST_F(CueEditing, CapabilitiesOfTheLastCue) {
  // "b" ends at 8 and has no next cue, so the timeline end limits the gap: 2 s of room with 10,
  // but just 0.0000005 s with the second value, which counts as none.
  Json elements = {element("a", 1, 1, "a"), element("b", 6, 2, "b")};
  Json args = {{"elements", elements}, {"targetCueId", "b"}, {"frameDuration", 0.04}, {"timelineEnd", 10}};
  EXPECT_EQ(edit("get_subtitle_cue_capabilities", args), Json({{"canMergeDown", false}, {"canAddLine", true}}));
  args["timelineEnd"] = 8.0000005;
  EXPECT_EQ(edit("get_subtitle_cue_capabilities", args), Json({{"canMergeDown", false}, {"canAddLine", false}}));
}

TEST_F(CueEditing, AddBelowFillsTheGapWithAnEmptyCopy) {
  // "a" ends at 1.0 + 1.5 = 2.5 and "b" starts at 4.0, so the new cue takes the whole 1.5 s, not a
  // single frame. The target has a group so that the copied clause fields can be checked as well.
  Json target = element("a", 1.0, 1.5, "first", "g1");
  Json elements = {target, element("b", 4.0, 1, "second")};
  Json r = edit("add_subtitle_cue_below",
                {{"elements", elements}, {"targetCueId", "a"}, {"frameDuration", 0.04}, {"timelineEnd", 10}});
  ASSERT_EQ(r["ok"], true);
  ASSERT_EQ(r["elements"].size(), 3u);
  const Json& added = r["elements"][1];
  EXPECT_TRUE(is_uuid_v4(added["id"])) << added["id"];
  // The selection moves to the new empty cue instead of staying on the target.
  EXPECT_EQ(r["nextSelectedElementId"], added["id"]);
  EXPECT_EQ(added["content"], "");
  EXPECT_DOUBLE_EQ(added["startTime"].get<double>(), 2.5);
  EXPECT_DOUBLE_EQ(added["duration"].get<double>(), 1.5);
  expect_carried(added, target);
  EXPECT_EQ(r["elements"][2]["id"], "b");
  EXPECT_TRUE(r["reason"].is_null());

  // The last cue fills up to the timeline end.
  r = edit("add_subtitle_cue_below",
           {{"elements", elements}, {"targetCueId", "b"}, {"frameDuration", 0.04}, {"timelineEnd", 7.5}});
  ASSERT_EQ(r["ok"], true);
  // "b" ends at 4.0 + 1 = 5.0, which leaves 2.5 s up to 7.5.
  EXPECT_DOUBLE_EQ(r["elements"][2]["startTime"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(r["elements"][2]["duration"].get<double>(), 2.5);
}

// ---------------------------------------------------------------------------------
// Merge down and delete

TEST_F(CueEditing, MergeDownTimes) {
  // The merged cue runs from the first start to the later of the two ends. Case one: max(2, 4) - 1
  // = 3. Case two: max(5, 3) - 1 = 4, where taking the end of the second cue would cut the first
  // one short. Two cues without length merge to a length of 0 and are not refused.
  struct Case {
    double s1, d1, s2, d2, merged;
  } cases[] = {
      {1.0, 1.0, 3.0, 1.0, 3.0},  // the gap becomes part of the cue
      {1.0, 4.0, 2.0, 1.0, 4.0},  // the current cue ends later: its own end is kept
      {1.0, 0.0, 1.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    Json r = edit("merge_subtitle_cue_down",
                  {{"elements", {element("a", c.s1, c.d1, "one"), element("b", c.s2, c.d2, "two")}},
                   {"targetCueId", "a"}});
    ASSERT_EQ(r["ok"], true);
    ASSERT_EQ(r["elements"].size(), 1u);
    EXPECT_DOUBLE_EQ(r["elements"][0]["startTime"].get<double>(), c.s1);
    EXPECT_NEAR(r["elements"][0]["duration"].get<double>(), c.merged, 1e-12);
    EXPECT_EQ(r["elements"][0]["content"], "one two");
    // The merged cue keeps the id of the upper cue, so the selection remains valid.
    EXPECT_EQ(r["nextSelectedElementId"], "a");
  }
}

TEST_F(CueEditing, MergeDownMovesTheNextGroupIntoTheCurrentOne) {
  // "c" takes no part in the merge but shares g2 with the merged "b". It has to follow into g1, or
  // g2 would be left behind as a fragment of the group that was joined.
  Json elements = {element("a", 1, 1, "a", "g1"), element("b", 2, 1, "b", "g2"), element("c", 3, 1, "c", "g2"),
                   element("d", 4, 1, "d"), element("e", 5, 1, "e", "g3")};
  Json r = edit("merge_subtitle_cue_down", {{"elements", elements}, {"targetCueId", "a"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_EQ(r["elements"][0]["clauseGroupId"], "g1");
  EXPECT_EQ(r["elements"][1]["clauseGroupId"], "g1");
  EXPECT_TRUE(r["elements"][2]["clauseGroupId"].is_null());
  EXPECT_EQ(r["elements"][3]["clauseGroupId"], "g3");
  EXPECT_EQ(r["elements"][1]["clauseGroupIndex"], 4);  // indexes are never rewritten

  // Without a group on one side nothing moves.
  r = edit("merge_subtitle_cue_down", {{"elements", elements}, {"targetCueId", "d"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_TRUE(r["elements"][3]["clauseGroupId"].is_null());
  EXPECT_EQ(r["elements"][1]["clauseGroupId"], "g2");
}

TEST_F(CueEditing, DeleteSelectsTheFollowingOrPrecedingCue) {
  Json three = {element("a", 1, 1, "a"), element("b", 2, 1, "b"), element("c", 3, 1, "c")};
  // The selection goes to the following cue, else to the preceding one, else to null. Deleting the
  // only cue succeeds and returns an empty list.
  struct Case {
    Json elements;
    const char* target;
    std::vector<std::string> left;
    Json selected;
  } cases[] = {
      {three, "b", {"a", "c"}, "c"},
      {three, "c", {"a", "b"}, "b"},
      {{element("only", 1, 1, "x")}, "only", {}, nullptr},
  };
  for (const auto& c : cases) {
    Json r = edit("delete_subtitle_cue", {{"elements", c.elements}, {"targetCueId", c.target}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(ids(r), c.left) << c.target;
    EXPECT_EQ(r["nextSelectedElementId"], c.selected) << c.target;
  }
}

// ---------------------------------------------------------------------------------
// Split at the caret

TEST_F(CueEditing, SplitRefusals) {
  // A negative caret is invalid even in an empty text, while one at or beyond the end, such as 40
  // in an 11-character text, counts as a boundary. A cue of exactly two frames, 0.08 s at 0.04, is
  // still too short to split, and with a frame of 0 a tiny length such as 0.0000015 s is refused
  // too.
  struct Case {
    std::string content;
    double duration;
    int caret;
    double frame;
    const char* reason;
  } cases[] = {
      {"hello world", 2.0, -1, 0.04, "invalid_caret"},
      {"hello world", 2.0, 0, 0.04, "boundary_caret"},
      {"hello world", 2.0, 11, 0.04, "boundary_caret"},
      {"hello world", 2.0, 40, 0.04, "boundary_caret"},
      {"", 2.0, 0, 0.04, "boundary_caret"},
      {"", 2.0, -3, 0.04, "invalid_caret"},
      {"hello world", 0.08, 5, 0.04, "insufficient_duration"},
      {"hello world", 0.0000015, 5, 0, "insufficient_duration"},
  };
  for (const auto& c : cases) {
    Json r = edit("split_subtitle_cue_at_caret", {{"elements", {element("a", 3, c.duration, c.content)}},
                                                  {"targetCueId", "a"},
                                                  {"caretIndex", c.caret},
                                                  {"frameDuration", c.frame}});
    expect_refusal(r, c.reason, "a");
    // A refused split hands the text back whole.
    EXPECT_EQ(r["elements"][0]["content"], c.content);
  }
}

TEST_F(CueEditing, SplitByCharacterShare) {
  // The first part gets the duration times its share of the characters. "hello" is 5 of 11, so 2.2
  // x 5 / 11 = 1.0 s. One of 11 characters in 0.1 s would be about 0.009 s, less than a frame, and
  // is raised to 0.04. "😀 ab" counts as 4 characters, so a caret at 2 halves the cue; counting
  // UTF-16 units would give 2 of 5.
  struct Case {
    const char* what;
    std::string content;
    double start, duration;
    int caret;
    double frame;
    std::string head, tail;
    double first;
  } cases[] = {
      {"two words, caret after the first", "hello world", 3.0, 2.2, 5, 0.04, "hello", " world", 1.0},
      {"share below one frame is raised to one frame", "abcdefghijk", 3.0, 0.1, 1, 0.04, "a", "bcdefghijk", 0.04},
      {"no frame rate keeps the exact share", "abcd", 0.0, 1.0, 1, 0, "a", "bcd", 0.25},
      {"Japanese caret counts characters", "今日はいい", 0.0, 1.0, 2, 0, "今日", "はいい", 0.4},
      {"emoji before the caret is one position", "😀 ab", 0.0, 1.0, 2, 0, "😀 ", "ab", 0.5},
      {"combining mark can be split off", "e\u0301xy", 0.0, 1.0, 1, 0, "e", "\u0301xy", 0.25},
  };
  for (const auto& c : cases) {
    // The later cue is put first in the input, so the expected places also depend on the sorting.
    // The group lets expect_carried compare real clause values on both halves.
    Json target = element("a", c.start, c.duration, c.content, "g");
    Json r = edit("split_subtitle_cue_at_caret", {{"elements", {element("z", 100, 1, "later"), target}},
                                                  {"targetCueId", "a"},
                                                  {"caretIndex", c.caret},
                                                  {"frameDuration", c.frame}});
    ASSERT_EQ(r["ok"], true) << c.what;
    ASSERT_EQ(r["elements"].size(), 3u);
    const Json& head = r["elements"][0];
    const Json& tail = r["elements"][1];
    EXPECT_EQ(r["elements"][2]["id"], "z");
    // The first half keeps the old id, so references to the cue stay valid; the second gets a new
    // one and the selection. The text is cut without trimming, so the space of " world" stays with
    // the second half.
    EXPECT_EQ(head["id"], "a");
    EXPECT_EQ(head["content"], c.head) << c.what;
    EXPECT_EQ(tail["content"], c.tail) << c.what;
    EXPECT_NEAR(head["duration"].get<double>(), c.first, 1e-9) << c.what;
    EXPECT_DOUBLE_EQ(head["startTime"].get<double>(), c.start);
    // The second part starts where the first ends and the two lengths add up to the old one, so a
    // split leaves no gap and no overlap.
    EXPECT_NEAR(tail["startTime"].get<double>(), c.start + c.first, 1e-9) << c.what;
    EXPECT_NEAR(tail["duration"].get<double>(), c.duration - c.first, 1e-9) << c.what;
    EXPECT_TRUE(is_uuid_v4(tail["id"]));
    EXPECT_EQ(r["nextSelectedElementId"], tail["id"]);
    expect_carried(head, target);
    expect_carried(tail, target);
  }
}

TEST_F(CueEditing, SplitFollowsTheTimedWords) {
  auto token = [](const char* text, double start, double end) {
    return Json{{"token", text}, {"type", "word"}, {"start", start}, {"end", end}};
  };
  // The words lie inside the cue, which runs from 10.0 to 12.0, with pauses of 0.1 s between them.
  // A cut at a word end therefore differs from one at the next word's start.
  const Json words = {token("one", 10.0, 10.4), token("two", 10.5, 10.9), token("three", 11.0, 11.5),
                      token("four", 11.6, 12.0)};
  // The same kind of tokens, but 38 s after the cue has ended, so none of them can place the cut.
  const Json far = {token("one", 50.0, 50.4), token("two", 50.5, 50.9)};
  struct Case {
    const char* what;
    Json tokens;  // null: argument left out
    int caret;
    double first;
  } cases[] = {
      {"cut after the second word and its space", words, 8, 0.9},
      {"cut inside the third word", words, 10, 1.2},  // 8 of 15 letters: 11.0 + 0.5 x 2/5
      {"tokens outside the cue use the share", far, 10, 1.1},  // 10 of 18 characters of 2 s
      {"empty token list uses the share", Json::array(), 10, 1.1},
      {"no token list uses the share", nullptr, 10, 1.1},
      {"caret after leading white space only", words, 1, 0.1},
  };
  for (const auto& c : cases) {
    // The caret-1 case needs a text that starts with a space; the other cases use the plain text,
    // so their character counts hold.
    Json args = {{"elements", {element("a", 10.0, 2.0, c.caret == 1 ? " one two three four" : "one two three four")}},
                 {"targetCueId", "a"},
                 {"caretIndex", c.caret},
                 {"frameDuration", 0.1}};
    // A null in the table leaves the argument out altogether, which is a different input from the
    // empty list in the case above it.
    if (!c.tokens.is_null()) args["timedTokens"] = c.tokens;
    Json r = edit("split_subtitle_cue_at_caret", args);
    ASSERT_EQ(r["ok"], true) << c.what;
    EXPECT_NEAR(r["elements"][0]["duration"].get<double>(), c.first, 1e-9) << c.what;
    EXPECT_NEAR(r["elements"][1]["startTime"].get<double>(), 10.0 + c.first, 1e-9) << c.what;
    EXPECT_NEAR(r["elements"][1]["duration"].get<double>(), 2.0 - c.first, 1e-9) << c.what;
  }
}

// ---------------------------------------------------------------------------------
// Moving part of a cue

TEST_F(CueEditing, MovePartToTheNeighbours) {
  // The ends of a selection are exclusive: 0 to 4 takes "one " with its space from the 18
  // characters of the target.
  Json elements = {element("p", 1, 1, "before"), element("t", 2, 1.5, "one two three four"),
                   element("n", 4, 1, "after")};
  Json r = edit("move_partial_cue_to_neighbor", {{"elements", elements},
                                                 {"targetCueId", "t"},
                                                 {"selectionStart", 0},
                                                 {"selectionEnd", 4},
                                                 {"direction", "previous"}});
  ASSERT_EQ(r["ok"], true);
  // The moved text keeps its own trailing space; only the seam is collapsed.
  EXPECT_EQ(r["elements"][0]["content"], "before one ");
  EXPECT_EQ(r["elements"][1]["content"], "two three four");
  EXPECT_EQ(r["elements"][2]["content"], "after");
  EXPECT_EQ(r["nextSelectedElementId"], "t");
  // Moving text leaves all times alone: the cues do not grow or shrink with what they gain or
  // lose.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r["elements"][i]["startTime"], elements[i]["startTime"]);
    EXPECT_EQ(r["elements"][i]["duration"], elements[i]["duration"]);
  }

  // 13 to 18 is " four", up to the end of the text. It goes in front of "after", keeps its own
  // leading space and gets one space at the seam.
  r = edit("move_partial_cue_to_neighbor", {{"elements", elements},
                                            {"targetCueId", "t"},
                                            {"selectionStart", 13},
                                            {"selectionEnd", 18},
                                            {"direction", "next"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["elements"][1]["content"], "one two three");
  EXPECT_EQ(r["elements"][2]["content"], " four after");

  // Positions are characters: the emoji is one of them.
  Json emoji = {element("t", 1, 1, "😀 héllo"), element("n", 2, 1, "世界")};
  r = edit("move_partial_cue_to_neighbor", {{"elements", emoji},
                                            {"targetCueId", "t"},
                                            {"selectionStart", 2},
                                            {"selectionEnd", 7},
                                            {"direction", "next"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["elements"][0]["content"], "😀 ");
  EXPECT_EQ(r["elements"][1]["content"], "héllo世界");
}

TEST_F(CueEditing, MoveRefusalsInTheirOrder) {
  Json elements = {element("p", 1, 1, "before"), element("t", 2, 1, "one two"), element("n", 4, 1, "after")};
  // When several rules are broken, the earlier check gives the reason. A range that is empty,
  // reversed or past the 7 characters wins over a bad direction, and so does a selection of the
  // whole cue. Directions must match exactly, including case. Text for the next cue has to reach
  // the end of the target and text for the previous one has to start at 0; otherwise the reason is
  // boundary_caret.
  struct Case {
    const char* target;
    int start, end;
    const char* direction;
    const char* reason;
  } cases[] = {
      {"t", -1, 3, "next", "invalid_caret"},
      {"t", 3, 3, "next", "invalid_caret"},
      {"t", 4, 3, "next", "invalid_caret"},
      {"t", 4, 8, "Next", "invalid_caret"},  // beyond the text, whatever the direction
      {"t", 0, 7, "sideways", "whole_cue_selection"},
      {"t", 0, 7, "next", "whole_cue_selection"},
      {"t", 0, 3, "Previous", "invalid_direction"},
      {"t", 0, 3, "", "invalid_direction"},
      {"t", 0, 3, "next", "boundary_caret"},
      {"t", 4, 7, "previous", "boundary_caret"},
      {"p", 0, 3, "previous", "prev_cue_not_found"},
      {"n", 3, 5, "next", "next_cue_not_found"},
  };
  for (const auto& c : cases) {
    Json r = edit("move_partial_cue_to_neighbor", {{"elements", elements},
                                                   {"targetCueId", c.target},
                                                   {"selectionStart", c.start},
                                                   {"selectionEnd", c.end},
                                                   {"direction", c.direction}});
    expect_refusal(r, c.reason, c.target);
    // Index 1 is the cue "t" whatever the target is, as the list is sorted by start time.
    EXPECT_EQ(r["elements"][1]["content"], "one two") << c.reason;
  }
  // A missing direction is an error of the channel, unlike an empty or unknown one, which is
  // refused with invalid_direction.
  std::string e = tc.error("move_partial_cue_to_neighbor",
                           {{"elements", elements}, {"targetCueId", "t"}, {"selectionStart", 0}, {"selectionEnd", 3}});
  EXPECT_NE(e.find("direction"), std::string::npos) << e;
}
