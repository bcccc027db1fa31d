/*
 * Checks the path from timed tokens to displayed text. Normalization trims, clamps, drops and
 * splits tokens, the unit builder attaches punctuation to words and joins or cuts text written
 * without spaces, and the display functions turn a range of units back into a string. The tests
 * hand the same configuration to both steps, since the language decides what happens to spacing
 * tokens and to single characters. Units can also be given the original text, which then replaces
 * the engine's own spacing.
 */
#include "subtitle_engine/lexical_units.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "subtitle_engine/normalization.hpp"

using namespace tessaline::subtitle_engine;
using normalization::normalize_tokens;
using lexical_units::build_lexical_units;

namespace {

TimedTokenInput tok(std::string text, std::string type, double start, double end,
                    std::optional<std::string> speaker = std::nullopt) {
  TimedTokenInput t;
  t.token = std::move(text);
  t.type = std::move(type);
  t.start = start;
  t.end = end;
  t.speaker_id = std::move(speaker);
  return t;
}

SegmentationConfig config(std::optional<std::string> lang = std::nullopt) {
  SegmentationConfig c;
  c.source_language = std::move(lang);
  return c;
}

std::vector<std::string> texts(const std::vector<NormalizedToken>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.text);
  return out;
}

// Three of the eight tokens survive, in input order and not sorted by time: "neg" starts at 0
// after clamping but still comes after "!" at 5.
TEST(NormalizationTest, SelectsTrimsClampsAndDrops) {
  std::vector<TimedTokenInput> in = {
      tok("  hi ", "word", 0, 1, " S1 "),
      tok("x", "filler", 0, 1),           // unknown type
      tok("", "spacing", 1, 2),           // not Thai: dropped
      tok("   ", "word", 1, 2),           // blank
      tok("nan", "word", NAN, 2),         // not finite
      tok("late", "word", 5, 3),          // end < start: zero length word
      tok("!", "punctuation", 5, 3),      // zero length punctuation stays at 5-5
      tok("neg", "word", -1, 2, "  "),   // start clamped, blank speaker
  };
  auto out = normalize_tokens(in, config());
  ASSERT_EQ(texts(out), (std::vector<std::string>{"hi", "!", "neg"}));
  EXPECT_EQ(out[0].speaker_id, "S1");
  EXPECT_FALSE(out[0].is_punctuation);
  EXPECT_EQ(out[1].start, 5.0);
  EXPECT_EQ(out[1].end, 5.0);
  EXPECT_TRUE(out[1].is_punctuation);
  EXPECT_EQ(out[2].start, 0.0);
  EXPECT_EQ(out[2].end, 2.0);
  EXPECT_FALSE(out[2].speaker_id);
}

// A word yields at most a run of opening marks, a core and a run of closing marks. Each run stays
// one token, so 」。 is a single piece, and a word made up of marks alone is not split at all.
TEST(NormalizationTest, SplitsPunctuationOffWords) {
  struct Case {
    const char* word;
    std::vector<std::string> pieces;
    std::vector<bool> punct;
  };
  const Case cases[] = {
      {"(Hello,", {"(", "Hello", ","}, {true, false, true}},
      {"\"Hello\"", {"\"Hello", "\""}, {false, true}},  // the straight quote only closes
      {"?!", {"?!"}, {true}},
      {"「はい」。", {"「", "はい", "」。"}, {true, false, true}},
      {"don't", {"don't"}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto out = normalize_tokens({tok(c.word, "word", 1.0, 2.0)}, config());
    ASSERT_EQ(texts(out), c.pieces);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].is_punctuation, c.punct[i]);
  }
  // Marks split off a word take no time of their own: "(" sits at 1.0-1.0, "," at 2.0-2.0, and
  // "Hello" keeps the full second.
  auto out = normalize_tokens({tok("(Hello,", "word", 1.0, 2.0)}, config());
  EXPECT_EQ(out[0].start, 1.0);
  EXPECT_EQ(out[0].end, 1.0);
  EXPECT_EQ(out[1].start, 1.0);
  EXPECT_EQ(out[1].end, 2.0);
  EXPECT_EQ(out[2].start, 2.0);
  EXPECT_EQ(out[2].end, 2.0);
}

// The mark depends on the gap between the end of the previous word, 0.5, and the start of the
// spacing token. A start of 0.79 leaves 290 ms and gives the light mark, 0.8 reaches the 300 ms
// limit and gives the full stop. Tags that do not select Thai drop the token.
TEST(NormalizationTest, ThaiSpacingBecomesPauseMarks) {
  struct Case {
    const char* lang;
    double space_start, space_end;
    const char* mark;  // nullptr = dropped
  };
  const Case cases[] = {
      {"th", 0.5, 0.9, "、"},   // no gap before the spacing token, 500 ms elapsed
      {"th", 0.9, 1.0, "。"},   // 400 ms gap >= softPauseMs
      {"th-TH", 0.8, 0.9, "。"},  // exactly 300 ms
      {"th", 0.79, 0.9, "、"},
      {"TH", 0.5, 0.9, nullptr},
      {"en", 0.5, 0.9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.space_start));
    auto out = normalize_tokens({tok("สวัสดี", "word", 0.0, 0.5), tok(" ", "spacing", c.space_start, c.space_end),
                                 tok("ครับ", "word", 0.9, 1.2)},
                                config(c.lang));
    if (!c.mark) {
      EXPECT_EQ(texts(out), (std::vector<std::string>{"สวัสดี", "ครับ"}));
      continue;
    }
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].text, c.mark);
    EXPECT_TRUE(out[1].is_pause_mark);
    EXPECT_TRUE(out[1].is_punctuation);
    // The mark is placed where the spacing token began, not at the end of the word before it.
    EXPECT_EQ(out[1].start, c.space_start);
  }
  // Elapsed time since the last full stop reaches minClauseMs: "。" even after short gaps.
  std::vector<TimedTokenInput> in = {tok("หนึ่ง", "word", 0.0, 0.6), tok("", "spacing", 0.6, 0.7),
                                     tok("สอง", "word", 0.7, 1.2), tok("", "spacing", 1.2, 1.3),
                                     tok("สาม", "word", 1.3, 1.5), tok("x", "spacing", 1.5, 1.6)};
  // Both gaps here are zero, so elapsed time alone decides: 600 ms at the first spacing token
  // gives "、", 1200 ms at the second gives "。". The last spacing token, with no word after it,
  // leaves no mark.
  auto out = normalize_tokens(in, config("th"));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"หนึ่ง", "、", "สอง", "。", "สาม"}));
}

TEST(LexicalUnitsTest, AttachesPunctuation) {
  auto units = build_lexical_units(normalize_tokens({tok("(Hello,", "word", 1, 2)}, config()), config());
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].leading_punct, "(");
  EXPECT_EQ(units[0].text, "Hello");
  EXPECT_EQ(units[0].trailing_punct, ",");
  EXPECT_EQ(units[0].first_token, 0u);
  // The token range is half open and counts normalized tokens: the single input word became three,
  // so the unit covers 0 up to but not including 3.
  EXPECT_EQ(units[0].end_token, 3u);
  EXPECT_EQ(units[0].span_end, 2.0);

  // Marks with no word before them do not become leading punctuation of the next word; they form a
  // unit of their own with empty text.
  units = build_lexical_units(normalize_tokens({tok("?!", "word", 0, 1), tok("Hi", "word", 1, 2)}, config()), config());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].text, "");
  EXPECT_EQ(units[0].trailing_punct, "?!");

  // Two opening tokens before a word: the first stands alone.
  units = build_lexical_units(
      normalize_tokens({tok("(", "punctuation", 0, 0), tok("«", "punctuation", 0, 0), tok("Oui", "word", 0, 1),
                        tok("»", "punctuation", 1, 1.2)},
                       config()),
      config());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].leading_punct, "(");
  EXPECT_EQ(units[0].text, "");
  EXPECT_EQ(units[1].leading_punct, "«");
  EXPECT_EQ(units[1].trailing_punct, "»");
  // The closing mark has its own time here, so the span runs on to 1.2 although the word ends at
  // 1.
  EXPECT_EQ(units[1].span_end, 1.2);
}

// Consecutive single characters are joined into a run and then cut into words again. A pause of
// 0.1 s keeps 好 in the run with 我们, while 0.9 s starts a new unit.
TEST(LexicalUnitsTest, JoinsAndRecutsSingleCharacters) {
  struct Case {
    double gap_before_hao;
    bool hao_alone;
  };
  for (Case c : {Case{0.1, false}, Case{0.9, true}}) {
    SCOPED_TRACE(c.gap_before_hao);
    double t2 = 0.4 + c.gap_before_hao;
    auto units = build_lexical_units(
        normalize_tokens({tok("我", "word", 0.0, 0.2), tok("们", "word", 0.3, 0.4), tok("好", "word", t2, t2 + 0.2)},
                         config("zh")),
        config("zh"));
    std::string joined;
    for (const auto& u : units) joined += u.text;
    EXPECT_EQ(joined, "我们好");
    // Every unit's times are those of its first and last character.
    for (const auto& u : units) {
      // Exact comparison shows that times are taken over from the characters. Spreading the run of
      // 0.0-0.7 evenly over its nine bytes would put a cut after 我们 at about 0.47, which matches
      // none of these values.
      EXPECT_TRUE(u.start == 0.0 || u.start == 0.3 || u.start == t2) << u.text;
      EXPECT_TRUE(u.end == 0.2 || u.end == 0.4 || u.end == t2 + 0.2) << u.text;
    }
    if (c.hao_alone) {
      ASSERT_GE(units.size(), 2u);
      EXPECT_EQ(units.back().text, "好");
      EXPECT_EQ(units.back().start, t2);
      EXPECT_EQ(units.back().first_token, 2u);
    } else {
      // A re-cut run keeps the token range of the whole run in every piece.
      for (const auto& u : units) {
        EXPECT_EQ(u.first_token, 0u);
        EXPECT_EQ(u.end_token, 3u);
      }
    }
    EXPECT_EQ(lexical_units::display_text(units, 0, units.size()), "我们好");
  }
}

// A unit that has no times per character gets interpolated ones. The number of pieces is left to
// the segmenter, so the test checks only that there are at least two and that they add up to the
// whole.
TEST(LexicalUnitsTest, SplitsLongNoSpaceUnitsByByteOffset) {
  LexicalUnit u;
  u.text = "今日はいい天気ですね";
  u.start = u.span_start = 1.0;
  u.end = u.span_end = 3.0;
  u.leading_punct = "「";
  u.trailing_punct = "。";
  auto pieces = lexical_units::split_no_space_unit(u);
  ASSERT_GE(pieces.size(), 2u);
  std::string joined;
  for (const auto& p : pieces) joined += p.text;
  EXPECT_EQ(joined, u.text);
  // Punctuation stays at the outer edges: the opening mark goes with the first piece and the
  // closing mark with the last.
  EXPECT_EQ(pieces.front().leading_punct, "「");
  EXPECT_EQ(pieces.back().trailing_punct, "。");
  EXPECT_EQ(pieces.front().start, 1.0);
  EXPECT_DOUBLE_EQ(pieces.back().end, 3.0);
  // The text is 30 bytes long and lasts 2 s, so a cut after 今日, at byte 6, would fall at 1.0 + 6 /
  // 30 * 2 = 1.4. Each piece must start exactly where the one before it ended.
  const double L = static_cast<double>(u.text.size());
  std::size_t offset = 0;
  for (const auto& p : pieces) {
    EXPECT_DOUBLE_EQ(p.start, 1.0 + static_cast<double>(offset) / L * 2.0);
    offset += p.text.size();
    EXPECT_DOUBLE_EQ(p.end, 1.0 + static_cast<double>(offset) / L * 2.0);
  }
  for (const char* unchanged : {"我们", "hello world", "ab"}) {
    LexicalUnit v;
    v.text = unchanged;
    EXPECT_EQ(lexical_units::split_no_space_unit(v).size(), 1u) << unchanged;
  }
}

// นะ and ครับ merge into one unit. The spacing token starts 400 ms after ครับ ends, enough for a
// full stop mark.
TEST(LexicalUnitsTest, ThaiPairsAndSpacesAfterPauses) {
  auto cfg = config("th");
  auto units = build_lexical_units(normalize_tokens({tok("ดี", "word", 0.0, 0.3), tok("นะ", "word", 0.3, 0.5),
                                                     tok("ครับ", "word", 0.5, 0.8), tok("", "spacing", 1.2, 1.5),
                                                     tok("ไป", "word", 1.5, 1.8)},
                                                    cfg),
                                   cfg);
  std::vector<std::string> t;
  for (const auto& u : units) t.push_back(u.text);
  EXPECT_NE(std::find(t.begin(), t.end(), "นะครับ"), t.end());
  const LexicalUnit& last = units.back();
  EXPECT_EQ(last.text, "ไป");
  EXPECT_TRUE(last.space_before);
  // The pause mark is kept apart from the unit's text and punctuation. It guides the cutting, but
  // the display shows a plain space in its place.
  EXPECT_EQ(units[units.size() - 2].pause_marks, "。");
  std::string display = lexical_units::display_text(units, 0, units.size());
  EXPECT_EQ(display.find("。"), std::string::npos);
  EXPECT_NE(display.find("ครับ ไป"), std::string::npos);
}

TEST(LexicalUnitsTest, DisplayTextAndLength) {
  LexicalUnit hello, world, cjk1, cjk2;
  hello.text = "Hello";
  hello.trailing_punct = ",";
  world.text = "world";
  cjk1.text = "我们";
  cjk2.text = "好";
  EXPECT_EQ(lexical_units::display_text({hello, world}, 0, 2), "Hello, world");
  EXPECT_EQ(lexical_units::display_text({cjk1, cjk2}, 0, 2), "我们好");
  // One side without spaces is enough to suppress the space, even after a comma.
  EXPECT_EQ(lexical_units::display_text({hello, cjk2}, 0, 2), "Hello,好");
  // Length counts grapheme clusters, not code points or bytes: the family emoji is one, the space
  // one, and e with its combining accent one. CR LF likewise counts as one.
  EXPECT_EQ(lexical_units::display_length("👨‍👩‍👧‍👦 e\u0301"), 3u);
  EXPECT_EQ(lexical_units::display_length("a\r\nb"), 3u);
  // The no-break space counts as white space too, leaving a, b and ç.
  EXPECT_EQ(normalization::count_non_whitespace_chars(" a\u00a0b\tç "), 3u);
}

}  // namespace

// Units of a given text show it as written; units that are not that text's own
// characters in order keep the engine's spacing.
TEST(LexicalUnitsTest, GivenTextShownAsWritten) {
  // The given text must match the units from the first character to the last. One different word,
  // extra text at the end or a text that ends early puts the spacing of the whole display back to
  // the engine's.
  struct Case {
    const char* what;
    const char* words;  // the words the units are built from, one per space
    const char* text;   // the text given for them
    const char* shown;  // their display text
  } cases[] = {
      {"its own text", "Bonjour ! « Très bien »", "Bonjour  !\t« Très bien »", "Bonjour  !\t« Très bien »"},
      {"no-break spaces", "3 + 4 = 7 %", "3\u00A0+\u00A04\u00A0=\u00A07\u202F%", "3\u00A0+\u00A04\u00A0=\u00A07\u202F%"},
      {"another text", "Bonjour ! « Très bien »", "Bonsoir ! « Très bien »", "Bonjour! «Très bien»"},
      {"a text that goes on", "Bonjour !", "Bonjour ! Au revoir.", "Bonjour!"},
      {"a text that stops short", "Bonjour ! Au revoir.", "Bonjour !", "Bonjour! Au revoir."},
  };
  for (const Case& c : cases) {
    std::vector<TimedTokenInput> tokens;
    double t = 0;
    std::string_view rest = c.words;
    while (!rest.empty()) {
      // The last word has no space after it, so both the search result and the prefix to remove
      // are limited to what is left.
      const std::size_t space = std::min(rest.find(' '), rest.size());
      tokens.push_back(tok(std::string(rest.substr(0, space)), "word", t, t + 0.1));
      t += 0.1;
      rest.remove_prefix(std::min(space + 1, rest.size()));
    }
    auto units = build_lexical_units(normalize_tokens(tokens, config()), config());
    // This changes the units in place, so it has to come after they are built and before they are
    // displayed.
    lexical_units::keep_given_text(units, c.text);
    EXPECT_EQ(lexical_units::display_text(units, 0, units.size()), c.shown) << c.what;
  }
}
