// Fitting translated text onto cues: synthetic tokens, segmentation of a translation,
// cutting a text into a given number of pieces, and the language-aware join.
#include <gtest/gtest.h>

#include "subtitle_engine/align_to_count.hpp"
#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/translation_segmentation.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
using namespace tessaline::subtitle_engine;
namespace ts = tessaline::subtitle_engine::translation_segmentation;
using Pieces = std::vector<std::string>;

namespace {

std::vector<std::string> token_texts(const std::vector<TimedTokenInput>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.token);
  return out;
}

SegmentationConfigInput language(const std::string& tag) {
  SegmentationConfigInput c;
  c.source_language = tag;
  return c;
}

}  // namespace

TEST(SyntheticTokens, NoSpaceLanguageTags) {
  struct Case {
    const char* tag;
    bool no_space;
  } cases[] = {{"th", true},  {"th-TH", true}, {"zh-Hant", true}, {"ja", true}, {"lo", true}, {"km", true},
               {"my", true},  {"cmn", true},   {"bur", true},     {"TH", false}, {"en", false}, {"j", false},
               {"cm", false}, {"bu", false},   {"", false},       {"jav", true}};
  for (const auto& c : cases) EXPECT_EQ(ts::is_no_space_language(c.tag), c.no_space) << c.tag;
}

TEST(SyntheticTokens, WordsRunBackToBackAtTenMillisecondsPerCharacter) {
  auto tokens = ts::build_synthetic_tokens("Hello,   world — again", std::nullopt);
  ASSERT_EQ(token_texts(tokens), (std::vector<std::string>{"Hello,", "world", "—", "again"}));
  const double ends[] = {0.06, 0.11, 0.12, 0.17};
  double t = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_DOUBLE_EQ(tokens[i].start, t);
    EXPECT_NEAR(tokens[i].end, ends[i], 1e-12);
    EXPECT_FALSE(tokens[i].speaker_id || tokens[i].confidence || tokens[i].raw_type);
    t = tokens[i].end;
  }
  EXPECT_EQ(tokens[0].type, "word");
  EXPECT_EQ(tokens[2].type, "punctuation");

  // 300 characters in all span 3 s.
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += i ? " abcde" : "abcde";
  tokens = ts::build_synthetic_tokens(long_text, std::nullopt);
  ASSERT_EQ(tokens.size(), 60u);
  EXPECT_NEAR(tokens[0].end, 0.05, 1e-12);
  EXPECT_NEAR(tokens.back().end, 3.0, 1e-9);
  EXPECT_TRUE(ts::build_synthetic_tokens("", std::nullopt).empty());
}

TEST(SyntheticTokens, ScriptsWithoutSpacesUseTheWordSegmenter) {
  // CJK characters pick the segmenter whatever the language says.
  auto tokens = ts::build_synthetic_tokens("今日はいい天気ですね。", std::string("en"));
  EXPECT_GT(tokens.size(), 3u);
  std::string joined;
  for (const auto& t : tokens) joined += t.token;
  EXPECT_EQ(joined, "今日はいい天気ですね。");
  EXPECT_EQ(tokens.back().token, "。");
  EXPECT_EQ(tokens.back().type, "punctuation");

  // A Latin text is cut by the segmenter too when the language is Japanese.
  EXPECT_EQ(token_texts(ts::build_synthetic_tokens("Hello, world", std::string("ja"))),
            (std::vector<std::string>{"Hello", ",", "world"}));
  EXPECT_EQ(token_texts(ts::build_synthetic_tokens("Hello, world", std::string("JA"))),
            (std::vector<std::string>{"Hello,", "world"}));
}

TEST(SegmentTranslation, ShortLongAndBlankTexts) {
  EXPECT_EQ(ts::segment_translation_text("   ", std::nullopt), Pieces{});
  EXPECT_EQ(ts::segment_translation_text("  Hello , world  ", std::nullopt), Pieces{"Hello, world"});

  const std::string text =
      "The committee met on Tuesday to discuss the budget. After a long debate, they agreed to postpone the vote "
      "until next month, when more figures will be available.";
  const Pieces pieces = ts::segment_translation_text(text, std::nullopt);
  ASSERT_GT(pieces.size(), 2u);
  std::string rebuilt;
  for (const auto& p : pieces) {
    EXPECT_LE(lexical_units::display_length(p), 42u) << p;
    EXPECT_EQ(p.find('\n'), std::string::npos) << p;  // one line per cue by default
    rebuilt += (rebuilt.empty() ? "" : " ") + p;
  }
  EXPECT_EQ(rebuilt, text);

  // Two lines per cue: the lines of one cue come joined with a line feed.
  SegmentationConfigInput two_lines;
  two_lines.max_lines = 2;
  two_lines.max_chars_per_line = 20;
  bool saw_two_lines = false;
  for (const auto& p : ts::segment_translation_text(text, two_lines)) saw_two_lines |= p.find('\n') != std::string::npos;
  EXPECT_TRUE(saw_two_lines);
}

TEST(SegmentTranslation, ChineseTextIsCutWithoutSpaces) {
  const std::string text = "我们今天在这里讨论明年的预算问题，经过很长时间的辩论以后，大家同意把投票推迟到下个月。";
  const Pieces pieces = ts::segment_translation_text(text, SegmentationConfigInput{});
  ASSERT_GE(pieces.size(), 1u);
  std::string rebuilt;
  for (const auto& p : pieces) rebuilt += p;
  EXPECT_EQ(rebuilt, text);
}

TEST(AlignToCount, PiecesPerTargetCount) {
  struct Case {
    const char* text;
    std::uint64_t count;
    Pieces pieces;
  } cases[] = {
      {"one two three", 0, {}},
      {"   ", 3, {}},
      {"one two three", 1, {"one two three"}},
      {"  Hello , world  ", 1, {"Hello, world"}},  // display text as the engine rebuilds it
      {"one two three", 3, {"one", "two", "three"}},
      {"one two three", 4, {"one two three"}},
      {"one two three", 18446744073709551615ull, {"one two three"}},
      {"word", 2, {"word"}},
      {"Well, I think so. But not today.", 2, {"Well, I think so.", "But not today."}},
  };
  for (const auto& c : cases) EXPECT_EQ(align_to_count::align_text_to_count(c.text, c.count, std::nullopt), c.pieces) << c.text;
}

TEST(AlignToCount, EvenPiecesWithinTheBudget) {
  const std::string text =
      "the quick brown fox jumps over the lazy dog then runs far away into the deep dark forest where nobody "
      "can find it ever again";
  for (std::uint64_t count : {2u, 3u, 5u}) {
    const Pieces pieces = align_to_count::align_text_to_count(text, count, std::nullopt);
    ASSERT_EQ(pieces.size(), count);
    std::string rebuilt;
    std::size_t shortest = 1000, longest = 0;
    for (const auto& p : pieces) {
      rebuilt += (rebuilt.empty() ? "" : " ") + p;
      shortest = std::min(shortest, p.size());
      longest = std::max(longest, p.size());
    }
    EXPECT_EQ(rebuilt, text);
    EXPECT_LT(longest - shortest, 14u) << count;  // cuts land near the even share
  }
}

TEST(AlignToCount, ThaiTextIsCutByItsWords) {
  const Pieces pieces = align_to_count::align_text_to_count("สวัสดีครับผมชื่อสมชาย", 2, language("th"));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0] + pieces[1], "สวัสดีครับผมชื่อสมชาย");
}

TEST(JoinCueTexts, SpacesDependOnTheScript) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::string joined;
  } cases[] = {
      {"empty list", {}, ""},
      {"two Latin words", {"hello", "world"}, "hello world"},
      {"two Chinese texts", {"你好", "世界"}, "你好世界"},
      {"Latin then Chinese", {"hello", "世界"}, "hello世界"},
      {"lines of one cue (CR LF)", {"hello\r\nworld"}, "hello world"},
      {"lines after a previous cue", {"a", "b\nc\n"}, "a b c"},
      {"CJK lines", {"你好\n世界"}, "你好世界"},
      {"empty cue and empty lines add nothing", {"a", "", "\n\nb"}, "a  b"},
      {"texts are not trimmed", {"end ", "start"}, "end  start"},
      {"lone carriage return stays", {"a\rb"}, "a\rb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::join_texts_language_aware(c.texts), c.joined) << c.what;
}
