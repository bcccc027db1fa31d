/*
 * Checks how a language tag selects a rule set and which words that set treats as clause openers,
 * clause endings or words bound to the one before. Selection reads the start of the tag as
 * written, so a tag in capitals falls back to the default words. The functions are called directly
 * on literal words, and no state passes between the tests.
 */
#include "subtitle_engine/language_rules.hpp"

#include <gtest/gtest.h>

using namespace tessaline::subtitle_engine::language_rules;

namespace {

// A match on "th" also takes in "thai", while "cmn" needs all three letters: "cm" stays with the
// default.
TEST(LanguageRulesTest, SelectionLooksAtLeadingBytesCaseSensitively) {
  struct Case {
    std::optional<std::string> code;
    Language lang;
  };
  const Case cases[] = {
      {"th", Language::Thai},      {"th-TH", Language::Thai},       {"thai", Language::Thai},
      {"TH", Language::Default},   {"ja-JP", Language::Japanese},   {"Ja", Language::Default},
      {"zh-TW", Language::Chinese}, {"zh", Language::Chinese},      {"cmn-Hans", Language::Chinese},
      {"cm", Language::Default},   {"c", Language::Default},        {std::nullopt, Language::Default},
      {"", Language::Default},     {"en", Language::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.value_or("<absent>"));
    EXPECT_EQ(select_language(c.code), c.lang);
  }
}

// The language replaces the default word list. "but" opens nothing under "ja", and "and" opens a
// clause under "TH" because that tag selects the default list.
TEST(LanguageRulesTest, ClauseOpeners) {
  struct Case {
    const char* word;
    std::optional<std::string> lang;
    bool opens;
  };
  const Case cases[] = {
      {"However", std::nullopt, true}, {"HOWEVER", "en", true},  {"and", std::nullopt, true},
      {"hello", std::nullopt, false},  {"However,", "en", false},  // punctuation is never part of a unit's text
      {"でも", "ja-JP", true},          {"デモ", "ja-JP", false},  {"but", "ja", false},
      {"但是", "zh", true},             {"但", "zh", false},       {"所以", "cmn", true},
      {"แต่", "th", true},              {"และ", "th", false},      {"and", "TH", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(is_strong_clause_boundary(c.word, c.lang), c.opens);
  }
}

TEST(LanguageRulesTest, ThaiListsAndPairs) {
  EXPECT_TRUE(th::is_weak_clause_boundary_th("และ"));
  EXPECT_TRUE(th::is_clause_ending_th("ครับ"));
  EXPECT_FALSE(th::is_terminal_ending_th("ครับ"));
  EXPECT_TRUE(th::is_terminal_ending_th("ไหม"));
  EXPECT_TRUE(th::is_bound_to_preceding_th("ครับ"));
  EXPECT_TRUE(th::is_bound_to_preceding_th("หรือเปล่า"));
  EXPECT_FALSE(th::is_bound_to_preceding_th("แต่"));
  // The order of the pair matters: นะ binds a following ครับ, not the reverse.
  EXPECT_TRUE(th::should_bind_without_space_th("นะ", "ครับ"));
  EXPECT_FALSE(th::should_bind_without_space_th("ครับ", "นะ"));
  EXPECT_TRUE(ja::is_bound_particle_ja("は"));
  EXPECT_TRUE(ja::is_bound_particle_ja("けれど"));
  EXPECT_FALSE(ja::is_bound_particle_ja("です"));
}

}  // namespace
