// The segmentation command end to end: through the core and through tessaline-invoke,
// against golden files of three transcripts, with its limit and argument errors, and
// the invariants of its answer over generated transcripts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>

#include "lib/core.hpp"
#include "subtitle_engine/cue_smoothing.hpp"
#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"
#include "subtitle_commands/wire.hpp"
#include "subtitle_engine/segmentation.hpp"
#include "support/test_host.hpp"
#include "util/utf8.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace se = tessaline::subtitle_engine;

namespace {

constexpr const char* kCommand = "build_subtitle_blocks_from_timed_tokens";

// Fixtures and golden files are found through the TESSALINE_SOURCE_DIR macro, not the working
// directory, so the tests can start from anywhere and a golden rewrite lands in the source tree.
fs::path source_dir() { return fs::path(TESSALINE_SOURCE_DIR) / "tests" / "subtitle_engine"; }

Json load_fixture(const std::string& name) { return Json::parse(read_file(source_dir() / "fixtures" / name)); }

// Replaces every clause-group id by "<group N>", numbered by first appearance.
Json mask_ids(Json blocks) {
  std::map<std::string, int> seen;
  for (Json& b : blocks) {
    std::string id = b.at("clauseGroupId").get<std::string>();
    // The size is read before the insertion, so a new id gets the count of ids seen so far, while
    // a known id leaves the map alone and keeps its number. Ids p, q, p become groups 0, 1, 0,
    // which keeps which blocks share a group visible in the golden text.
    auto it = seen.emplace(id, static_cast<int>(seen.size())).first;
    b["clauseGroupId"] = "<group " + std::to_string(it->second) + ">";
  }
  return blocks;
}

// What every answer guarantees.
void check_invariants(const Json& blocks, std::size_t max_lines = 1) {
  // A lower-case version 4 UUID: the third part starts with 4 and the fourth with 8, 9, a or b.
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::map<std::string, std::size_t> group_index;
  // Below zero, so that a first block starting at 0 passes the order check.
  double prev_start = -1;
  for (const Json& b : blocks) {
    SCOPED_TRACE(b.dump());
    double s = b.at("startTime").get<double>(), e = b.at("endTime").get<double>();
    EXPECT_LT(s, e);
    // Exact comparison on purpose: a time that is already rounded must come back from round_centi
    // unchanged, so any difference means an unrounded time got into the answer.
    EXPECT_EQ(s, se::cue_smoothing::round_centi(s));
    EXPECT_EQ(e, se::cue_smoothing::round_centi(e));
    // Equal starts are allowed, and only starts are compared; a block may end after the next one
    // begins without failing here.
    EXPECT_GE(s, prev_start);
    prev_start = s;
    const Json& lines = b.at("lines");
    // A failed ASSERT leaves this helper only, not the test that called it, so the caller's later
    // checks still run.
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), max_lines);
    for (const Json& l : lines) EXPECT_FALSE(l.get<std::string>().empty());
    std::string id = b.at("clauseGroupId").get<std::string>();
    EXPECT_TRUE(std::regex_match(id, kUuid));
    // The first block of a group records its index and later blocks with the same id must repeat
    // it. Two different ids with the same index are not checked.
    auto [it, fresh] = group_index.emplace(id, b.at("clauseGroupIndex").get<std::size_t>());
    if (!fresh) EXPECT_EQ(it->second, b.at("clauseGroupIndex").get<std::size_t>());
  }
}

// Drops the ASCII space only. Both sides of the word check go through it, so spaces put between
// units, or lost at a line break, cannot cause a mismatch.
std::string strip_spaces(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Every kept word of the input appears in the blocks' text, in order.
void check_words_in_order(const Json& tokens, const Json& blocks) {
  // All lines of all blocks are joined without separators, so a word cut across two lines or two
  // blocks is still found whole.
  std::string text;
  for (const Json& b : blocks) {
    for (const Json& l : b.at("lines")) text += strip_spaces(l.get<std::string>());
  }
  std::size_t at = 0;
  for (const Json& t : tokens) {
    if (t.at("type") != "word") continue;
    // Words without a positive duration are not demanded of the answer; neither are tokens of
    // another type.
    if (!(t.at("end").get<double>() > t.at("start").get<double>())) continue;
    std::string w = std::string(se::normalization::trim(t.at("token").get<std::string>()));
    // The core of the word, without the punctuation split off it.
    std::u32string chars = utf8::decode(w);
    // A half-open range of scalars, narrowed from both ends. For "(fox," the five scalars give i =
    // 1 and j = 4, which leaves "fox".
    std::size_t i = 0, j = chars.size();
    while (i < j && se::normalization::is_opening_punct(chars[i])) ++i;
    while (j > i && se::normalization::is_closing_punct(chars[j - 1])) --j;
    // A token made of punctuation alone has no core to look for.
    if (i >= j) continue;
    std::string core;
    // Re-encode the core (the simplest way: cut the UTF-8 text by scalar positions).
    std::size_t byte_i = 0, byte_j = 0, n = 0;
    // A byte that does not have the form 10xxxxxx starts a scalar, and n counts those starts. The
    // loop runs one step past the last byte so that j equal to the scalar count also gets a byte
    // position. In "(は、" the scalars start at bytes 0, 1 and 4, so i = 1 and j = 2 cut out bytes 1
    // to 3.
    for (std::size_t b = 0; b <= w.size(); ++b) {
      if (b == w.size() || (static_cast<unsigned char>(w[b]) & 0xC0) != 0x80) {
        if (n == i) byte_i = b;
        if (n == j) byte_j = b;
        ++n;
      }
    }
    core = strip_spaces(w.substr(byte_i, byte_j - byte_i));
    // The search resumes after the previous match, so repeated words use up successive
    // occurrences, and a word that moved ahead of its predecessor is not found from here.
    std::size_t found = text.find(core, at);
    ASSERT_NE(found, std::string::npos) << "lost or reordered: " << core << " after byte " << at;
    at = found + core.size();
  }
}

// Sends all calls to one tessaline-invoke process, one JSON object per line on its input, and
// returns its non-empty output lines parsed. Answers carry no link to their call other than
// position, so callers must compare the counts before pairing them by index.
Json run_invoke_session(const std::vector<Json>& calls) {
  TempDir dir;
  std::string lines;
  for (const Json& args : calls) lines += Json{{"cmd", kCommand}, {"args", args}}.dump() + "\n";
  write_file(dir / "calls.jsonl", lines);
  // Home and data directories point into the temporary directory, so the tool's session does not
  // touch those of whoever runs the tests.
  std::string out = sh_output("HOME=" + dir.path().string() + " XDG_DATA_HOME=" + dir.path().string() + " '" +
                              invoke_tool_path().string() + "' < '" + (dir / "calls.jsonl").string() + "'");
  Json answers = Json::array();
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    // A last line without a newline ends at the end of the output; pos then passes the end and the
    // loop stops.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    if (!line.empty()) answers.push_back(Json::parse(line));
    pos = nl + 1;
  }
  return answers;
}

TEST(SegmentationCommandTest, TranscriptsMatchGoldenFilesThroughInvoke) {
  struct Case {
    const char* name;
    const char* fixture;
    Json config;
    std::size_t max_lines;
  };
  // A null config means the key is left out of the call altogether. The last value repeats the
  // config's maxLines, or its default of 1, and has to be changed along with it, because
  // check_invariants takes its limit from there.
  const std::vector<Case> cases = {
      {"en_default", "transcript_en.json", nullptr, 1},
      {"en_two_lines", "transcript_en.json", Json{{"maxLines", 2}, {"maxCharsPerLine", 32}, {"sourceLanguage", "en"}}, 2},
      {"en_max_cues", "transcript_en.json", Json{{"maxCues", 2}}, 1},
      {"ja", "transcript_ja.json", Json{{"sourceLanguage", "ja"}, {"maxCharsPerLine", 16}}, 1},
      {"th", "transcript_th.json", Json{{"sourceLanguage", "th"}, {"maxCharsPerLine", 30}}, 1},
  };
  std::vector<Json> calls;
  for (const Case& c : cases) {
    Json args = {{"tokens", load_fixture(c.fixture)}};
    if (!c.config.is_null()) args["config"] = c.config;
    calls.push_back(args);
  }
  Json answers = run_invoke_session(calls);
  // Must stop the test here, since the loop below indexes answers by case number.
  ASSERT_EQ(answers.size(), cases.size()) << answers.dump();
  // Only the presence of the variable counts: setting it to 0 rewrites the files too.
  const bool update = std::getenv("TESSALINE_UPDATE_GOLDEN") != nullptr;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    ASSERT_TRUE(answers[k].contains("ok")) << answers[k].dump();
    const Json& blocks = answers[k]["ok"];
    ASSERT_FALSE(blocks.empty());
    check_invariants(blocks, cases[k].max_lines);
    check_words_in_order(calls[k]["tokens"], blocks);
    // Ids differ from call to call and would never match a stored file, hence the masking. The
    // indent of one puts each value on its own line, so a changed golden file shows readable
    // differences.
    std::string masked = mask_ids(blocks).dump(1) + "\n";
    fs::path golden = source_dir() / "golden" / (std::string(cases[k].name) + ".json");
    // After a rewrite the comparison below reads back what was just written, so an update run says
    // nothing about whether the new text is right; the invariant checks above still apply to it.
    if (update) write_file(golden, masked);
    EXPECT_EQ(masked, read_file(golden)) << "set TESSALINE_UPDATE_GOLDEN=1 to rewrite " << golden;
  }
}

// Repeats a nine-word sentence with a word every 0.3 s, each 0.25 s long. The 50 ms gaps are below
// the default ignored pause of 150 ms, so the text's structure comes from "fox," and "dog." and
// not from silence. The modulus must equal the number of words.
std::vector<Json> tokens_of(std::size_t count) {
  std::vector<Json> tokens;
  tokens.reserve(count);
  const char* words[] = {"the", "quick", "brown", "fox,", "jumps", "over", "a", "lazy", "dog."};
  for (std::size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) * 0.3;
    tokens.push_back(Json{{"token", words[i % 9]}, {"type", "word"}, {"start", t}, {"end", t + 0.25}});
  }
  return tokens;
}

// The limit is inclusive: exactly kMaxTimedTokens is answered, one more is refused with an error
// of its own that names no argument.
TEST(SegmentationCommandTest, TokenLimit) {
  TestCore tc;
  Json over = {{"tokens", tokens_of(se::segmentation::kMaxTimedTokens + 1)}};
  EXPECT_EQ(tc.error(kCommand, over), "Subtitle token payload exceeds limit");
  Json at = {{"tokens", tokens_of(se::segmentation::kMaxTimedTokens)}};
  Json blocks = tc.ok(kCommand, at);
  ASSERT_TRUE(blocks.is_array());
  // A loose floor that catches an answer collapsed into a few blocks or cut short, without fixing
  // the exact count.
  EXPECT_GT(blocks.size(), 1000u);
  check_invariants(blocks);
}

TEST(SegmentationCommandTest, EmptyInputsDefaultsAndArgumentErrors) {
  TestCore tc;
  EXPECT_EQ(tc.ok(kCommand, {{"tokens", Json::array()}}), Json::array());
  // A blank word and a token of an unknown type are dropped quietly: the answer is an empty list,
  // not an error.
  EXPECT_EQ(tc.ok(kCommand, {{"tokens", Json::array({Json{{"token", " "}, {"type", "word"}, {"start", 0}, {"end", 1}},
                                                     Json{{"token", "x"}, {"type", "noise"}, {"start", 0}, {"end", 1}}})}}),
            Json::array());
  Json tokens = tokens_of(40);
  // An absent config, a null one and an empty object must all give the same blocks. Masking is
  // needed because each call makes new ids.
  Json absent = mask_ids(tc.ok(kCommand, {{"tokens", tokens}}));
  EXPECT_EQ(mask_ids(tc.ok(kCommand, {{"tokens", tokens}, {"config", nullptr}})), absent);
  EXPECT_EQ(mask_ids(tc.ok(kCommand, {{"tokens", tokens}, {"config", Json::object()}})), absent);
  // Shows that a config does reach the segmentation; without this, the equalities above would also
  // hold if it were ignored.
  EXPECT_NE(mask_ids(tc.ok(kCommand, {{"tokens", tokens}, {"config", {{"maxCharsPerLine", 10}}}})), absent);

  struct Case {
    Json args;
    const char* error;
  };
  // The config cases use an empty token list, so they also show that a bad config is refused even
  // when there is nothing to segment.
  const Case cases[] = {
      {Json::object(), "invalid args `tokens` for command `build_subtitle_blocks_from_timed_tokens`: command "
                       "build_subtitle_blocks_from_timed_tokens missing required key tokens"},
      {{{"tokens", Json::array({Json{{"token", "a"}, {"type", "word"}, {"start", 0}}})}},
       "invalid args `tokens` for command `build_subtitle_blocks_from_timed_tokens`: missing field `end`"},
      {{{"tokens", Json::array()}, {"config", {{"maxLines", 1.5}}}},
       "invalid args `config` for command `build_subtitle_blocks_from_timed_tokens`: invalid type: floating point "
       "`1.5`, expected usize"},
      {{{"tokens", Json::array()}, {"config", {{"maxLines", -1}}}},
       "invalid args `config` for command `build_subtitle_blocks_from_timed_tokens`: invalid value: integer `-1`, "
       "expected usize"},
      {{{"tokens", Json::array({Json::array({"hi", "word", 0.0, 0.5, nullptr, nullptr})})}},
       "invalid args `tokens` for command `build_subtitle_blocks_from_timed_tokens`: invalid length 6, expected "
       "struct TimedTokenInput with 7 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(tc.error(kCommand, c.args), c.error);
  }
  // The array form needs all seven places filled, with null for optional values; the same record
  // with six is refused above.
  Json arr = tc.ok(kCommand, {{"tokens", Json::array({Json::array({"hi", "word", 0.0, 0.5, nullptr, nullptr, nullptr})})}});
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0]["lines"], Json::array({"hi"}));
}

// Generated transcripts: words of three scripts, attached and separate punctuation,
// two speakers, pauses of every class.
Json generate_transcript(std::mt19937& rng, const std::string& lang, std::size_t count) {
  static const std::vector<std::string> en = {"so", "and", "however", "we", "talked", "about", "it", "yesterday",
                                              "internationalisation", "because", "I", "think", "that's", "fine"};
  static const std::vector<std::string> ja = {"今日", "は", "天気", "が", "いい", "です", "ね", "しかし", "私", "も",
                                              "行", "き", "ま", "す", "字幕"};
  static const std::vector<std::string> th = {"สวัสดี", "ครับ", "วันนี้", "เรา", "จะ", "ไป", "ตลาด", "กัน", "นะ",
                                              "แต่", "และ", "ไหม", "หรือ", "ยัง"};
  static const std::vector<std::string> closing = {",", ".", "?", "!", "、", "。", "…", "\""};
  // Any language other than ja and th uses the English words, so "zh" runs English text under a
  // Chinese source language.
  const auto& vocab = lang == "ja" ? ja : lang == "th" ? th : en;
  std::uniform_int_distribution<std::size_t> pick(0, vocab.size() - 1);
  std::uniform_int_distribution<int> die(0, 99);
  const double pauses[] = {0.0, 0.02, 0.1, 0.3, 0.5, 0.9, 2.0};
  Json tokens = Json::array();
  double t = 0.0;
  std::string speaker = "A";
  for (std::size_t i = 0; i < count; ++i) {
    // Every draw advances the shared generator, so adding, removing or reordering one changes all
    // the transcripts that follow.
    if (die(rng) < 4) speaker = speaker == "A" ? "B" : "A";
    std::string w = vocab[pick(rng)];
    int roll = die(rng);
    // One roll decides both marks, so a word gets an opening bracket (5 in 100), closing
    // punctuation (15 in 100) or neither, but never both.
    if (roll < 5) w = "(" + w;
    if (roll >= 85) w += closing[static_cast<std::size_t>(die(rng)) % closing.size()];
    double len = 0.05 + 0.03 * static_cast<double>(die(rng) % 10);
    Json tok = {{"token", w}, {"type", "word"}, {"start", t}, {"end", t + len}};
    if (die(rng) < 90) tok["speakerId"] = speaker;
    tokens.push_back(tok);
    t += len;
    // Has no duration and does not move the clock.
    if (die(rng) < 8) tokens.push_back(Json{{"token", "."}, {"type", "punctuation"}, {"start", t}, {"end", t}});
    if (lang == "th" && die(rng) < 30) {
      // Lies 0.1 s after the word and leaves t alone, so with a short pause it overlaps the next
      // word.
      tokens.push_back(Json{{"token", ""}, {"type", "spacing"}, {"start", t + 0.1}, {"end", t + 0.2}});
    }
    t += pauses[static_cast<std::size_t>(die(rng)) % 7];
    // After a pause of 0 the next word starts 50 ms before this one ends; after 0.1 s the gap only
    // shrinks to 50 ms. The shortest word is 0.05 s, so starts do not run backwards.
    if (die(rng) < 3) t -= 0.05;  // an overlap
  }
  return tokens;
}

TEST(SegmentationPropertyTest, BlocksKeepEveryWordInOrderWithinLimits) {
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may map the same engine output differently in another one.
  std::mt19937 rng(20261215);
  const std::vector<Json> configs = {
      Json(nullptr),
      Json{{"maxLines", 2}, {"maxCharsPerLine", 20}},
      Json{{"maxCharsPerLine", 12}, {"maxCues", 2}},
      Json{{"maxCharsPerLine", 8}, {"targetCueMs", 1000}, {"maxCueMs", 2000}},
  };
  for (const std::string lang : {"en", "ja", "th", "zh"}) {
    for (std::size_t round = 0; round < 6; ++round) {
      Json tokens = generate_transcript(rng, lang, 60 + 40 * round);
      // Six rounds over four configs: rounds 4 and 5 reuse the first two with longer transcripts,
      // of 220 and 260 words.
      Json config = configs[round % configs.size()];
      if (config.is_null()) config = Json::object();
      config["sourceLanguage"] = lang;
      SCOPED_TRACE(lang + " round " + std::to_string(round) + " " + config.dump());
      auto input = se::read_timed_tokens(tokens);
      auto cfg_in = se::read_segmentation_config_input(config);
      // The lexical units alone already hold every word in order.
      {
        auto cfg = se::SegmentationConfig::from_input(cfg_in);
        auto units = se::lexical_units::build_lexical_units(se::normalization::normalize_tokens(input, cfg), cfg);
        // Wrapped as a single block because the word check reads nothing but "lines". A failure
        // here places the loss in normalization or unit building, before any cue is cut.
        Json one = Json::array({Json{{"lines", Json::array({se::lexical_units::display_text(units, 0, units.size())})}}});
        check_words_in_order(tokens, one);
      }
      auto blocks = se::segmentation::build_subtitle_blocks_internal(input, cfg_in);
      Json out = se::to_json(blocks);
      auto cfg = se::SegmentationConfig::from_input(cfg_in);
      check_invariants(Json::parse(out.dump()), cfg.max_lines);
      check_words_in_order(tokens, Json::parse(out.dump()));
      // Lines stay within the line limit unless they are pieces of one over-wide unit.
      for (const auto& b : blocks) {
        for (const auto& line : b.lines) {
          // A space in an over-long line would mean that several units were joined past the limit,
          // so such a line must have none and must stand alone in its block.
          if (se::lexical_units::display_length(line) > cfg.max_chars_per_line) {
            EXPECT_EQ(b.lines.size(), 1u) << line;
            EXPECT_EQ(line.find(' '), std::string::npos) << line;
          }
        }
      }
    }
  }
}

}  // namespace
