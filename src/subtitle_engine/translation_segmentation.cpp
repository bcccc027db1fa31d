/*
 * Cuts a translation into cue texts by giving its words made-up times and running them through the
 * block pipeline, and joins cue texts back into one line. The text is trimmed, split into words by
 * dictionary-style boundaries or by white space depending on its script, and turned into tokens;
 * the pipeline gets both the tokens and the same trimmed text, and its blocks become strings.
 * Cutting and joining share one test for scripts without spaces, which picks the way of splitting
 * in one direction and decides on spaces in the other.
 */
#include "subtitle_engine/translation_segmentation.hpp"

#include <algorithm>

#include <unicode/utf8.h>

#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"
#include "subtitle_engine/segmentation.hpp"
#include "util/utf8.hpp"

namespace tessaline::subtitle_engine::translation_segmentation {

namespace {

using normalization::trim;

bool is_no_space(char32_t c) { return normalization::is_no_space_script(c); }

// ASCII punctuation and symbols, a few general marks, and CJK and fullwidth forms. The gaps
// between the ranges leave out digits and letters, such as the fullwidth digits U+FF10 to U+FF19.
bool is_punctuation_char(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E) || c == 0xB7 || c == 0x2014 || c == 0x2026 || c == 0x3001 || c == 0x3002 ||
         (c >= 0x3008 && c <= 0x3011) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

bool all_punctuation(std::string_view word) {
  const std::u32string chars = utf8::decode(word);
  // The emptiness test is needed because all_of is true for an empty range.
  return !chars.empty() && std::all_of(chars.begin(), chars.end(), is_punctuation_char);
}

bool has_no_space_char(std::string_view s) {
  const std::u32string chars = utf8::decode(s);
  return std::any_of(chars.begin(), chars.end(), is_no_space);
}

// Pieces between consecutive word boundaries; white-space-only pieces are dropped,
// the others kept untrimmed.
std::vector<std::string_view> segment_words(std::string_view text) {
  const std::vector<std::size_t> b = lexical_units::word_boundaries(text);
  std::vector<std::string_view> words;
  for (std::size_t k = 1; k < b.size(); ++k) {
    auto piece = text.substr(b[k - 1], b[k] - b[k - 1]);
    if (!trim(piece).empty()) words.push_back(piece);
  }
  return words;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t word_start = kNone;
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    // U8_NEXT moves i past the character, so its first byte is noted beforehand; a word ends
    // there, ahead of the white space.
    const auto begin = static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes; these count as part of a word.
    if (c >= 0 && normalization::is_white_space(static_cast<char32_t>(c))) {
      if (word_start != kNone) words.push_back(text.substr(word_start, begin - word_start));
      word_start = kNone;
    } else if (word_start == kNone) {
      word_start = begin;
    }
  }
  // The last word has no white space after it to close it.
  if (word_start != kNone) words.push_back(text.substr(word_start));
  return words;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 of
  // "é" count once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One space between what `out` holds and `next`, unless either side is a character of
// a script written without spaces.
void space_before(std::string& out, std::string_view next) {
  // The test of `out` must come first, as last_char needs a non-empty text; `next` must be
  // non-empty by the caller's care.
  if (!out.empty() && !is_no_space(normalization::last_char(out)) && !is_no_space(normalization::first_char(next)))
    out.push_back(' ');
}

}  // namespace

bool is_no_space_language(std::string_view tag) {
  static constexpr std::string_view kTwo[] = {"th", "zh", "ja", "lo", "km", "my"};
  static constexpr std::string_view kThree[] = {"cmn", "bur"};
  for (auto p : kTwo)
    if (tag.starts_with(p)) return true;
  for (auto p : kThree)
    if (tag.starts_with(p)) return true;
  return false;
}

std::vector<TimedTokenInput> build_synthetic_tokens(std::string_view text,
                                                    const std::optional<std::string>& source_language) {
  // A single character of such a script switches the whole text to word boundaries, whatever the
  // language tag says.
  const bool no_space = (source_language && is_no_space_language(*source_language)) || has_no_space_char(text);
  const std::vector<std::string_view> words = no_space ? segment_words(text) : split_white_space(text);

  std::size_t total = 0;
  for (auto w : words) total += char_count(w);
  std::vector<TimedTokenInput> tokens;
  // A zero total would make the division below fail.
  if (words.empty() || total == 0) return tokens;
  tokens.reserve(words.size());

  const double total_chars = static_cast<double>(total);
  double t = 0;
  for (auto w : words) {
    // For "Hello world" the total is 10, so each word lasts 0.01 * 10 * (5 / 10) = 0.05 s and the
    // tokens run 0 to 0.05 and 0.05 to 0.10.
    const double end = t + kSecondsPerChar * total_chars * (static_cast<double>(char_count(w)) / total_chars);
    TimedTokenInput token{};
    token.token = std::string(trim(w));
    token.type = all_punctuation(token.token) ? "punctuation" : "word";
    token.start = t;
    token.end = end;
    tokens.push_back(std::move(token));
    t = end;
  }
  return tokens;
}

std::vector<std::string> segment_translation_text(std::string_view input,
                                                  const std::optional<SegmentationConfigInput>& config) {
  const std::string_view text = trim(input);
  if (text.empty()) return {};
  const SegmentationConfig resolved = SegmentationConfig::from_input(config);
  auto tokens = build_synthetic_tokens(text, resolved.source_language);
  // Here and after the pipeline, an empty result falls back to the whole text as one cue, so a
  // non-blank translation is never lost.
  if (tokens.empty()) return {std::string(text)};
  // The text must be the trimmed one the tokens were made from, since the units are matched to it
  // in order. The unresolved settings are passed because the pipeline resolves them itself.
  const auto blocks = segmentation::build_subtitle_blocks_for_text(tokens, config, text);
  if (blocks.empty()) return {std::string(text)};
  std::vector<std::string> out;
  out.reserve(blocks.size());
  for (const auto& block : blocks) {
    std::string joined;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
      if (i) joined.push_back('\n');
      joined += block.lines[i];
    }
    out.push_back(std::move(joined));
  }
  return out;
}

std::string join_texts_language_aware(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    // Skipping empty texts also keeps first_char within its precondition.
    if (text.empty()) continue;
    space_before(out, text);
    if (text.find('\n') == std::string::npos) {
      out += text;
      continue;
    }
    std::string_view rest = text;
    bool first_line = true;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Only a carriage return before a line feed is removed, so "a\r\nb" joins as "a b".
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      // The first line had its space decided before the loop. Blank lines add nothing: "a\n\nb"
      // gives "a b".
      if (!first_line && !line.empty()) space_before(out, line);
      first_line = false;
      out += line;
    }
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::translation_segmentation
