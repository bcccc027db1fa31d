/*
 * Cleans timed input tokens into words and punctuation, and supplies the character tests and UTF-8
 * helpers used for it. normalize_tokens trims each token, repairs its times and splits punctuation
 * off the ends of words. For Thai it also turns spacing tokens into pause marks, choosing the mark
 * from the time passed since the last full stop. The text helpers walk the bytes with next_char,
 * which moves forward by at least one byte per call, so their loops end.
 */
#include "subtitle_engine/normalization.hpp"

#include <cmath>

#include <unicode/uchar.h>

#include "subtitle_engine/language_rules.hpp"

namespace tessaline::subtitle_engine::normalization {

namespace {

// Decodes one scalar value at `i` (text is valid UTF-8: it came through the JSON
// reader) and advances `i`.
char32_t next_char(std::string_view s, std::size_t& i) {
  // i must be below s.size(), as the first byte is read unchecked.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  char32_t c = len == 4 ? (b0 & 0x07) : len == 3 ? (b0 & 0x0F) : len == 2 ? (b0 & 0x1F) : b0;
  // The end is held to the size of the text, so a character cut short is not read past it.
  std::size_t end = std::min(s.size(), i + static_cast<std::size_t>(len));
  // Each further byte adds six bits: E0 B8 81 goes from 0 to 0x38 to 0xE01.
  for (std::size_t k = i + 1; k < end; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  i = end;
  return c;
}

}  // namespace

// The inverse of next_char: U+0E01 becomes E0 B8 81. The value is not checked for being a scalar
// value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// A missing and a blank speaker both become nullopt, so later comparisons see no difference
// between them.
std::optional<std::string> clean_speaker(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string_view t = trim(*id);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  // The Unicode property includes the no-break space and the ideographic space U+3000, but not the
  // zero width space.
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_opening_punct(char32_t c) {
  switch (c) {
    case 0x0028: case 0x005B: case 0x007B: case 0x00AB: case 0x2018:
    case 0x201C: case 0xFF08: case 0x300C: case 0x300E: case 0x3010:
      return true;
    default:
      return false;
  }
}

// No character is in both this set and the opening one, which keeps the two scans in
// normalize_tokens from overlapping. Straight quotes are listed only here, so one at the start of
// a word stays in the word.
bool is_closing_punct(char32_t c) {
  switch (c) {
    case 0x0021: case 0x0022: case 0x0027: case 0x0029: case 0x002C: case 0x002E:
    case 0x003A: case 0x003B: case 0x003F: case 0x005D: case 0x007D: case 0x00BB:
    case 0x061F: case 0x0964: case 0x2013: case 0x2014: case 0x2019: case 0x201D:
    case 0x2026: case 0x3001: case 0x3002: case 0x300D: case 0x300F: case 0x3011:
    case 0xFF01: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// The ranges include the CJK punctuation block, so "。" counts too. Hangul syllables are not among
// them, as Korean is written with spaces.
bool is_no_space_script(char32_t c) {
  if (c < 0x0E00) return false;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0E00, 0x0EFF}, {0x0F00, 0x0FFF}, {0x1000, 0x109F}, {0x1780, 0x17FF}, {0x1950, 0x197F}, {0x19E0, 0x19FF},
      {0x1A20, 0x1AAF}, {0x1B00, 0x1B7F}, {0x2E80, 0x2EFF}, {0x2F00, 0x2FDF}, {0x3000, 0x303F}, {0x3040, 0x309F},
      {0x30A0, 0x30FF}, {0x31F0, 0x31FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xA980, 0xA9DF},
      {0xA9E0, 0xA9FF}, {0xAA60, 0xAA7F}, {0xF900, 0xFAFF}, {0xFF65, 0xFF9F},
  };
  for (const Range& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next_char(text, i));
  return out;
}

char32_t first_char(std::string_view text) {
  std::size_t i = 0;
  return text.empty() ? 0 : next_char(text, i);
}

char32_t last_char(std::string_view text) {
  if (text.empty()) return 0;
  // Steps back over continuation bytes to the lead byte, then decodes forward from there.
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return next_char(text, i);
}

// The result points into the given text and must not outlive it. Blank text gives an empty view.
std::string_view trim(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t k = b;
    if (!is_white_space(next_char(text, k))) break;
    b = k;
  }
  std::size_t e = text.size();
  while (e > b) {
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t probe = k;
    if (!is_white_space(next_char(text, probe))) break;
    e = k;
  }
  return text.substr(b, e - b);
}

std::size_t count_non_whitespace_chars(std::string_view text) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    if (!is_white_space(next_char(text, i))) ++n;
  }
  return n;
}

std::vector<NormalizedToken> normalize_tokens(const std::vector<TimedTokenInput>& tokens,
                                              const SegmentationConfig& config) {
  const bool thai = language_rules::is_thai(config.source_language);
  std::vector<NormalizedToken> out;
  out.reserve(tokens.size() + tokens.size() / 4);
  double elapsed = 0.0;  // ms since the last full-stop mark (Thai)
  double last_end = 0.0;
  bool emitted = false;

  for (const TimedTokenInput& t : tokens) {
    const bool is_word = t.type == "word";
    const bool is_punct = t.type == "punctuation";
    const bool is_spacing = t.type == "spacing";
    // Spacing matters only for Thai, where it separates phrases; other types are dropped.
    if (!is_word && !is_punct && !(is_spacing && thai)) continue;

    std::string_view text = trim(t.token);
    if (!std::isfinite(t.start) || !std::isfinite(t.end)) continue;
    // From here on 0 <= start <= end holds. A token from -0.2 to -0.1 becomes 0 to 0, and is then
    // dropped below if it is a word.
    const double start = std::max(t.start, 0.0);
    const double end = std::max(t.end, start);
    std::optional<std::string> speaker = clean_speaker(t.speaker_id);

    if (is_spacing) {
      if (!text.empty()) continue;  // a spacing token with visible text is dropped
      double gap = emitted ? std::max(start - last_end, 0.0) * 1000.0 : 0.0;
      const char* mark;
      // With soft_pause_ms at 300 and min_clause_ms at 1200, a gap of 350 gives a full stop at
      // once. A gap of 100 after 1150 ms gives one as well, as the sum is 1250; a gap of 40 after
      // 700 ms gives only "、".
      if (gap >= config.soft_pause_ms) {
        mark = "。";
        elapsed = 0.0;
      } else {
        elapsed += gap;
        if (elapsed >= config.min_clause_ms) {
          mark = "。";
          elapsed = 0.0;
        } else {
          mark = "、";
        }
      }
      // The two flags mark this as punctuation and as a pause mark, which keeps it apart from
      // marks that were really in the input.
      out.push_back(NormalizedToken{mark, std::move(speaker), start, end, true, true});
      last_end = end;
      emitted = true;
      continue;
    }

    if (text.empty()) continue;
    if (is_word && end - start < 0x1p-52) continue;

    if (thai) {
      if (emitted) {
        // Counted from the previous end, so silence and tokens dropped in between add to the
        // clause as well.
        elapsed += std::max(end - last_end, 0.0) * 1000.0;
      } else {
        elapsed = (end - start) * 1000.0;
      }
      last_end = end;
    }

    if (is_punct) {
      // A punctuation token stays in one piece and may have no duration, unlike a word.
      out.push_back(NormalizedToken{std::string(text), std::move(speaker), start, end, true, false});
      emitted = true;
      continue;
    }

    if (!is_opening_punct(first_char(text)) && !is_closing_punct(last_char(text))) {
      // Nothing to split off: the common case.
      out.push_back(NormalizedToken{std::string(text), std::move(speaker), start, end, false, false});
      emitted = true;
      continue;
    }
    std::u32string chars = decode(text);
    const std::size_t n = chars.size();
    std::size_t i = 0;
    while (i < n && is_opening_punct(chars[i])) ++i;
    std::size_t j = 0;
    while (j < n && is_closing_punct(chars[n - 1 - j])) ++j;
    // Nothing is left between the two ends, so the word is punctuation throughout. For "(...)" n
    // is 5, i is 1 and j is 4.
    if (i >= n - j) {
      out.push_back(NormalizedToken{std::string(text), std::move(speaker), start, end, true, false});
    } else {
      std::u32string_view cv(chars);
      // The word keeps the full time and the marks get none: "(hello)," from 1.0 to 1.5 gives "("
      // at 1.0, "hello" from 1.0 to 1.5 and ")," at 1.5. The speaker is copied because up to three
      // tokens need it.
      if (i > 0) out.push_back(NormalizedToken{encode(cv.substr(0, i)), speaker, start, start, true, false});
      out.push_back(NormalizedToken{encode(cv.substr(i, n - j - i)), speaker, start, end, false, false});
      if (j > 0) out.push_back(NormalizedToken{encode(cv.substr(n - j)), speaker, end, end, true, false});
    }
    emitted = true;
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::normalization
