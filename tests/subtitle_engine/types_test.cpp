/*
 * Holds the readers and writers between JSON and the subtitle structs to exact results: default
 * values, clamps, error wording and key order. Input goes from JSON text through a reader, which
 * fills an input struct or throws ArgError; a config then passes through
 * SegmentationConfig::from_input, where defaults and clamps are applied. Outputs are compared as
 * dumped text, since comparing parsed values could hide a changed key order or number form. No
 * transcript is segmented here, and the tests share no changing state.
 */
#include "subtitle_commands/wire.hpp"

#include <gtest/gtest.h>

#include "lib/core.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::subtitle_engine;

namespace {

// Takes the whole path from text to effective config, so a test sees the reader and the clamps
// together. A refused input throws ArgError out of this helper; tests of refusals call the reader
// directly through reader_error.
SegmentationConfig config_of(const char* json_text) {
  return SegmentationConfig::from_input(read_segmentation_config_input(Json::parse(json_text)));
}

// Turns a refusal into its message and acceptance into an empty string, so one table can hold
// both. Only ArgError is caught: any other exception, such as a JSON parse error, escapes and
// fails the test.
std::string reader_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const ArgError& e) {
    return e.what();
  }
  return "";
}

TEST(SegmentationConfigTest, NoInputAndEmptyObjectGiveDefaults) {
  SegmentationConfig none = SegmentationConfig::from_input(std::nullopt);
  SegmentationConfig empty = config_of("{}");
  // Both ways of giving no settings must agree on every field. Doubles are compared exactly, which
  // works because a default is stored and not computed.
  for (const SegmentationConfig& c : {none, empty}) {
    EXPECT_EQ(c.ignore_pause_ms, 150.0);
    EXPECT_EQ(c.soft_pause_ms, 300.0);
    EXPECT_EQ(c.hard_pause_ms, 800.0);
    EXPECT_EQ(c.min_clause_ms, 1100.0);
    EXPECT_EQ(c.target_cue_ms, 3000.0);
    EXPECT_EQ(c.max_cue_ms, 6000.0);
    EXPECT_EQ(c.overlap_tolerance_ms, 30.0);
    EXPECT_EQ(c.min_speaker_turn_ms, 300.0);
    EXPECT_EQ(c.max_lines, 1u);
    EXPECT_EQ(c.max_chars_per_line, 42u);
    EXPECT_EQ(c.min_duration_ms, 1100.0);
    EXPECT_EQ(c.max_duration_ms, 7000.0);
    EXPECT_EQ(c.max_units_per_cue, 40u);
    EXPECT_EQ(c.min_split_ratio, 0.3);
    EXPECT_EQ(c.max_split_ratio, 0.7);
    EXPECT_EQ(c.min_tail_chars, 6u);
    EXPECT_EQ(c.min_tail_ms, 1100.0);
    EXPECT_TRUE(c.split_oversized_units);
    EXPECT_FALSE(c.source_language);
    EXPECT_FALSE(c.max_cues);
  }
}

// Line and character limits have a floor of 1. Of the two durations the minimum wins: the maximum
// is raised to it, never the reverse. So 500 as maximum against the default minimum of 1100 gives
// 1100 for both, and 9000 as minimum lifts the default maximum of 7000 to 9000, while 200 and 500
// are already in order and stay. A null counts as absent.
TEST(SegmentationConfigTest, ClampsAndCopies) {
  struct Case {
    const char* json;
    std::size_t lines, chars;
    double min_ms, max_ms;
  };
  const Case cases[] = {
      {R"({"maxLines":0})", 1, 42, 1100, 7000},
      {R"({"maxLines":3,"maxCharsPerLine":0})", 3, 1, 1100, 7000},
      {R"({"maxCharsPerLine":17})", 1, 17, 1100, 7000},
      {R"({"minDurationMs":9000})", 1, 42, 9000, 9000},
      {R"({"maxDurationMs":500})", 1, 42, 1100, 1100},
      {R"({"minDurationMs":200,"maxDurationMs":500})", 1, 42, 200, 500},
      {R"({"maxLines":null,"maxCharsPerLine":null})", 1, 42, 1100, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    SegmentationConfig cfg = config_of(c.json);
    EXPECT_EQ(cfg.max_lines, c.lines);
    EXPECT_EQ(cfg.max_chars_per_line, c.chars);
    EXPECT_EQ(cfg.min_duration_ms, c.min_ms);
    EXPECT_EQ(cfg.max_duration_ms, c.max_ms);
  }
  // These values pass through untouched: a blank language is not turned into an absent one, and a
  // cue count of 0 stays a set value, distinct from no limit given.
  SegmentationConfig cfg = config_of(R"({"softPauseMs":250.5,"hardPauseMs":-3,"sourceLanguage":" ","maxCues":0})");
  EXPECT_EQ(cfg.soft_pause_ms, 250.5);
  EXPECT_EQ(cfg.hard_pause_ms, -3.0);  // no clamp on pause values
  EXPECT_EQ(cfg.source_language, " ");
  EXPECT_EQ(cfg.max_cues, 0u);
}

TEST(WireReaderTest, RefusesBadRecords) {
  struct Case {
    const char* json;
    const char* error;  // empty = accepted
  };
  // A record may be an object or an array. Objects may carry unknown keys, which are ignored; keys
  // are case-sensitive, so "Token" counts as unknown and the complaint is about the missing
  // "token". Arrays must have exactly seven places. Null is accepted for an optional field such as
  // speakerId but not for a time.
  const Case token_cases[] = {
      {R"({"token":"hi","type":"word","start":0,"end":0.5})", ""},
      {R"({"token":"hi","type":"word","start":0,"end":0.5,"speakerId":null,"extra":[1]})", ""},
      {R"(["hi","word",0.0,0.5,null,null,null])", ""},
      {R"(["hi","word",0.0,0.5,"A",0.9,"w"])", ""},
      {R"(["hi","word",0.0,0.5,null,null])", "invalid length 6, expected struct TimedTokenInput with 7 elements"},
      {R"(["hi","word",0.0,0.5,null,null,null,null])",
       "invalid length 8, expected struct TimedTokenInput with 7 elements"},
      {R"({"token":"hi","type":"word","start":0})", "missing field `end`"},
      {R"({"token":"hi","type":"word","start":"0","end":1})", "invalid type: string \"0\", expected f64"},
      {R"({"token":"hi","type":"word","start":null,"end":1})", "invalid type: null, expected f64"},
      {R"({"Token":"hi","type":"word","start":0,"end":1})", "missing field `token`"},
      {R"({"token":"hi","type":"word","start":0,"end":1,"speakerId":3})", "invalid type: integer `3`, expected a string"},
      {R"("hi")", "invalid type: string \"hi\", expected struct TimedTokenInput"},
  };
  for (const Case& c : token_cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(reader_error([&] { read_timed_token(Json::parse(c.json)); }), c.error);
  }
  // For a count, a fraction is a wrong type while a negative integer is a wrong value, and the two
  // messages differ. Pause lengths are floating point, so 250.5 is accepted there.
  const Case config_cases[] = {
      {R"({"maxLines":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"maxLines":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"maxCues":-2})", "invalid value: integer `-2`, expected usize"},
      {R"({"softPauseMs":250.5})", ""},
      {R"({"sourceLanguage":1})", "invalid type: integer `1`, expected a string"},
      {R"([null,null,null,null,null,2,null,null,null,"th",null])", ""},
      {R"([null,null])", "invalid length 2, expected struct SegmentationConfigInput with 11 elements"},
  };
  for (const Case& c : config_cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(reader_error([&] { read_segmentation_config_input(Json::parse(c.json)); }), c.error);
  }
  // Acceptance alone would not show that places map to the right fields: the sixth must be
  // maxLines and the tenth sourceLanguage.
  auto arr = read_segmentation_config_input(Json::parse(R"([null,null,null,null,null,2,null,null,null,"th",null])"));
  EXPECT_EQ(arr.max_lines, 2u);
  EXPECT_EQ(arr.source_language, "th");
}

// Duplicates have to be caught during the parse, because a finished JSON object holds one value
// per key. The rule applies within each object at any depth: the same key in sibling or nested
// objects is fine, and the message names only the repeated key, not its path.
TEST(WireReaderTest, DuplicateKeysAreRefused) {
  EXPECT_EQ(reader_error([] { parse_json_no_duplicates(R"({"token":"a","token":"b"})"); }),
            "duplicate field `token`");
  EXPECT_EQ(reader_error([] { parse_json_no_duplicates(R"([{"a":1},{"a":2,"b":{"a":3}}])"); }), "");
  EXPECT_EQ(reader_error([] { parse_json_no_duplicates(R"({"x":{"y":1,"y":2}})"); }), "duplicate field `y`");
}

// Differs on purpose from what the writer produces: whole numbers for floating-point fields, y
// before x, position before scale, and no clause fields.
const char* kElement =
    R"({"id":"e1","name":"Cue","type":"text","duration":1.5,"startTime":2,"trimStart":0,"trimEnd":0,)"
    R"("content":"Hello","fontSize":32,"fontFamily":"Inter","color":"#fff","backgroundColor":"transparent",)"
    R"("textAlign":"center","fontWeight":"400","fontStyle":"normal","textDecoration":"none",)"
    R"("transform":{"position":{"y":2,"x":1},"scale":1,"rotate":0},"opacity":1})";

TEST(WireWriterTest, TextElementRoundTripsWithNullClauseFields) {
  TextElementInput e = read_text_element(Json::parse(kElement));
  // The writer sets its own order and number form: 2 becomes 2.0, scale precedes position, x
  // precedes y, and the three absent clause fields appear as null instead of being left out.
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":"e1","name":"Cue","type":"text","duration":1.5,"startTime":2.0,"trimStart":0.0,"trimEnd":0.0,)"
            R"("content":"Hello","fontSize":32.0,"fontFamily":"Inter","color":"#fff",)"
            R"("backgroundColor":"transparent","textAlign":"center","fontWeight":"400","fontStyle":"normal",)"
            R"("textDecoration":"none","transform":{"scale":1.0,"position":{"x":1.0,"y":2.0},"rotate":0.0},)"
            R"("opacity":1.0,"sentenceIndex":null,"clauseGroupIndex":null,"clauseGroupId":null})");
  // Transform as an array of its three values; the element as an array of 21.
  Json arr = Json::array({"e1", "Cue", "text", 1.5, 2, 0, 0, "Hello", 32, "Inter", "#fff", "transparent", "center",
                          "400", "normal", "none", Json::array({1, Json::array({1, 2}), 0}), 1, 3, 4, "g"});
  // Positions nest: the transform array holds scale, position and rotate, and its position is [x,
  // y], so y is 2. The last three values fill sentenceIndex, clauseGroupIndex and clauseGroupId.
  TextElementInput a = read_text_element(arr);
  EXPECT_EQ(a.transform.position.y, 2.0);
  EXPECT_EQ(a.sentence_index, 3u);
  EXPECT_EQ(a.clause_group_id, "g");
  Json bad = Json::parse(kElement);
  bad["sentenceIndex"] = -1;
  EXPECT_EQ(reader_error([&] { read_text_element(bad); }), "invalid value: integer `-1`, expected usize");
  // Starts again from the good element, so that the negative index set above cannot be the cause
  // of this error.
  bad = Json::parse(kElement);
  bad["transform"].erase("rotate");
  EXPECT_EQ(reader_error([&] { read_text_element(bad); }), "missing field `rotate`");
}

TEST(WireWriterTest, OutputsKeepKeyOrder) {
  SubtitleBlockOutput b{{"Hello,", "world"}, 0.5, 1.25, 2, 3, "id"};
  EXPECT_EQ(blocks_json_text({b}),
            R"([{"lines":["Hello,","world"],"startTime":0.5,"endTime":1.25,"sentenceIndex":2,)"
            R"("clauseGroupIndex":3,"clauseGroupId":"id"}])");
  // A result with only ok set still writes every key, with an empty list and nulls for the rest,
  // so a reader of the output can count on each key being present.
  SubtitleCueEditResultOutput r;
  r.ok = true;
  EXPECT_EQ(to_json(r).dump(), R"({"ok":true,"elements":[],"nextSelectedElementId":null,"reason":null})");
  EXPECT_EQ(to_json(SubtitleCueCapabilitiesOutput{true, false}).dump(), R"({"canMergeDown":true,"canAddLine":false})");
}

}  // namespace
