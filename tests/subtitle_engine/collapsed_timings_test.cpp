// Transcripts whose word timings collapse: many words at one instant, overlapping
// words, words of a millisecond. Every word that normalisation keeps comes out in
// exactly one cue, in order, every cue has a start before its end, and a cue that took
// over the words of a neighbour with no time of its own has the lines of the layout.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "subtitle_engine/cue_smoothing.hpp"
#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"
#include "subtitle_engine/segmentation.hpp"
#include "support/test_host.hpp"
#include "util/utf8.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace se = tessaline::subtitle_engine;

namespace {

// The visible characters of a text: white space and punctuation left out, so that the
// words of a transcript and the lines of its cues compare whatever the spacing, the
// punctuation attached to units and the re-cutting of scripts without spaces.
std::u32string letters_of(const std::string& text) {
  std::u32string out;
  for (char32_t c : utf8::decode(text)) {
    if (c == U' ' || c == U'\t' || c == U'\n' || c == 0x3000) continue;
    if (se::normalization::is_opening_punct(c) || se::normalization::is_closing_punct(c)) continue;
    out.push_back(c);
  }
  return out;
}

// The words normalisation keeps, in input order (zero-length words and other types go).
std::u32string kept_words(const std::vector<se::TimedTokenInput>& tokens) {
  std::u32string out;
  for (const auto& t : tokens) {
    if (t.type != "word" || !std::isfinite(t.start) || !std::isfinite(t.end)) continue;
    const double start = std::max(t.start, 0.0), end = std::max(t.end, start);
    if (end - start < 0x1p-52) continue;
    out += letters_of(t.token);
  }
  return out;
}

std::u32string shown_words(const std::vector<se::SubtitleBlockOutput>& blocks) {
  std::u32string out;
  for (const auto& b : blocks) {
    for (const auto& line : b.lines) out += letters_of(line);
  }
  return out;
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) utf8::append(out, c);
  return out;
}

// Fails with the place where the two streams part, a little of each around it.
void expect_same_words(const std::u32string& kept, const std::u32string& shown) {
  if (kept == shown) return;
  std::size_t at = 0;
  while (at < kept.size() && at < shown.size() && kept[at] == shown[at]) ++at;
  const std::size_t from = at > 30 ? at - 30 : 0;
  ADD_FAILURE() << "words differ at character " << at << " (" << kept.size() << " kept, " << shown.size()
                << " shown)\n  kept:  " << utf8(kept.substr(from, 80)) << "\n  shown: " << utf8(shown.substr(from, 80));
}

void expect_ordered_times(const std::vector<se::SubtitleBlockOutput>& blocks) {
  double prev_start = -1;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    EXPECT_LT(b.start_time, b.end_time) << "cue " << i;
    EXPECT_GE(b.start_time, prev_start) << "cue " << i;
    EXPECT_EQ(b.start_time, se::cue_smoothing::round_centi(b.start_time)) << "cue " << i;
    EXPECT_EQ(b.end_time, se::cue_smoothing::round_centi(b.end_time)) << "cue " << i;
    EXPECT_FALSE(b.lines.empty()) << "cue " << i;
    prev_start = b.start_time;
  }
}

// Six words of 0.3 s, `bunch` words of 1 ms all at `at` seconds, six words of 0.3 s
// from the end of the bunch.
Json bunch_transcript(std::size_t bunch, double at) {
  Json tokens = Json::array();
  double t = 0;
  for (int i = 0; i < 6; ++i, t += 0.3) tokens.push_back({{"token", "before" + std::to_string(i)}, {"type", "word"}, {"start", t}, {"end", t + 0.3}});
  for (std::size_t i = 0; i < bunch; ++i) {
    tokens.push_back({{"token", "word" + std::to_string(i)}, {"type", "word"}, {"start", at}, {"end", at + 0.001}});
  }
  t = at + 0.001;
  for (int i = 0; i < 6; ++i, t += 0.3) tokens.push_back({{"token", "after" + std::to_string(i)}, {"type", "word"}, {"start", t}, {"end", t + 0.3}});
  return tokens;
}

TEST(CollapsedTimingsTest, WordsAtOneInstantThroughInvoke) {
  struct Case {
    const char* name;
    std::size_t bunch;
    double at;
    Json config;
  };
  const Case cases[] = {
      {"twenty words between two cues", 20, 2.10, {{"sourceLanguage", "en"}}},
      {"five words at the end of a cue, two lines",
       5,
       1.80,
       {{"sourceLanguage", "en"}, {"maxLines", 2}, {"maxCharsPerLine", 42}, {"minDurationMs", 833}, {"maxDurationMs", 7000}}},
  };
  TempDir dir;
  std::string calls = Json{{"cmd", "set_current_user"}, {"args", {{"userId", "user-1"}}}}.dump() + "\n";
  for (const Case& c : cases) {
    Json args = {{"tokens", bunch_transcript(c.bunch, c.at)}, {"config", c.config}};
    calls += Json{{"cmd", "build_subtitle_blocks_from_timed_tokens"}, {"args", args}}.dump() + "\n";
  }
  write_file(dir / "calls.jsonl", calls);
  const std::string out = sh_output("HOME='" + dir.path().string() + "' XDG_DATA_HOME='" + dir.path().string() +
                                    "' '" + invoke_tool_path().string() + "' < '" + (dir / "calls.jsonl").string() + "'");
  std::vector<Json> answers;
  for (std::size_t pos = 0, nl; pos < out.size(); pos = nl + 1) {
    nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    if (nl > pos) answers.push_back(Json::parse(out.substr(pos, nl - pos)));
  }
  ASSERT_EQ(answers.size(), std::size(cases) + 1) << out;
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const Json& answer = answers[k + 1];
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::vector<std::string> expected, shown;
    for (const Json& t : bunch_transcript(c.bunch, c.at)) expected.push_back(t.at("token").get<std::string>());
    double prev_start = -1;
    for (const Json& b : answer["ok"]) {
      const double s = b.at("startTime").get<double>(), e = b.at("endTime").get<double>();
      EXPECT_LT(s, e) << b.dump();
      EXPECT_GE(s, prev_start) << b.dump();
      prev_start = s;
      for (const Json& line : b.at("lines")) {
        std::string l = line.get<std::string>();
        for (std::size_t p = 0, q; p < l.size(); p = q + 1) {
          q = l.find(' ', p);
          if (q == std::string::npos) q = l.size();
          if (q > p) shown.push_back(l.substr(p, q - p));
        }
      }
    }
    EXPECT_EQ(shown, expected) << answer.dump(1);
  }
}

// Transcripts as speech recognisers give them where they lose track: bunches of words
// at one instant of 1-10 ms each, words overlapping the ones before (some starting
// before the previous cue), words from 1 ms to 1.5 s, punctuation attached, on its
// own and opening, zero-length words (which are dropped), two speakers, and for Thai
// the spacing tokens that become pause marks.
std::vector<se::TimedTokenInput> messy_transcript(std::mt19937& rng, const std::string& lang, std::size_t events) {
  static const std::vector<std::string> en = {"so", "and", "however", "we", "talked", "about", "it", "yesterday",
                                              "internationalisation", "because", "I", "think", "that's", "fine"};
  static const std::vector<std::string> ja = {"今日", "は", "天気", "が", "いい", "です", "ね", "しかし", "私", "も",
                                              "行", "き", "ま", "す", "字幕", "東京都庁舎の展望台"};
  static const std::vector<std::string> th = {"สวัสดี", "ครับ", "วันนี้", "เรา", "จะ", "ไป", "ตลาด", "กัน", "นะ",
                                              "แต่", "และ", "ไหม", "หรือ", "ยัง", "ประเทศไทยมีจังหวัดมากมาย"};
  static const std::vector<std::string> closing = {",", ".", "?", "!", "、", "。", "…", "\"", "—"};
  const auto& vocab = lang == "ja" ? ja : lang == "th" ? th : en;
  auto die = [&](int sides) { return static_cast<int>(rng() % static_cast<unsigned>(sides)); };
  auto ms = [](long v) { return static_cast<double>(v) / 1000.0; };
  std::vector<se::TimedTokenInput> out;
  std::string speaker = "A";
  long t = die(500);  // milliseconds
  auto word = [&](long start, long end) {
    se::TimedTokenInput w;
    w.token = vocab[static_cast<std::size_t>(die(static_cast<int>(vocab.size())))];
    const int roll = die(100);
    if (roll < 4) w.token = "(" + w.token;
    if (roll >= 82) w.token += closing[static_cast<std::size_t>(die(static_cast<int>(closing.size())))];
    w.type = "word";
    w.start = ms(start);
    w.end = ms(end);
    if (die(10) < 9) w.speaker_id = speaker;
    const std::optional<std::string> who = w.speaker_id;
    out.push_back(std::move(w));
    if (die(100) < 5) out.push_back({die(2) ? "." : "(", "punctuation", ms(end), ms(end), who, {}, {}});
    if (lang == "th" && die(100) < 25) out.push_back({"", "spacing", ms(end + 50), ms(end + 150), {}, {}, {}});
  };
  for (std::size_t e = 0; e < events; ++e) {
    if (die(100) < 3) speaker = speaker == "A" ? "B" : "A";
    const int kind = die(100);
    if (kind < 15) {  // a bunch at one instant
      const int n = 2 + die(49);
      long longest = 0;
      for (int i = 0; i < n; ++i) {
        const long d = 1 + die(10);
        longest = std::max(longest, d);
        word(t, t + d);
      }
      t += die(3) ? longest : 0;
    } else if (kind < 25) {  // overlapping the words before, by up to 1.5 s
      const long start = std::max(0L, t - 1 - die(1500));
      const long end = start + 1 + die(1500);
      word(start, end);
      t = std::max(t, end);
    } else if (kind < 28) {  // a zero-length word, or one ending before it starts
      out.push_back({"gone", "word", ms(t), ms(t - die(2) * 100), speaker, {}, {}});
    } else {  // a word from 1 ms to 1.5 s, log-uniform
      const long d = std::lround(std::exp(std::uniform_real_distribution<double>(0, std::log(1500.0))(rng)));
      word(t, t + d);
      t += d;
    }
    static const long kPauses[] = {0, 0, 1, 20, 100, 300, 500, 900, 2000};
    t += kPauses[die(9)];
  }
  return out;
}

// Words of a line: the pieces between spaces.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t p = 0, q; p < line.size(); p = q + 1) {
    q = line.find(' ', p);
    if (q == std::string::npos) q = line.size();
    if (q > p) out.push_back(line.substr(p, q - p));
  }
  return out;
}

// A cue with more lines than maxLines (words that took over a collapsed neighbour's)
// has the lines the line layout makes: each within the line limit unless it is one
// word too wide for any line, and none that the next line's first word would still
// fit after (with the space between them). A piece of a word too wide for a whole cue
// (cut by grapheme clusters) stands on a line of its own, as the layout leaves it.
void expect_laid_out_lines(const std::vector<se::SubtitleBlockOutput>& blocks, const se::SegmentationConfig& config,
                           const std::vector<se::TimedTokenInput>& tokens) {
  std::set<std::u32string> whole;
  for (const auto& t : tokens) whole.insert(letters_of(t.token));
  auto piece_of_a_word = [&](const std::string& word) {
    const std::u32string letters = letters_of(word);
    if (letters.empty() || whole.count(letters)) return false;
    return std::any_of(whole.begin(), whole.end(), [&](const std::u32string& w) {
      return w.size() > letters.size() && w.find(letters) != std::u32string::npos;
    });
  };
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& lines = blocks[i].lines;
    if (lines.size() <= config.max_lines) continue;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto words = words_of(lines[k]);
      const std::size_t len = se::lexical_units::display_length(lines[k]);
      EXPECT_TRUE(len <= config.max_chars_per_line || words.size() == 1)
          << "cue " << i << " line " << k << " \"" << lines[k] << "\" is wider than " << config.max_chars_per_line;
      if (k + 1 == lines.size() || words.empty()) continue;
      const auto next = words_of(lines[k + 1]);
      if (next.empty() || piece_of_a_word(words.back()) || piece_of_a_word(next.front())) continue;
      EXPECT_GT(len + 1 + se::lexical_units::display_length(next.front()), config.max_chars_per_line)
          << "cue " << i << " line " << k << " \"" << lines[k] << "\" leaves out \"" << next.front()
          << "\" of the next line, which fits after it";
    }
  }
}

// The shapes of cues that took over a collapsed neighbour, as forced alignment gave
// them: a sentence, then the first words of the next one squeezed into its last
// instant (a few hundred microseconds each), then the rest of that sentence at 0.3 s
// a word. The squeezed words make a cue with no time of its own, which hands them to
// the cue after it, of its own clause group: that cue lays the words of both out
// afresh, in more lines than maxLines when they take more.
TEST(CollapsedTimingsTest, ACueThatTookOverItsNeighbourLaysAllItsWordsOut) {
  struct Case {
    const char* squeezed;
    const char* rest;
    std::size_t max_chars;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"time is the time spent by the kernel executing",
       "in system mode on behalf of the process (e.g.,",
       42,
       {"time is the time spent by the kernel", "executing in system mode on behalf of the", "process (e.g.,"}},
      {"enables the administrator to choose",
       "how applications authenticate users.",
       32,
       {"enables the administrator to", "choose how applications", "authenticate users."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squeezed);
    std::vector<se::TimedTokenInput> tokens;
    double t = 0.5;
    auto add = [&](const std::string& word, double length) {
      tokens.push_back({word, "word", t, t + length, std::string("A"), {}, {}});
      t += length;
    };
    for (const char* w : {"The", "option", "is", "documented."}) add(w, 0.3);
    for (const auto& w : words_of(c.squeezed)) add(w, 0.0005);
    for (const auto& w : words_of(c.rest)) add(w, 0.3);
    se::SegmentationConfigInput input;
    input.source_language = "en";
    input.max_lines = 2;
    input.max_chars_per_line = c.max_chars;
    const auto blocks = se::segmentation::build_subtitle_blocks_internal(tokens, input);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].lines, (std::vector<std::string>{"The option is documented."}));
    EXPECT_EQ(blocks[1].lines, c.lines);
    expect_ordered_times(blocks);
    expect_laid_out_lines(blocks, se::SegmentationConfig::from_input(input), tokens);
  }
}

TEST(CollapsedTimingsTest, EveryKeptWordOnceInOrderWithOrderedCues) {
  struct Config {
    const char* name;
    se::SegmentationConfigInput input;
  };
  std::vector<Config> configs(5);
  configs[0].name = "default";
  configs[1].name = "two lines of 42, 833 to 7000 ms";
  configs[1].input.max_lines = 2;
  configs[1].input.max_chars_per_line = 42;
  configs[1].input.min_duration_ms = 833;
  configs[1].input.max_duration_ms = 7000;
  configs[2].name = "narrow lines, short cues";
  configs[2].input.max_lines = 3;
  configs[2].input.max_chars_per_line = 8;
  configs[2].input.target_cue_ms = 1000;
  configs[2].input.max_cue_ms = 2000;
  configs[3].name = "two cues a group";
  configs[3].input.max_chars_per_line = 16;
  configs[3].input.max_cues = 2;
  configs[4].name = "no minimum duration";
  configs[4].input.min_duration_ms = 0;
  configs[4].input.max_duration_ms = 3000;

  std::mt19937 rng(20261217);
  for (const std::string lang : {"en", "ja", "th"}) {
    for (const Config& config : configs) {
      for (int round = 0; round < 6; ++round) {
        const std::size_t events = 40 + 40 * static_cast<std::size_t>(round);
        const auto tokens = messy_transcript(rng, lang, events);
        se::SegmentationConfigInput input = config.input;
        input.source_language = lang;
        SCOPED_TRACE(lang + ", " + config.name + ", round " + std::to_string(round));
        const auto blocks = se::segmentation::build_subtitle_blocks_internal(tokens, input);
        expect_same_words(kept_words(tokens), shown_words(blocks));
        expect_ordered_times(blocks);
        expect_laid_out_lines(blocks, se::SegmentationConfig::from_input(input), tokens);
        if (::testing::Test::HasFailure()) return;  // one failing transcript tells enough
      }
    }
  }
}

}  // namespace
