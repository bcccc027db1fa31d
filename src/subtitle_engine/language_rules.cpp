/*
 * Tells whether a word opens a new clause by turning the language code into one word list and
 * looking the word up there. Thai, Japanese and Chinese words go to the tests of their own
 * namespaces, and everything else falls back to the English conjunctions kept here. The functions
 * hold no state, so they can be called in any order.
 */
#include "subtitle_engine/language_rules.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessaline::subtitle_engine::language_rules {

namespace {
constexpr std::array<std::string_view, 26> kDefaultConjunctions = {
    "and",      "but",      "or",      "nor",       "so",        "yet",      "because",     "although", "while",
    "when",     "if",       "since",   "unless",    "until",     "after",    "before",      "though",   "whereas",
    "whenever", "however",  "therefore", "moreover", "furthermore", "meanwhile", "otherwise", "nevertheless"};
}  // namespace

// Only the prefix counts: "ja-JP" gives Japanese, while "JA" and an empty code give the default.
Language select_language(const std::optional<std::string>& source_language) {
  if (!source_language) return Language::Default;
  std::string_view s = *source_language;
  if (s.starts_with("th")) return Language::Thai;
  if (s.starts_with("ja")) return Language::Japanese;
  if (s.starts_with("zh") || s.starts_with("cmn")) return Language::Chinese;
  return Language::Default;
}

bool is_default_clause_conjunction(std::string_view word) {
  // Every entry is ASCII and short: skip the lower-casing for anything longer.
  if (word.empty() || word.size() > 48) return false;
  std::string lower;
  // The root locale keeps the result independent of the machine's settings: under Turkish rules
  // "IF" would get a dotless i and miss "if".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(lower);
  return std::find(kDefaultConjunctions.begin(), kDefaultConjunctions.end(), lower) != kDefaultConjunctions.end();
}

bool is_strong_clause_boundary(std::string_view word, const std::optional<std::string>& source_language) {
  // The lists are not combined: "and" in a Thai transcript is tested against the Thai list alone.
  switch (select_language(source_language)) {
    case Language::Thai: return th::is_strong_clause_boundary_th(word);
    case Language::Japanese: return ja::is_strong_clause_boundary_ja(word);
    case Language::Chinese: return zh::is_clause_boundary_zh(word);
    case Language::Default: break;
  }
  return is_default_clause_conjunction(word);
}

}  // namespace tessaline::subtitle_engine::language_rules
