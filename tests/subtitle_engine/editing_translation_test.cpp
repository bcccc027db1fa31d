// Fitting translated text onto cues: synthetic tokens, segmentation of a translation,
// cutting a text into a given number of pieces, and the language-aware join.
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include "subtitle_engine/align_to_count.hpp"
#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"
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
  EXPECT_EQ(ts::segment_translation_text("  Hello , world  ", std::nullopt), Pieces{"Hello , world"});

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
      {"  Hello , world  ", 1, {"Hello , world"}},  // the text as given, trimmed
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

namespace {

// Bytes of the white-space character at `at` of `t`, 0 when there is none.
std::size_t white_space_at(std::string_view t, std::size_t at) {
  if (at >= t.size()) return 0;
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(t.data(), i, static_cast<std::int32_t>(t.size()), c);
  return c >= 0 && normalization::is_white_space(static_cast<char32_t>(c)) ? static_cast<std::size_t>(i) - at : 0;
}

// Fails unless `pieces`, joined with one space where a cut fell on a space, give back
// the trimmed `text` exactly; a line feed inside a piece stands for the space at which
// the layout broke the line (or for nothing, between characters of scripts written
// without spaces).
::testing::AssertionResult gives_back(std::string_view text, const Pieces& pieces) {
  const std::string_view t = normalization::trim(text);
  std::string shown;
  for (const auto& p : pieces) shown += (shown.empty() ? "[" : ", [") + p + "]";
  auto fail = [&](std::size_t at) {
    return ::testing::AssertionFailure() << "pieces " << shown << " part from the text at byte " << at << ": \""
                                         << std::string(t.substr(0, at)) << "\" + \"" << std::string(t.substr(at)) << "\"";
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    if (p.empty()) return fail(at) << " (an empty piece)";
    if (i > 0) at += white_space_at(t, at);
    for (char c : p) {
      if (c == '\n') {
        at += white_space_at(t, at);
        continue;
      }
      if (at >= t.size() || t[at] != c) return fail(at);
      ++at;
    }
  }
  if (at != t.size()) return fail(at);
  return ::testing::AssertionSuccess();
}

SegmentationConfigInput lines_of(std::size_t lines, std::size_t chars, const std::string& tag) {
  SegmentationConfigInput c = language(tag);
  c.max_lines = lines;
  c.max_chars_per_line = chars;
  return c;
}

}  // namespace

// A translation is cut where the engine cuts it, and every piece is the translator's
// own text between the cuts: the spaces of French typography, of symbols and of
// dashes, quotation marks of every kind and Latin words inside Japanese stay as
// written, and every line is measured as it is shown.
TEST(TranslationPieces, TheTextAsGivenBetweenTheCuts) {
  struct Case {
    const char* what;
    const char* tag;
    const char* text;
  };
  const Case cases[] = {
      {"French", "fr", "Bonjour ! Comment allez-vous ? « Très bien », dit-il : 50 % de réduction ; 3 + 4 = 7."},
      {"French dialogue", "fr",
       "« Tu viens ce soir ? » demanda-t-elle. « Peut-être ; je ne sais pas encore : j'ai du travail ! »"},
      {"English", "en", "He said \"no\" - then left (quickly) ... 3 + 4 = 7 and 50 % off"},
      {"Spanish", "es", "¿Vienes mañana? ¡Claro que sí! Te espero a las 8 — no llegues tarde… ¿vale?"},
      {"German", "de", "Er sagte: „Ich komme morgen.“ Sie antwortete: „Gut, bis dann!“ Und ging – ohne Gruß."},
      {"Japanese with Latin words", "ja",
       "今日は Apple の新しい iPhone 15 Pro を買いました。 とても good です！ 値段は 3 + 4 = 7 万円でした。"},
      {"Japanese in short sentences", "ja", "はい。そうです。ありがとう。またね！"},
      {"symbols", "fr", "Prix : 12 € (TTC) … soit 3 + 4 = 7 % de plus - « vraiment » ? Oui ( sans doute )."},
      {"marks apart in a narrow line", "fr", "Oui ! Non ! Peut-être ! Bien sûr ! Pourquoi pas ?"},
      {"French with no-break spaces", "fr",
       "Bonjour\u202F! Vous venez\u202F? «\u00A0Oui\u00A0», dit-elle\u202F: 10\u00A0000 personnes\u202F; 20\u00A0%."},
  };
  const std::vector<std::pair<std::size_t, std::size_t>> layouts = {{1, 42}, {2, 16}, {1, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint64_t count = 1; count <= 6; ++count) {
      const Pieces pieces = align_to_count::align_text_to_count(c.text, count, language(c.tag));
      EXPECT_TRUE(gives_back(c.text, pieces)) << "align_text_to_count into " << count;
    }
    for (const auto& [lines, chars] : layouts) {
      const Pieces pieces = ts::segment_translation_text(c.text, lines_of(lines, chars, c.tag));
      EXPECT_TRUE(gives_back(c.text, pieces)) << "segment_translation_text in " << lines << " lines of " << chars;
      for (const auto& p : pieces) {
        std::size_t n = 0;
        for (std::size_t from = 0, to; from <= p.size(); from = to + 1, ++n) {
          to = std::min(p.find('\n', from), p.size());
          const std::string line = p.substr(from, to - from);
          // A line wider than the limit holds a single word too wide for any line.
          if (line.find(' ') != std::string::npos) {
            EXPECT_LE(lexical_units::display_length(line), chars) << "line \"" << line << "\" of " << chars;
          }
        }
        EXPECT_LE(n, lines) << p;
      }
    }
  }

  // The cuts are those the engine chooses; the pieces read as written.
  const Case& fr = cases[0];
  EXPECT_EQ(align_to_count::align_text_to_count(fr.text, 2, language("fr")),
            (Pieces{"Bonjour ! Comment allez-vous ? « Très bien »,", "dit-il : 50 % de réduction ; 3 + 4 = 7."}));
  EXPECT_EQ(align_to_count::align_text_to_count(cases[2].text, 2, language("en")),
            (Pieces{"He said \"no\" - then left (quickly) ...", "3 + 4 = 7 and 50 % off"}));
  EXPECT_EQ(ts::segment_translation_text("Bonjour ! Comment allez-vous ? « Très bien », dit-il.", language("fr")),
            (Pieces{"Bonjour ! Comment allez-vous ?", "« Très bien », dit-il."}));
  // White space inside a piece is the text's own, tabs and runs of spaces included.
  EXPECT_EQ(align_to_count::align_text_to_count("  Un  deux\ttrois   quatre ! ", 1, language("fr")),
            (Pieces{"Un  deux\ttrois   quatre !"}));
  EXPECT_EQ(ts::segment_translation_text("  Un  deux\ttrois   quatre ! ", language("fr")),
            (Pieces{"Un  deux\ttrois   quatre !"}));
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
