/*
 * Checks the steps that turn timed units into groups of clauses: boundary candidates, then
 * sentences, clauses and clause groups, each built from the results before it. The inputs are a
 * few hand-made units with times in seconds, so expected reasons and ranges can be worked out by
 * hand. Candidates come first because that step may rewrite the speakers in the unit vector it is
 * given, and the later steps read the same vector. Sentences, clauses and groups hold half-open
 * index ranges into that vector, so it must keep its order between steps.
 */
#include <gtest/gtest.h>

#include "subtitle_engine/boundary_candidates.hpp"
#include "subtitle_engine/clause_grouping.hpp"
#include "subtitle_engine/clause_segmentation.hpp"
#include "subtitle_engine/sentence_reconstruction.hpp"

using namespace tessaline::subtitle_engine;
using R = BoundaryReason;

namespace {

// Sets the spoken time and the span to the same values, so these tests don't tell the two apart.
// Trailing punctuation goes in its own field and not in the text: a full stop after "Hello" is
// passed as `trailing`.
LexicalUnit unit(std::string text, double start, double end, std::optional<std::string> speaker = std::nullopt,
                 std::string trailing = "") {
  LexicalUnit u;
  u.text = std::move(text);
  u.start = u.span_start = start;
  u.end = u.span_end = end;
  u.speaker_id = std::move(speaker);
  u.trailing_punct = std::move(trailing);
  return u;
}

// Leaves the pause and length limits at their defaults, on which the expected values below depend.
SegmentationConfig config(std::optional<std::string> lang = std::nullopt) {
  SegmentationConfig c;
  c.source_language = std::move(lang);
  return c;
}

// Takes the units by value, since computing the candidates may change them. Two units have one
// boundary between them; the check is an EXPECT because ASSERT can't be used in a function that
// returns a value, and the empty case is handled so that c[0] is not read out of range.
std::vector<R> reasons_between(LexicalUnit a, LexicalUnit b, const SegmentationConfig& cfg = config()) {
  std::vector<LexicalUnit> units{std::move(a), std::move(b)};
  auto c = boundary_candidates::compute_boundary_candidates(units, cfg);
  EXPECT_EQ(c.size(), 1u);
  return c.empty() ? std::vector<R>{} : c[0].reasons;
}

// The vectors are compared whole, so the order of the reasons counts as well as their presence.
// WordGap comes last wherever it appears.
TEST(BoundaryCandidatesTest, ReasonsInOrder) {
  struct Case {
    const char* name;
    LexicalUnit a, b;
    std::optional<std::string> lang;
    std::vector<R> reasons;
  };
  // Gaps are the second start less the first end: 1.3 - 1 is 300 ms and gives a soft pause, 1.8 -
  // 1 is 800 ms and gives a hard one in its place. A bound word loses its word gap: the Japanese
  // particle keeps just the hard pause of 900 ms, and the Thai ending has no reason left even
  // after 400 ms. The weak Thai opener counts as a clause start at 300 ms but not at 100 ms.
  const Case cases[] = {
      {"plain", unit("a", 0, 1), unit("b", 1, 2), {}, {R::WordGap}},
      {"gap at softPauseMs", unit("a", 0, 1), unit("b", 1.3, 2), {}, {R::SoftPause, R::WordGap}},
      {"gap at hardPauseMs", unit("a", 0, 1), unit("b", 1.8, 2), {}, {R::HardPause, R::WordGap}},
      {"overlap 20 ms", unit("a", 0, 1), unit("b", 0.98, 2), {}, {R::WordGap}},
      {"overlap 40 ms", unit("a", 0, 1), unit("b", 0.96, 2), {}, {R::Overlap, R::WordGap}},
      {"speakers", unit("a", 0, 1, "S1"), unit("b", 1, 2, "S2"), {}, {R::SpeakerChange, R::WordGap}},
      {"speaker and none", unit("a", 0, 1, "S1"), unit("b", 1, 2), {}, {R::WordGap}},
      {"full stop", unit("Hello", 0, 1, {}, "."), unit("Next", 1, 2), {}, {R::StrongPunctuation, R::WordGap}},
      {"full stop + conjunction", unit("Hello", 0, 1, {}, "."), unit("But", 1, 2), {},
       {R::StrongPunctuation, R::LanguageClause, R::WordGap}},
      {"comma + however", unit("Well", 0, 1, {}, ","), unit("however", 1, 2), {},
       {R::LanguageClause, R::ClausePunctuation, R::WordGap}},
      {"ja bound particle", unit("猫", 0, 1, {}, "、"), unit("は", 1.9, 2), "ja", {R::HardPause}},
      {"ja particle, no language", unit("猫", 0, 1), unit("は", 1, 2), {}, {R::WordGap}},
      {"th bound ending", unit("ไป", 0, 1), unit("ครับ", 1.4, 2), "th", {}},
      {"th after ending", unit("ครับ", 0, 1), unit("ไป", 1, 2), "th", {R::ClausePunctuation, R::WordGap}},
      {"th terminal", unit("ไหม", 0, 1), unit("ไป", 1, 2), "th", {R::StrongPunctuation, R::WordGap}},
      {"th weak opener, short gap", unit("ไป", 0, 1), unit("และ", 1.1, 2), "th", {R::WordGap}},
      {"th weak opener, soft gap", unit("ไป", 0, 1), unit("และ", 1.3, 2), "th",
       {R::LanguageClause, R::SoftPause, R::WordGap}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasons_between(c.a, c.b, config(c.lang)), c.reasons);
  }
}

// The middle turn lies between two turns of S1. At 0.2 s it is taken over by S1, at 0.3 s it stays
// with S2.
TEST(BoundaryCandidatesTest, ShortSpeakerTurnsAreSmoothed) {
  for (double b_len : {0.2, 0.3}) {
    SCOPED_TRACE(b_len);
    std::vector<LexicalUnit> units{unit("A", 0.0, 0.5, "S1"), unit("B", 0.5, 0.5 + b_len, "S2"),
                                   unit("C", 0.5 + b_len, 4.0, "S1")};
    auto c = boundary_candidates::compute_boundary_candidates(units, config());
    bool smoothed = b_len < 0.25;
    EXPECT_EQ(units[1].speaker_id, smoothed ? "S1" : "S2");
    // The reasons must follow the smoothed speakers: once B belongs to S1, neither of its
    // boundaries is a speaker change.
    EXPECT_EQ(c[0].has(R::SpeakerChange), !smoothed);
    EXPECT_EQ(c[1].has(R::SpeakerChange), !smoothed);
  }
  // A chain of short runs takes the speaker of the last long run before it; the first
  // run is never changed.
  std::vector<LexicalUnit> units{unit("a", 0.0, 0.1, "S0"), unit("b", 0.1, 2.0, "S1"), unit("c", 2.0, 2.1, "S2"),
                                 unit("d", 2.1, 2.2, "S3"), unit("e", 2.2, 4.0)};
  // The returned candidates are dropped, as the speakers rewritten in place are what is checked.
  // The unit "c" and the unit "d" last 0.1 s and take S1 from "b", which lasts 1.9 s; "e" has no
  // speaker and is not given one.
  boundary_candidates::compute_boundary_candidates(units, config());
  EXPECT_EQ(units[0].speaker_id, "S0");
  EXPECT_EQ(units[2].speaker_id, "S1");
  EXPECT_EQ(units[3].speaker_id, "S1");
  EXPECT_FALSE(units[4].speaker_id);
}

// With one unit there is no boundary, so the later steps must work from an empty candidate list
// and still return the unit as one sentence, one clause and one group.
TEST(SentencesAndClausesTest, OneUnit) {
  std::vector<LexicalUnit> units{unit("Hi", 0, 1)};
  auto c = boundary_candidates::compute_boundary_candidates(units, config());
  EXPECT_TRUE(c.empty());
  auto s = sentence_reconstruction::reconstruct_sentences(units, c);
  ASSERT_EQ(s.size(), 1u);
  auto cl = clause_segmentation::segment_clauses(s, units, c);
  ASSERT_EQ(cl.size(), 1u);
  auto g = clause_grouping::group_clauses(cl, units, config());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].end, 1u);
  EXPECT_TRUE(sentence_reconstruction::reconstruct_sentences({}, {}).empty());
}

// The full stop ends the first sentence after unit 0, and the change from S1 to S2 ends the second
// after unit 3. The comma after "Well" splits just the clauses, giving 1 + 2 + 1 = 4 of them.
TEST(SentencesAndClausesTest, SentencesEndAtStrongReasonsAndClausesInside) {
  std::vector<LexicalUnit> units{unit("Hello", 0, 0.5, "S1", "."), unit("Well", 0.5, 1, "S1", ","),
                                 unit("however", 1, 1.5, "S1"),   unit("fine", 1.5, 2, "S1"),
                                 unit("ok", 2.0, 2.5, "S2")};
  auto c = boundary_candidates::compute_boundary_candidates(units, config());
  auto s = sentence_reconstruction::reconstruct_sentences(units, c);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (Sentence{"S1", 0, 1}));
  EXPECT_EQ(s[1], (Sentence{"S1", 1, 4}));
  EXPECT_EQ(s[2], (Sentence{"S2", 4, 5}));
  auto cl = clause_segmentation::segment_clauses(s, units, c);
  ASSERT_EQ(cl.size(), 4u);
  // The last field is the index of the sentence the clause lies in; both halves of the second
  // sentence carry 1.
  EXPECT_EQ(cl[1], (Clause{"S1", 1, 2, 1}));
  EXPECT_EQ(cl[2], (Clause{"S1", 2, 4, 1}));
  EXPECT_EQ(cl[3].sentence_index, 2u);
}

TEST(ClauseGroupingTest, FourShortClausesBecomeOneGroup) {
  std::vector<LexicalUnit> units;
  // Units last 0.5 s and start 0.6 s apart, so the gaps of 100 ms are no pause, and the commas
  // alone make four clauses.
  for (int k = 0; k < 4; ++k) units.push_back(unit("word", k * 0.6, k * 0.6 + 0.5, "S", ","));
  auto c = boundary_candidates::compute_boundary_candidates(units, config());
  auto s = sentence_reconstruction::reconstruct_sentences(units, c);
  auto cl = clause_segmentation::segment_clauses(s, units, c);
  ASSERT_EQ(cl.size(), 4u);
  // "word, word," is 5 + 1 + 5 = 11 characters: the estimate counts the trailing marks and the
  // space between units.
  EXPECT_EQ(clause_grouping::estimate_display_chars(units, 0, 2), 11u);
  auto g = clause_grouping::group_clauses(cl, units, config());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].start, 0u);
  EXPECT_EQ(g[0].end, 4u);
}

// Each case changes one thing from the pair at the end of the test, which does merge, so a split
// can be put down to that one difference.
TEST(ClauseGroupingTest, NeverAcrossSentencesSpeakersOrHardPauses) {
  struct Case {
    const char* name;
    Clause a, b;
    double b_start;
  };
  const Case cases[] = {
      {"sentences", {"S", 0, 1, 0}, {"S", 1, 2, 1}, 0.6},
      {"speakers", {"S", 0, 1, 0}, {"T", 1, 2, 0}, 0.6},
      {"speaker and none", {"S", 0, 1, 0}, {std::nullopt, 1, 2, 0}, 0.6},
      {"hard pause", {"S", 0, 1, 0}, {"S", 1, 2, 0}, 1.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The units carry no speaker, so the speaker cases rest on the clauses' own field. The pause
    // is read from the unit times, as no candidates are passed: 1.3 - 0.5 is 800 ms, against 100
    // ms in the other cases.
    std::vector<LexicalUnit> units{unit("one", 0, 0.5), unit("two", c.b_start, c.b_start + 0.5)};
    EXPECT_EQ(clause_grouping::group_clauses({c.a, c.b}, units, config()).size(), 2u);
  }
  std::vector<LexicalUnit> units{unit("one", 0, 0.5), unit("two", 0.6, 1.1)};
  EXPECT_EQ(clause_grouping::group_clauses({{"S", 0, 1, 0}, {"S", 1, 2, 0}}, units, config()).size(), 1u);
  EXPECT_TRUE(clause_grouping::group_clauses({}, units, config()).empty());
}

}  // namespace
