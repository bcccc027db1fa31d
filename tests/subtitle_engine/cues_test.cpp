/*
 * Checks how timed word units become subtitle cues by calling each step directly: cutting clause
 * groups into cues, joining short cues, settling times, breaking text into lines, and passing on
 * the units of cues left without duration. Small builders make the units, boundary candidates and
 * cues, and the tests compare text, times and group data against hand-computed results. A
 * candidate at position p stands for the boundary after unit p. Text widths are counted in
 * grapheme clusters, times in seconds. Tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "subtitle_engine/cue_resolution.hpp"
#include "subtitle_engine/cue_smoothing.hpp"
#include "subtitle_engine/layout_constraints.hpp"
#include "subtitle_engine/lexical_units.hpp"

using namespace tessaline::subtitle_engine;
using R = BoundaryReason;

namespace {

// Sets the unit's own times and its span times to the same values, so a test built on this helper
// cannot tell which pair the code under test reads.
LexicalUnit unit(std::string text, double start, double end, std::string trailing = "") {
  LexicalUnit u;
  u.text = std::move(text);
  u.start = u.span_start = start;
  u.end = u.span_end = end;
  u.trailing_punct = std::move(trailing);
  return u;
}

BoundaryCandidate cand(std::size_t pos, std::vector<R> reasons) { return BoundaryCandidate{std::move(reasons), pos}; }

// Two blocks built with the defaults share speaker "S" and group "g"; a test about speakers or
// groups has to pass its own. The unit range is left unset, see ranged() for cues that know their
// units.
InternalBlock block(std::string text, double start, double end, std::optional<std::string> speaker = "S",
                    std::string group = "g") {
  InternalBlock b;
  b.lines = {std::move(text)};
  b.start = start;
  b.end = end;
  b.speaker_id = std::move(speaker);
  b.clause_group_id = std::move(group);
  return b;
}

// Words of `n` letters each lasting 0.4 s, 0.1 s apart, with plain word gaps.
std::vector<LexicalUnit> words(std::size_t count, std::size_t letters = 4) {
  std::vector<LexicalUnit> out;
  // Each word repeats its own letter, so the text of a cue shows which units it holds: unit 1 is
  // "bbbb" from 0.5 to 0.9. The letters start over after 26 words.
  for (std::size_t i = 0; i < count; ++i) out.push_back(unit(std::string(letters, 'a' + i % 26), i * 0.5, i * 0.5 + 0.4));
  return out;
}
std::vector<BoundaryCandidate> word_gaps(std::size_t units) {
  std::vector<BoundaryCandidate> out;
  // Written as p + 1 < units so that a count of zero does not wrap around. The last unit gets no
  // candidate because nothing follows it: three units give positions 0 and 1.
  for (std::size_t p = 0; p + 1 < units; ++p) out.push_back(cand(p, {R::WordGap}));
  return out;
}

TEST(CueResolutionTest, UuidsAreVersion4) {
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth is the variant. Upper-case digits do not match.
  static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = cue_resolution::new_uuid_v4(), b = cue_resolution::new_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, kForm)) << a;
  EXPECT_NE(a, b);
}

TEST(CueResolutionTest, GroupsAndIndices) {
  SegmentationConfig cfg;
  auto units = words(3);
  auto cands = word_gaps(3);
  // Units and candidates alone give nothing; cues come only from the clause groups passed in.
  EXPECT_TRUE(cue_resolution::resolve_cues(units, cands, {}, cfg).empty());
  // An empty group still counts; a group of one unit gives one cue with its text and times.
  auto out = cue_resolution::resolve_cues(units, cands, {{std::nullopt, 1, 1, 0}, {std::nullopt, 1, 2, 4}}, cfg);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lines, std::vector<std::string>{"bbbb"});
  // The empty group took index 0, so the second group is number 1. The 4 in its initializer comes
  // back as the sentence index.
  EXPECT_EQ(out[0].clause_group_index, 1u);
  EXPECT_EQ(out[0].sentence_index, 4u);
  EXPECT_EQ(out[0].start, 0.5);
  EXPECT_EQ(out[0].end, 0.9);
  // A unit that shows nothing gives no cue.
  std::vector<LexicalUnit> empty{unit("", 0, 1)};
  EXPECT_TRUE(cue_resolution::resolve_cues(empty, {}, {{std::nullopt, 0, 1, 0}}, cfg).empty());
}

TEST(CueResolutionTest, HardBoundaryAlwaysEndsTheCue) {
  SegmentationConfig cfg;
  auto units = words(3);
  // All three words together are 14 clusters and 1.4 s and would fit one cue, so only the speaker
  // change after unit 0 can cause the cut. Both cues still belong to one clause group and must
  // share its id.
  std::vector<BoundaryCandidate> cands{cand(0, {R::SpeakerChange, R::WordGap}), cand(1, {R::WordGap})};
  auto out = cue_resolution::resolve_cues(units, cands, {{std::nullopt, 0, 3, 0}}, cfg);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].lines[0], "aaaa");
  EXPECT_EQ(out[1].lines[0], "bbbb cccc");
  EXPECT_EQ(out[0].clause_group_id, out[1].clause_group_id);
}

TEST(CueResolutionTest, PunctuationOnlyUnitsDoNotSetTimes) {
  std::vector<LexicalUnit> units{unit("", 0.0, 0.2, "\u2014"), unit("Hi", 0.5, 1.0), unit("", 1.2, 1.5, "!")};
  std::vector<InternalBlock> out;
  // The range is inclusive at both ends: 0 to 2 covers all three units. The dash and the
  // exclamation mark appear in the text, but the cue runs from 0.5 to 1.0, the times of "Hi", not
  // from 0.0 to 1.5.
  cue_resolution::emit_cue(out, units, 0, 2, 0, 0, "g");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lines[0], "\u2014 Hi!");
  EXPECT_EQ(out[0].start, 0.5);
  EXPECT_EQ(out[0].end, 1.0);
  out.clear();
  // A range whose last unit lies before its first is empty and must add no cue.
  cue_resolution::emit_cue(out, units, 2, 1, 0, 0, "g");
  EXPECT_TRUE(out.empty());
}

TEST(CueResolutionTest, GroupShorterThanTargetIsCutAtAFullStop) {
  SegmentationConfig cfg;
  // 2.9 s in all, below targetCueMs; the full stop lies in the middle band and leaves
  // a tail of 16 clusters and 1.16 s.
  const double d = 0.58;
  std::vector<LexicalUnit> units{unit("Short", 0 * d, 1 * d), unit("one", 1 * d, 2 * d), unit("more", 2 * d, 3 * d, "."),
                                 unit("another", 3 * d, 4 * d), unit("sentence", 4 * d, 5 * d)};
  std::vector<BoundaryCandidate> cands{cand(0, {R::WordGap}), cand(1, {R::WordGap}),
                                       cand(2, {R::StrongPunctuation, R::WordGap}), cand(3, {R::WordGap})};
  auto out = cue_resolution::resolve_cues(units, cands, {{std::nullopt, 0, 5, 0}}, cfg);
  // The second cue holds units 3 and 4, from 1.74 to 2.9. Its 1.16 s is only just above the 1.1 s
  // minimum tail, so a smaller d would make the cut invalid.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].lines[0], "Short one more.");
  EXPECT_EQ(out[1].lines[0], "another sentence");
}

TEST(CueResolutionTest, OverflowCutsAtTheBestClassNearTheMiddle) {
  SegmentationConfig cfg;
  cfg.max_chars_per_line = 20;  // B = 20: "aaaa bbbb cccc dddd e" overflows at unit 4
  auto units = words(8);
  auto cands = word_gaps(8);
  auto out = cue_resolution::resolve_cues(units, cands, {{std::nullopt, 0, 8, 0}}, cfg);
  std::size_t covered = 0;
  for (const auto& b : out) {
    // Lines of k four-letter words are 5k - 1 clusters long: 4, 9, 14, 19, then 24. Four words are
    // therefore the most a cue can hold here.
    EXPECT_LT(b.lines[0].size(), 20u) << b.lines[0];
    // Turns a line length back into a word count, for example (19 + 1) / 5 = 4. A sum of 8 over
    // the cues shows that no word was dropped or shown twice.
    covered += (b.lines[0].size() + 1) / 5;
  }
  EXPECT_EQ(covered, 8u);
  // A unit that alone fills the budget ends up alone.
  std::vector<LexicalUnit> wide{unit("aa", 0, 0.4), unit(std::string(25, 'x'), 0.5, 0.9), unit("bb", 1.0, 1.4)};
  out = cue_resolution::resolve_cues(wide, word_gaps(3), {{std::nullopt, 0, 3, 0}}, cfg);
  // The 25 clusters of the middle unit exceed the budget of 20 by themselves. The unit is not cut
  // at this step; its neighbours just cannot share a cue with it.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].lines[0], std::string(25, 'x'));
}

TEST(CueResolutionTest, BudgetedSplitPositions) {
  auto units = words(6);
  // Without candidates: one unit in each trailing piece.
  EXPECT_EQ(cue_resolution::select_budgeted_split_positions(0, 5, 2, units, {}, 1, 42),
            (std::vector<std::size_t>{3, 4}));
  // A range of one unit has no inner boundary, so fewer cuts come back than were asked for.
  EXPECT_TRUE(cue_resolution::select_budgeted_split_positions(3, 3, 2, units, {}, 1, 42).empty());
  // Even pieces: six 4-letter words in two pieces cut after the third.
  EXPECT_EQ(cue_resolution::select_budgeted_split_positions(0, 5, 1, units, word_gaps(6), 1, 20),
            (std::vector<std::size_t>{2}));
  // A better class wins over evenness when both fit; hard candidates are never chosen.
  std::vector<BoundaryCandidate> cands = word_gaps(6);
  // Cutting after unit 1 gives pieces of 9 and 19 clusters, which both fit 20, so the clause mark
  // may win. The even 14 and 14 cut after unit 2 is ruled out by its speaker change, set on the
  // next line.
  cands[1].reasons = {R::ClausePunctuation, R::WordGap};
  cands[2].reasons = {R::SpeakerChange, R::WordGap};
  EXPECT_EQ(cue_resolution::select_budgeted_split_positions(0, 5, 1, units, cands, 1, 20),
            (std::vector<std::size_t>{1}));
  // The last cut keeps a final piece of at least ceil(0.3 x B) clusters before it
  // looks at evenness: ideal = 24 / 2 = 12, left(2) = 14 is nearer, but its right
  // piece (9) falls 4 short of 13, so position 1 (right 14) wins.
  auto five = words(5);
  std::vector<BoundaryCandidate> near{cand(1, {R::WordGap}), cand(2, {R::WordGap})};
  EXPECT_EQ(cue_resolution::select_budgeted_split_positions(0, 4, 1, five, near, 1, 42),
            (std::vector<std::size_t>{1}));
  // With room for the final piece, evenness decides.
  EXPECT_EQ(cue_resolution::select_budgeted_split_positions(0, 4, 1, five, near, 1, 20),
            (std::vector<std::size_t>{2}));
}

TEST(CueResolutionTest, MaxCuesPlanning) {
  SegmentationConfig cfg;
  cfg.max_chars_per_line = 10;
  auto units = words(6);  // 29 clusters in all
  auto cands = word_gaps(6);
  // Two words take 9 clusters and three take 14, so with 10 per line the six words need exactly
  // the three cues allowed.
  cfg.max_cues = 3;
  auto out = cue_resolution::resolve_cues(units, cands, {{std::nullopt, 0, 6, 0}}, cfg);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].lines[0], "aaaa bbbb");
  EXPECT_EQ(out[1].lines[0], "cccc dddd");
  EXPECT_EQ(out[2].lines[0], "eeee ffff");
  // maxCues 1: a group that fits the budget is one cue whatever its duration.
  SegmentationConfig one;
  one.max_cues = 1;
  std::vector<LexicalUnit> slow{unit("one", 0, 4), unit("two", 4, 9)};
  out = cue_resolution::resolve_cues(slow, word_gaps(2), {{std::nullopt, 0, 2, 0}}, one);
  ASSERT_EQ(out.size(), 1u);
  // The cue keeps its full 9 s here; cutting cues down to the longest duration is the work of
  // settle_cue_timing.
  EXPECT_EQ(out[0].end, 9.0);
  one.max_cues = 0;
  // A limit of zero must not lose the text: this group still comes out as one cue.
  EXPECT_EQ(cue_resolution::resolve_cues(slow, word_gaps(2), {{std::nullopt, 0, 2, 0}}, one).size(), 1u);
}

TEST(CueResolutionTest, HighQualityCandidateTiesTakeTheEarlier) {
  SegmentationConfig cfg;
  // Window 0..5 (n = 6): middle 3.0; positions 2 and 4 are equally far, 2 wins.
  std::vector<LexicalUnit> units;
  // Each word is 5 clusters and 0.9 s long, so one word alone is too short a tail on both counts,
  // while two words (11 clusters, 1.9 s) are enough.
  for (int i = 0; i < 6; ++i) units.push_back(unit("wordy", i * 1.0, i * 1.0 + 0.9));
  std::vector<BoundaryCandidate> cands = word_gaps(6);
  cands[2].reasons = {R::ClausePunctuation, R::WordGap};
  cands[4].reasons = {R::ClausePunctuation, R::WordGap};
  EXPECT_EQ(cue_resolution::find_high_quality_candidate(0, 5, 6, units, cands, cfg), std::optional<std::size_t>(2));
  cands[2].reasons = {R::LanguageClause, R::WordGap};  // better class wins whatever the distance
  EXPECT_EQ(cue_resolution::find_high_quality_candidate(0, 5, 6, units, cands, cfg), std::optional<std::size_t>(2));
  // A soft pause is not a high-quality place, and position 4 leaves too short a tail.
  cands[2].reasons = {R::SoftPause, R::WordGap};
  // Both places are refused, for different reasons, so the result is empty rather than a
  // second-best position.
  EXPECT_EQ(cue_resolution::find_high_quality_candidate(0, 5, 6, units, cands, cfg), std::nullopt);
  // A tail shorter than 1.1 s or 6 clusters refuses the cut.
  EXPECT_FALSE(cue_resolution::tail_ok(4, 5, units, 6, 1100.0));
  EXPECT_TRUE(cue_resolution::tail_ok(3, 5, units, 6, 1100.0));
  // A cut after the last unit leaves no tail at all, and an empty tail cannot be too short.
  EXPECT_TRUE(cue_resolution::tail_ok(5, 5, units, 6, 1100.0));
}

TEST(CueSmoothingTest, MergeShortCues) {
  SegmentationConfig cfg;
  struct Case {
    const char* name;
    InternalBlock a, b;
    std::size_t count;
  };
  // Each refused case breaks one condition. The first pair merges: 4 + 1 + 20 = 25 clusters, 2.0
  // s, with a gap of 0.3 s. A gap of 0.8 s stops it, and so does a speaker beside a missing one.
  // Two texts of 15 clusters stay apart although the first lasts only 0.5 s, so shortness is
  // judged by text. A total of 6.1 s is too long, and 4 + 1 + 40 = 45 clusters exceed the budget.
  const Case cases[] = {
      {"short then longer", block("Yes,", 0, 0.5), block("that is what I meant", 0.8, 2.0), 1},
      {"gap at hard pause", block("Yes,", 0, 0.5), block("that is what I meant", 1.3, 2.0), 2},
      {"different speakers", block("Yes,", 0, 0.5, "S"), block("that is what I meant", 0.8, 2.0, "T"), 2},
      {"speaker and none", block("Yes,", 0, 0.5, "S"), block("that is what I meant", 0.8, 2.0, std::nullopt), 2},
      {"both long", block("fifteen letters", 0, 0.5), block("fifteen letters", 0.6, 2.0), 2},
      {"too long together", block("Yes,", 0, 1.0), block("that is what I meant", 1.1, 6.1), 2},
      {"over budget", block("Yes,", 0, 0.5), block(std::string(40, 'x'), 0.6, 2.0), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalBlock b = c.b;
    // The cues get different clause groups to show that this does not prevent a merge; the joined
    // cue keeps the id of the first.
    b.clause_group_id = "other";
    auto out = cue_smoothing::merge_short_cues({c.a, b}, cfg);
    ASSERT_EQ(out.size(), c.count);
    if (c.count == 1) {
      EXPECT_EQ(out[0].lines, std::vector<std::string>{"Yes, that is what I meant"});
      EXPECT_EQ(out[0].clause_group_id, "g");
      EXPECT_EQ(out[0].end, 2.0);
      EXPECT_EQ(out[0].start, 0.0);
    }
  }
}

TEST(CueSmoothingTest, SettleTiming) {
  SegmentationConfig cfg;
  struct Case {
    const char* name;
    std::vector<InternalBlock> in;
    std::vector<std::pair<double, double>> times;
  };
  // A cue of 0.5 s lacks 0.6 s to the 1.1 s minimum and gains 0.3 s on each side, 4.7 to 5.8; at
  // zero all of it goes to the end. Widening leaves 0.04 s to the neighbours, so the squeezed cue
  // stays short. Nine seconds are cut to seven. A 0.1 s gap within one speaker is closed to 0.04
  // s, between two speakers it stays, but a gap of 0.02 s is opened to 0.04 s by ending the
  // earlier cue sooner.
  const Case cases[] = {
      {"short cue at zero", {block("a", 0.0, 0.5), block("b", 10, 12)}, {{0.0, 1.1}, {10, 12}}},
      {"widened on both sides", {block("a", 5.0, 5.5)}, {{4.7, 5.8}}},
      {"squeezed", {block("a", 0, 2), block("b", 2.04, 2.54), block("c", 2.58, 4)}, {{0, 2}, {2.04, 2.54}, {2.58, 4}}},
      {"capped", {block("a", 1.0, 10.0)}, {{1.0, 8.0}}},
      {"one speaker, 0.1 s apart", {block("a", 0, 2), block("b", 2.1, 4)}, {{0, 2.06}, {2.1, 4}}},
      {"two speakers, 0.1 s apart", {block("a", 0, 2, "S"), block("b", 2.1, 4, "T")}, {{0, 2}, {2.1, 4}}},
      {"two speakers, 0.02 s apart", {block("a", 0, 2, "S"), block("b", 2.02, 4, "T")}, {{0, 1.98}, {2.02, 4}}},
      {"overlap near the start", {block("a", 1.0, 3, "S"), block("b", 1.02, 4, "T")}, {{1.0, 2.1}, {1.02, 4}}},
      {"later cue starting earlier", {block("a", 1.0, 3, "S"), block("b", 0.5, 4, "T")}, {{1.0, 2.1}, {1.0, 4}}},
      {"rounding halves away from zero", {block("a", 0.375, 2.625)}, {{0.38, 2.63}}},
      {"negative start", {block("a", -1.0, 2.0)}, {{0.0, 2.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When the next cue starts too early to leave the first its minimum, the first keeps 1.1 s and
    // the two overlap: 1.0 to 2.1 beside a start of 1.02. Starts never run backwards either, so a
    // second cue at 0.5 is moved up to 1.0.
    auto out = cue_smoothing::settle_cue_timing(c.in, cfg);
    ASSERT_EQ(out.size(), c.times.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i].start, c.times[i].first, 1e-9) << i;
      EXPECT_NEAR(out[i].end, c.times[i].second, 1e-9) << i;
      // Compared exactly, unlike the times above: rounding a settled time again must change
      // nothing, so no arithmetic may follow the rounding to hundredths.
      EXPECT_EQ(out[i].start, cue_smoothing::round_centi(out[i].start));
      EXPECT_EQ(out[i].end, cue_smoothing::round_centi(out[i].end));
    }
  }
  EXPECT_TRUE(cue_smoothing::settle_cue_timing({}, cfg).empty());
}

TEST(LayoutTest, OversizedWordIsCutByClusters) {
  struct Case {
    std::size_t max_lines;
    std::vector<std::size_t> pieces;
  };
  // A piece holds max_lines x 42 clusters, so 100 become 42 + 42 + 16 or 84 + 16. Each piece is
  // nevertheless a single line, even the one of 84.
  for (const Case& c : {Case{1, {42, 42, 16}}, Case{2, {84, 16}}}) {
    SCOPED_TRACE(c.max_lines);
    SegmentationConfig cfg;
    cfg.max_lines = c.max_lines;
    LexicalUnit u = unit(std::string(100, 'w'), 1.0, 2.0);
    auto out = layout_constraints::apply_layout_constraints({block(u.text, 1.0, 2.0)}, {u}, cfg);
    ASSERT_EQ(out.size(), c.pieces.size());
    // Counts the clusters already shown. The unit's one second is shared out by clusters: with one
    // line the pieces run 1.0 to 1.42, 1.42 to 1.84 and 1.84 to 2.0, so each starts where the one
    // before ends.
    double offset = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].lines.size(), 1u);
      EXPECT_EQ(out[i].lines[0].size(), c.pieces[i]);
      EXPECT_DOUBLE_EQ(out[i].start, 1.0 + offset / 100.0);
      offset += static_cast<double>(c.pieces[i]);
      EXPECT_DOUBLE_EQ(out[i].end, 1.0 + offset / 100.0);
    }
  }
  // One cluster is never cut.
  SegmentationConfig tiny;
  // The letter and its combining accent are two code points but one cluster. The cue's extra "x"
  // makes its text too wide and forces a new layout; that layout is built from the unit, so the
  // "x" is gone from the result.
  tiny.max_chars_per_line = 1;
  LexicalUnit e = unit("e\u0301", 0, 1);
  auto out = layout_constraints::apply_layout_constraints({block("e\u0301x", 0, 1)}, {e}, tiny);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lines[0], "e\u0301");
}

TEST(LayoutTest, LinesAndCuts) {
  SegmentationConfig cfg;
  cfg.max_lines = 2;
  // 70 clusters of short words: two lines, the first filled as far as whole words allow.
  std::vector<LexicalUnit> units;
  std::string line;
  for (int i = 0; i < 14; ++i) {
    units.push_back(unit(i % 2 ? "word" : "text", i * 0.3, i * 0.3 + 0.2));
    if (i) line += ' ';
    line += units.back().text;
  }
  ASSERT_EQ(line.size(), 69u);
  auto out = layout_constraints::apply_layout_constraints({block(line, 0, 4.1)}, units, cfg);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].lines.size(), 2u);
  EXPECT_EQ(out[0].lines[0].size(), 39u);  // 8 words; a 9th would make 44
  // Exactly maxCharsPerLine: not broken.
  std::vector<LexicalUnit> exact{unit(std::string(42, 'q'), 0, 1)};
  out = layout_constraints::apply_layout_constraints({block(std::string(42, 'q'), 0, 1)}, exact, cfg);
  EXPECT_EQ(out[0].lines.size(), 1u);
  // Words of 30, 30 and 20 clusters: one cue of two lines, then the third word.
  std::vector<LexicalUnit> three{unit(std::string(30, 'a'), 0, 1), unit(std::string(30, 'b'), 1, 2),
                                 unit(std::string(20, 'c'), 2, 3)};
  out = layout_constraints::apply_layout_constraints(
      {block(std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(20, 'c'), 0, 3)}, three, cfg);
  // Any two of the words exceed 42 on one line, so each needs its own, and the third would need a
  // third line. It moves to a new cue, and the border falls at 2.0, where the second word ends.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].lines, (std::vector<std::string>{std::string(30, 'a'), std::string(30, 'b')}));
  EXPECT_EQ(out[0].end, 2.0);
  EXPECT_EQ(out[1].lines, std::vector<std::string>{std::string(20, 'c')});
  EXPECT_EQ(out[1].start, 2.0);
  // Units more than 1 ms outside the cue's span are left out of the new layout.
  std::vector<LexicalUnit> outside{unit(std::string(30, 'a'), 0, 1), unit(std::string(30, 'b'), 1, 2.002)};
  // Text that already fits is kept as it stands, even though it matches none of the units.
  out = layout_constraints::apply_layout_constraints({block("x", 0, 2)}, outside, cfg);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lines, std::vector<std::string>{"x"});
  // Fifty clusters do not fit, so the text is rebuilt from units. This block has no unit range,
  // and they are picked by time: the second ends at 2.002, 2 ms past the cue, and drops out.
  out = layout_constraints::apply_layout_constraints({block(std::string(50, 'z'), 0, 2)}, outside, cfg);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lines, std::vector<std::string>{std::string(30, 'a')});
}

// A block of the pipeline: it shows units first..end (exclusive).
InternalBlock ranged(std::vector<std::string> lines, double start, double end, std::string group, std::size_t first,
                     std::size_t end_unit, bool piece = false) {
  // The empty text is only a placeholder that the next line replaces, so passing no lines gives a
  // cue that shows nothing.
  InternalBlock b = block("", start, end, "S", std::move(group));
  b.lines = std::move(lines);
  b.first_unit = first;
  b.end_unit = end_unit;
  b.holds_unit_piece = piece;
  return b;
}

TEST(LayoutTest, CueShowsItsOwnUnits) {
  SegmentationConfig cfg;
  cfg.max_lines = 2;
  cfg.max_chars_per_line = 10;
  // bravo and charlie share one instant at the border of two cues: each cue shows its own.
  std::vector<LexicalUnit> units{unit("alpha", 0, 1), unit("bravo", 1.0, 1.001), unit("charlie", 1.0, 1.001),
                                 unit("delta", 1.001, 2)};
  // The two cues overlap from 1.0 to 1.001, so picking units by time would give both middle words
  // to both cues. The ranges 0..2 and 2..4 decide instead. At 10 clusters per line each cue breaks
  // into two lines.
  auto out = layout_constraints::apply_layout_constraints(
      {ranged({"alpha bravo"}, 0, 1.001, "g", 0, 2), ranged({"charlie delta"}, 1.0, 2, "g", 2, 4)}, units, cfg);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].lines, (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_EQ(out[1].lines, (std::vector<std::string>{"charlie", "delta"}));
  // A unit of punctuation alone keeps its place, though its times lie before the cue's.
  std::vector<LexicalUnit> dash{unit("", 0.0, 0.2, "\u2014"), unit("Hello", 0.5, 1.0), unit("world", 1.0, 1.5)};
  // The 13 clusters force a new layout. Range 0..3 brings in the dash, which ends at 0.2 and would
  // be missed by time, as the cue starts at 0.5.
  out = layout_constraints::apply_layout_constraints({ranged({"\u2014 Hello world"}, 0.5, 1.5, "g", 0, 3)}, dash, cfg);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].lines, (std::vector<std::string>{"\u2014 Hello", "world"}));
  // Cut cues and the pieces of an over-wide unit know their units.
  std::vector<LexicalUnit> wide{unit("tiny", 0, 1), unit(std::string(25, 'w'), 1, 2), unit("end", 2, 3)};
  out = layout_constraints::apply_layout_constraints(
      {ranged({"tiny " + std::string(25, 'w') + " end"}, 0, 3, "g", 0, 3)}, wide, cfg);
  // Two lines of 10 hold 20 clusters, so the 25 of the middle unit become pieces of 20 and 5. The
  // short words before and after do not join these pieces, which makes four cues.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].lines, std::vector<std::string>{"tiny"});
  EXPECT_EQ(std::make_pair(out[0].first_unit, out[0].end_unit), std::make_pair(std::size_t{0}, std::size_t{1}));
  // Both pieces name the same unit range, so the range alone cannot tell a piece from the whole
  // unit; holds_unit_piece marks the difference.
  for (std::size_t k : {1, 2}) {
    EXPECT_EQ(std::make_pair(out[k].first_unit, out[k].end_unit), std::make_pair(std::size_t{1}, std::size_t{2}));
    EXPECT_TRUE(out[k].holds_unit_piece);
  }
  EXPECT_EQ(out[3].lines, std::vector<std::string>{"end"});
  EXPECT_FALSE(out[3].holds_unit_piece);
}

TEST(CueSmoothingTest, CollapsedCuesHandTheirUnitsToANeighbour) {
  // Units aaaa bbbb cccc dddd eeee ffff; a cue with start = end has no time of its own.
  const auto units = words(6);
  struct Out {
    std::vector<std::string> lines;
    double start, end;
    std::string group;
  };
  struct Case {
    const char* name;
    std::size_t max_chars;
    std::vector<InternalBlock> in;
    std::vector<Out> out;
  };
  // A collapsed cue goes forward if the next cue is of its group, else back if the previous one
  // is, else forward, and back when nothing follows. Each cue of a run chooses for itself: with
  // groups g, g, h, h the second joins the first and the third joins the fourth. Cues without
  // lines are removed first, so they are never chosen as neighbours.
  const Case cases[] = {
      {"none collapsed",
       42,
       {ranged({"aaaa"}, 0, 1, "g", 0, 1), ranged({"bbbb"}, 1.04, 2, "g", 1, 2)},
       {{{"aaaa"}, 0, 1, "g"}, {{"bbbb"}, 1.04, 2, "g"}}},
      {"forward to the next cue of its group",
       42,
       {ranged({"aaaa"}, 0, 1, "g", 0, 1), ranged({"bbbb"}, 1.04, 1.04, "h", 1, 2), ranged({"cccc dddd"}, 1.04, 3, "h", 2, 4)},
       {{{"aaaa"}, 0, 1, "g"}, {{"bbbb cccc dddd"}, 1.04, 3, "h"}}},
      {"back when only the cue before is of its group",
       42,
       {ranged({"aaaa"}, 0, 1, "g", 0, 1), ranged({"bbbb"}, 1.04, 1.04, "g", 1, 2), ranged({"cccc"}, 1.04, 3, "h", 2, 3)},
       {{{"aaaa bbbb"}, 0, 1, "g"}, {{"cccc"}, 1.04, 3, "h"}}},
      {"of neither group: forward",
       42,
       {ranged({"aaaa"}, 0, 1, "g", 0, 1), ranged({"bbbb"}, 1.04, 1.04, "x", 1, 2), ranged({"cccc"}, 1.04, 3, "h", 2, 3)},
       {{{"aaaa"}, 0, 1, "g"}, {{"bbbb cccc"}, 1.04, 3, "h"}}},
      {"a run split between both neighbours",
       42,
       {ranged({"aaaa"}, 0, 1, "g", 0, 1), ranged({"bbbb"}, 1.04, 1.04, "g", 1, 2),
        ranged({"cccc"}, 1.04, 1.04, "h", 2, 3), ranged({"dddd"}, 1.04, 3, "h", 3, 4)},
       {{{"aaaa bbbb"}, 0, 1, "g"}, {{"cccc dddd"}, 1.04, 3, "h"}}},
      {"too wide together: laid out afresh in more lines",
       10,
       {ranged({"aaaa bbbb"}, 1.0, 1.0, "g", 0, 2), ranged({"cccc dddd"}, 1.0, 3, "g", 2, 4)},
       {{{"aaaa bbbb", "cccc dddd"}, 1.0, 3, "g"}}},
      {"too wide together: no line left short",
       14,
       {ranged({"aaaa bbbb", "cccc"}, 1.0, 1.0, "g", 0, 3), ranged({"dddd eeee", "ffff"}, 1.0, 3, "g", 3, 6)},
       {{{"aaaa bbbb cccc", "dddd eeee ffff"}, 1.0, 3, "g"}}},
      {"pieces of a unit are never laid out again",
       42,
       {ranged({"aaaa"}, 1.0, 1.0, "g", 0, 1, true), ranged({"bbbb"}, 1.0, 3, "g", 1, 2)},
       {{{"aaaa", "bbbb"}, 1.0, 3, "g"}}},
      {"a piece keeps its line, the whole units after it flow together",
       10,
       {ranged({"aaaa"}, 1.0, 1.0, "g", 0, 1, true), ranged({"bbbb"}, 1.0, 1.0, "g", 1, 2),
        ranged({"cccc dddd"}, 1.0, 3, "g", 2, 4)},
       {{{"aaaa", "bbbb cccc", "dddd"}, 1.0, 3, "g"}}},
      {"at the end: back",
       42,
       {ranged({"aaaa"}, 0, 1, "g", 0, 1), ranged({"bbbb"}, 3, 3, "h", 1, 2)},
       {{{"aaaa bbbb"}, 0, 1, "g"}}},
      {"all collapsed: one cue of one step",
       42,
       {ranged({"aaaa"}, 2, 2, "g", 0, 1), ranged({"bbbb"}, 2, 2, "g", 1, 2)},
       {{{"aaaa bbbb"}, 2, 2.01, "g"}}},
      {"cues that show nothing are left out",
       42,
       {ranged({}, 0, 1, "g", 0, 1), ranged({"bbbb"}, 1, 1, "g", 1, 2), ranged({"cccc"}, 1.04, 2, "g", 2, 3)},
       {{{"bbbb cccc"}, 1.04, 2, "g"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentationConfig cfg;
    // The width decides how joined text is laid out. If it fits, it becomes one line; if not, the
    // units are filled into lines anew, not stacked: at 14, "aaaa bbbb", "cccc", "dddd eeee",
    // "ffff" become two lines of three words. A piece of a cut unit keeps its own line even where
    // "aaaa bbbb" would fit, because laying out its unit again would bring back the whole word.
    cfg.max_chars_per_line = c.max_chars;
    auto out = cue_smoothing::hand_over_collapsed_cues(c.in, units, cfg);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].lines, c.out[i].lines) << i;
      // The receiving cue keeps its own times and group; taking over units does not stretch it.
      // Only when every cue has collapsed is a duration made up: 2 becomes 2 to 2.01, one step of
      // the rounding grid.
      EXPECT_DOUBLE_EQ(out[i].start, c.out[i].start) << i;
      EXPECT_DOUBLE_EQ(out[i].end, c.out[i].end) << i;
      EXPECT_EQ(out[i].clause_group_id, c.out[i].group) << i;
    }
  }
}

}  // namespace

namespace {

TEST(CueResolutionTest, RangeLengthsMatchDirectMeasurement) {
  // Units of every kind that joins or separates clusters: combining marks at a unit's
  // start, emoji sequences, flags, CR LF, scripts without spaces, empty units.
  const std::vector<std::string> texts = {"word", "\u0301acute", "👨‍👩‍👧", "🇫🇷", "🇩🇪", "我们", "好", "สวัสดี",
                                          "\u0E31x", "a\r", "\nb", "", "ok"};
  // The fixed seed gives the same units on every run, so a failing round can be repeated. Adding
  // or removing a draw below changes all the units after it.
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<LexicalUnit> units;
    for (int i = 0; i < 30; ++i) {
      // Lengths of single units cannot simply be added: an accent at the start of a unit may join
      // the cluster before it, and two code points can form one cluster across a border, as CR and
      // LF do.
      LexicalUnit u = unit(texts[rng() % texts.size()], i, i + 0.5);
      if (rng() % 5 == 0) u.trailing_punct = ",";
      if (rng() % 7 == 0) u.leading_punct = "(";
      if (rng() % 9 == 0) u.pause_marks = "、";
      if (rng() % 11 == 0) u.space_before = true;
      units.push_back(u);
    }
    cue_resolution::RangeLengths lengths(units);
    for (std::size_t a = 0; a < units.size(); ++a) {
      // Checks all 465 ranges of the 30 units, single units included. Here b is inclusive, while
      // display_text takes an exclusive end, hence b + 1 in the comparison.
      for (std::size_t b = a; b < units.size(); ++b) {
        ASSERT_EQ(lengths.len(a, b),
                  lexical_units::display_length(lexical_units::display_text(units, a, b + 1)))
            << "round " << round << " range " << a << ".." << b;
      }
    }
  }
}

}  // namespace
