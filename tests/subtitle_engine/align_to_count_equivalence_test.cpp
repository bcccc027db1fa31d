// Cutting a text into a given number of pieces gives, byte for byte, the pieces of the
// previous (quadratic) implementation kept in reference/: generated texts in several
// scripts, with punctuation, odd spacing and long runs without a break, for counts
// from 1 to beyond the text's units and for configurations that change the cuts.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <variant>

#include "reference/align_to_count_reference.hpp"
#include "subtitle_engine/align_to_count.hpp"

using namespace tessaline::subtitle_engine;
using Pieces = std::vector<std::string>;

namespace {

// One script's vocabulary for generated texts. The tag serves three ends: source language in the
// configurations, seed of the random sequence, and label in failure messages. An empty joiner
// makes the words run together, so a cut has no space to go by.
struct Script {
  const char* tag;
  std::vector<std::string> words;
  std::vector<std::string> marks;  // punctuation written after a word
  const char* joiner;              // between words
};

// The table is built at the first call and lives until the program ends, so callers may keep
// references to its entries. The lists must not be empty, because generate_text draws an index
// from 0 to size - 1.
const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {
      {"en",
       {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog", "I", "think", "so", "well", "don't",
        "3.14", "e\u0301te\u0301", "\U0001F1EB\U0001F1F7", "naïve", "co-op", "U.S.", "extraordinarily"},
       {".", ",", "!", "?", ";", ":", "...", " ,", " .", "\u2014", ")"},
       " "},
      {"ja",
       {"今日は", "いい", "天気", "です", "ね", "東京", "に", "行きます", "私", "は", "を", "が", "カタカナ", "ー"},
       {"。", "、", "！", "？", "」", "…"},
       ""},
      {"th",
       {"สวัสดี", "ครับ", "ผม", "ชื่อ", "สมชาย", "ไป", "ที่", "ไหน", "นะ", "ค่ะ", "แล้ว", "ก็", "เพราะ", "ว่า"},
       {" ", "ๆ", "!", "?", "."},
       ""},
      {"zh",
       {"你好", "世界", "我们", "今天", "天气", "很", "好", "但是", "所以", "的", "了", "吗"},
       {"，", "。", "！", "？", "；", "、"},
       ""},
  };
  return all;
}

// A text of about `words` words in `script`; sometimes with runs of spaces and line
// breaks, a long run of one letter with no break in it, or words of another script.
std::string generate_text(std::mt19937_64& rng, const Script& script, std::size_t words) {
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // True for about `percent` draws in 100. A call takes a draw from the shared generator, so
  // adding, removing or moving one changes the texts and configurations that follow it.
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  std::string text;
  if (chance(20)) text += "  \n ";
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) {
      text += script.joiner;
      if (chance(10)) text += chance(50) ? "   " : "\n";
    }
    if (chance(4)) {
      // substr counts bytes: the words of ja, th and zh begin with characters of three bytes in
      // UTF-8, so three bytes take one whole character. The tag is compared as a std::string
      // because == on two char pointers would compare addresses.
      const std::string letter = pick(script.words).substr(0, script.tag == std::string("en") ? 1 : 3);
      const auto run = std::uniform_int_distribution<std::size_t>(20, 200)(rng);
      for (std::size_t k = 0; k < run; ++k) text += letter;
    } else if (chance(5)) {
      // The draw covers the whole table, so the word may also come from the text's own script.
      text += pick(scripts()[std::uniform_int_distribution<std::size_t>(0, scripts().size() - 1)(rng)].words);
    } else {
      text += pick(script.words);
    }
    if (chance(25)) text += pick(script.marks);
  }
  if (chance(20)) text += " \t ";
  return text;
}

// Returns no configuration at all in about 15 of 100 calls; otherwise fields that are not drawn
// stay unset, so the defaults are compared too.
std::optional<SegmentationConfigInput> generate_config(std::mt19937_64& rng, const Script& script) {
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  if (chance(15)) return std::nullopt;
  SegmentationConfigInput c;
  if (!chance(10)) c.source_language = script.tag;
  if (chance(30)) c.max_chars_per_line = std::uniform_int_distribution<std::size_t>(1, 60)(rng);
  if (chance(30)) c.max_lines = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
  // Overwrites whatever limits were drawn above. Both are the largest size_t, so a product of the
  // two would wrap around.
  if (chance(5)) {
    c.max_lines = std::numeric_limits<std::size_t>::max();
    c.max_chars_per_line = std::numeric_limits<std::size_t>::max();
  }
  if (chance(10)) c.hard_pause_ms = 0.0;  // every boundary becomes a hard one
  if (chance(10)) c.soft_pause_ms = 0.0;
  return c;
}

// The pieces, or the error's message.
std::variant<Pieces, std::string> outcome(auto&& align) {
  // Turning an exception into its message lets errors be compared like results: two outcomes are
  // equal when both are pieces or both are messages, with the same content. Pieces on one side and
  // an error on the other make a mismatch.
  try {
    return align();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Runs both implementations on the same input. A mismatch is recorded without ending the test, and
// the message carries the count and the text needed to repeat it.
void expect_same(std::string_view text, std::uint64_t count, const std::optional<SegmentationConfigInput>& config,
                 const std::string& what) {
  const auto now = outcome([&] { return align_to_count::align_text_to_count(text, count, config); });
  const auto before = outcome([&] { return align_to_count_reference::align_text_to_count(text, count, config); });
  EXPECT_EQ(now, before) << what << "\ncount " << count << "\ntext [" << text << "]";
}

}  // namespace

TEST(AlignToCountEquivalence, GeneratedTextsGiveThePreviousPieces) {
  for (const Script& script : scripts()) {
    // Seeding from the tag gives a script its own sequence, so its texts don't depend on the place
    // of the script in the table or on how many draws the others made.
    std::mt19937_64 rng(0x7e55a11e ^ std::hash<std::string>{}(script.tag));
    for (int round = 0; round < 150; ++round) {
      // The first 100 rounds use texts of 1 to 12 words, the last 50 go up to 80.
      const auto words = std::uniform_int_distribution<std::size_t>(1, round < 100 ? 12 : 80)(rng);
      const std::string text = generate_text(rng, script, words);
      const auto config = generate_config(rng, script);
      const std::string what = std::string(script.tag) + " round " + std::to_string(round);
      // More pieces asked for than the text has units: it comes back whole.
      const std::uint64_t beyond = text.size() + 2;
      std::vector<std::uint64_t> counts = {1, 2, 3, beyond, std::numeric_limits<std::uint64_t>::max()};
      // The upper bound grows with the text: one word gives counts from 2 to 6, twelve words from
      // 2 to 39, so counts fall both below and above the number of words.
      for (int k = 0; k < 6; ++k) counts.push_back(std::uniform_int_distribution<std::uint64_t>(2, words * 3 + 3)(rng));
      for (std::uint64_t count : counts) expect_same(text, count, config, what);
      // Stops after the first round with a mismatch, once all its counts have been compared, so
      // that one bad text doesn't flood the output.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Here one generator serves all scripts in turn, so a change to an earlier script's words also
// changes the texts of the later ones.
TEST(AlignToCountEquivalence, LongTextsWithManyPieces) {
  std::mt19937_64 rng(20261217);
  for (const Script& script : scripts()) {
    const std::string text = generate_text(rng, script, 1500);
    // These are bytes per piece, since text.size() counts bytes: a text of 9000 bytes is cut into
    // 225, 1000 and 3000 pieces. In a script of three-byte characters the last asks for about one
    // piece a character.
    for (const std::size_t per_piece : {40u, 9u, 3u}) {
      // The list is built anew for each piece size, so the second configuration is a fresh draw
      // each time.
      for (const auto& config : {std::optional<SegmentationConfigInput>{}, generate_config(rng, script)})
        expect_same(text, text.size() / per_piece, config, std::string(script.tag) + " long");
    }
  }
}

// Fixed inputs at the edges: 14 texts, 3 configurations and 8 counts make 336 comparisons. This is
// the one test here that asks for zero pieces.
TEST(AlignToCountEquivalence, OddInputs) {
  SegmentationConfigInput hard;
  hard.hard_pause_ms = 0.0;
  SegmentationConfigInput tight;
  tight.max_chars_per_line = 1;
  const std::vector<std::optional<SegmentationConfigInput>> configs = {std::nullopt, hard, tight};
  // The texts cover nothing to cut, marks without words, combining accents with and without a base
  // letter, joined emoji, runs without a break, and bytes that are not valid UTF-8. The last needs
  // its explicit length of 15 (3 + 1 + 11), or the string would end at the nul.
  const std::vector<std::string> texts = {
      "",
      "   \n\t ",
      "x",
      ", . , !",
      "...",
      "a b",
      "e\u0301",
      "\u0301\u0301\u0301 a",
      "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA \U0001F468\u200D\U0001F469\u200D\U0001F467",
      std::string(300, 'a'),
      std::string(40, 'a') + " " + std::string(40, 'b') + " " + std::string(40, 'c'),
      "one. two. three. four. five. six. seven.",
      "\xff\xfe broken \xc3 bytes",
      std::string("nul\0inside text", 15),
  };
  for (const auto& text : texts)
    for (const auto& config : configs)
      for (std::uint64_t count : {0ull, 1ull, 2ull, 3ull, 7ull, 50ull, 400ull, 18446744073709551615ull})
        expect_same(text, count, config, "odd input");
}
