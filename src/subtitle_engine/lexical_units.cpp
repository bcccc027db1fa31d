/*
 * Turns normalized tokens into units that can be cut between, and units back into display text.
 * build_lexical_units runs its steps in a fixed order: group_tokens attaches punctuation to words,
 * join_single_chars re-cuts runs of single characters, split_no_space_unit cuts longer words of
 * scripts without spaces, and bind_thai_pairs glues particles last. The cuts are byte offsets from
 * boundaries, which drives one ICU break iterator per thread and kind. A unit carries two time
 * ranges: start and end for its word, span_start and span_end with its punctuation. Once
 * keep_given_text has tied finished units to a source text, push_display_text shows that text
 * instead of assembling it.
 */
#include "subtitle_engine/lexical_units.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include "subtitle_engine/language_rules.hpp"
#include "subtitle_engine/normalization.hpp"
#include "util/utf8.hpp"

namespace tessaline::subtitle_engine::lexical_units {

namespace {

using normalization::first_char;
using normalization::is_no_space_script;
using normalization::last_char;

enum class IterKind { Character, Word };

// One iterator of each kind per thread: they are cheap to reset onto a new text.
icu::BreakIterator& iterator(IterKind kind) {
  // Sharing works because boundaries finishes its walk before it returns, so two texts are never
  // in progress on the same iterator. A caller that kept the reference across another call of the
  // same kind would lose its position.
  thread_local std::unique_ptr<icu::BreakIterator> chars, words;
  auto& slot = kind == IterKind::Character ? chars : words;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(kind == IterKind::Character ? icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status)
                                           : icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !slot) throw std::runtime_error(std::string("text segmenter unavailable: ") + u_errorName(status));
  }
  return *slot;
}

// Byte offsets of all breaks in ascending order, from 0 to text.size(). Empty text gives the
// single entry 0, which is both ends at once.
std::vector<std::size_t> boundaries(std::string_view text, IterKind kind) {
  std::vector<std::size_t> out;
  out.push_back(0);
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("text segmenter failed: ") + u_errorName(status));
  icu::BreakIterator& it = iterator(kind);
  it.setText(ut, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    throw std::runtime_error(std::string("text segmenter failed: ") + u_errorName(status));
  }
  for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next()) {
    // ICU reports positions in the native index of the UText, which is bytes for UTF-8, so no
    // conversion from UTF-16 is needed.
    out.push_back(static_cast<std::size_t>(b));
  }
  // Detach the iterator from the text before it goes away.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  it.setText(empty, status);
  utext_close(empty);
  utext_close(ut);
  // Callers count on the last entry being the end of the text: kept_segments pairs neighbouring
  // entries and display_length subtracts one from their number.
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

// Two absent speakers compare equal, so units without a speaker can be joined with each other but
// not with a unit that has one.
bool same_speaker(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Exactly one scalar value, of a script written without spaces.
bool single_no_space_char(std::string_view text) {
  if (text.empty()) return false;
  char32_t c = first_char(text);
  auto b0 = static_cast<unsigned char>(text[0]);
  // The lead byte gives the length of the first character; if that is the whole text, there is no
  // second one. A Thai consonant alone is 3 bytes and passes, while a consonant with a vowel sign
  // above it is 6 bytes and does not.
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  return len == text.size() && is_no_space_script(c);
}

bool has_no_space_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In valid UTF-8 a byte from 0xE0 up starts a character, as continuation bytes stay below
    // 0xC0, so decoding can begin right here. Text with shorter characters only is never decoded.
    if (static_cast<unsigned char>(text[i]) >= 0xE0) {
      // Only characters of three or more bytes can be in the no-space ranges.
      for (char32_t c : utf8::decode(text.substr(i))) {
        if (is_no_space_script(c)) return true;
      }
      return false;
    }
  }
  return false;
}

// A piece of text between two breaks. The offsets a and b are those before trimming, so times
// derived from them still count the white space, while text holds the trimmed copy.
struct Segment {
  std::size_t a, b;
  std::string text;
};

// Pieces that are blank after trimming are dropped, so the kept segments may leave holes between
// one b and the next a.
std::vector<Segment> kept_segments(std::string_view text, const std::vector<std::size_t>& bounds) {
  std::vector<Segment> out;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    std::size_t a = bounds[k], b = bounds[k + 1];
    std::string_view piece = normalization::trim(text.substr(a, b - a));
    if (piece.empty()) continue;
    out.push_back(Segment{a, b, std::string(piece)});
  }
  return out;
}

// Phase 1: words with their attached punctuation.
std::vector<LexicalUnit> group_tokens(const std::vector<NormalizedToken>& tokens) {
  std::vector<LexicalUnit> units;
  units.reserve(tokens.size());
  const std::size_t n = tokens.size();

  // Only span_end moves: end stays at the end of the word, so gaps between words are measured
  // without their punctuation.
  auto attach_trailing = [&](LexicalUnit& u, std::size_t k) {
    // Attaches tokens k.. while they are punctuation and not all opening; returns
    // the index after the last one used.
    while (k < n && tokens[k].is_punctuation && !is_all_leading_punct(tokens[k].text)) {
      (tokens[k].is_pause_mark ? u.pause_marks : u.trailing_punct) += tokens[k].text;
      u.span_end = tokens[k].end;
      ++k;
    }
    u.end_token = k;
    return k;
  };

  std::size_t k = 0;
  while (k < n) {
    const NormalizedToken& t = tokens[k];
    // Opening punctuation belongs to the word after it. With "(" "(" "word" the first bracket
    // finds punctuation next and becomes a unit with empty text; the second one is attached to the
    // word.
    if (t.is_punctuation && is_all_leading_punct(t.text)) {
      if (k + 1 < n && !tokens[k + 1].is_punctuation) {
        const NormalizedToken& w = tokens[k + 1];
        LexicalUnit u;
        u.text = w.text;
        u.leading_punct = t.text;
        u.speaker_id = w.speaker_id;
        u.start = w.start;
        u.end = w.end;
        // The mark may start before the word, so the span takes the earlier time while start stays
        // that of the word.
        u.span_start = std::min(t.start, w.start);
        u.span_end = w.end;
        u.first_token = k;
        k = attach_trailing(u, k + 2);
        units.push_back(std::move(u));
      } else {
        LexicalUnit u;
        u.leading_punct = t.text;
        u.speaker_id = t.speaker_id;
        u.start = u.span_start = t.start;
        u.end = u.span_end = t.end;
        u.first_token = k;
        u.end_token = k + 1;
        units.push_back(std::move(u));
        ++k;
      }
    } else if (t.is_punctuation) {
      // attach_trailing has already used up the marks that follow a word, so this is reached only
      // at the very start or after a unit made of punctuation alone. For "(" "." the full stop
      // joins the unit of the bracket.
      if (!units.empty()) {
        LexicalUnit& u = units.back();
        (t.is_pause_mark ? u.pause_marks : u.trailing_punct) += t.text;
        u.span_end = std::max(u.span_end, t.end);
        u.end_token = k + 1;
      } else {
        // There is no unit to attach to yet, so the mark opens one with empty text; marks that
        // follow it are appended by the branch above.
        LexicalUnit u;
        (t.is_pause_mark ? u.pause_marks : u.trailing_punct) = t.text;
        u.speaker_id = t.speaker_id;
        u.start = u.span_start = t.start;
        u.end = u.span_end = t.end;
        u.first_token = k;
        u.end_token = k + 1;
        units.push_back(std::move(u));
      }
      ++k;
    } else {
      LexicalUnit u;
      u.text = t.text;
      u.speaker_id = t.speaker_id;
      u.start = u.span_start = t.start;
      u.end = u.span_end = t.end;
      u.first_token = k;
      k = attach_trailing(u, k + 1);
      units.push_back(std::move(u));
    }
  }
  return units;
}

// Phase 2: runs of single characters of scripts without spaces, joined and re-cut.
std::vector<LexicalUnit> join_single_chars(std::vector<LexicalUnit> units, const SegmentationConfig& config) {
  if (units.size() < 2) return units;
  // No run can start (most texts in scripts with spaces): the units stay where they are.
  if (std::none_of(units.begin(), units.end(), [](const LexicalUnit& u) { return single_no_space_char(u.text); }))
    return units;
  std::vector<LexicalUnit> out;
  out.reserve(units.size());
  std::size_t i = 0;
  while (i < units.size()) {
    if (!single_no_space_char(units[i].text)) {
      out.push_back(std::move(units[i]));
      ++i;
      continue;
    }
    std::size_t e = i + 1;  // run [i, e)
    while (e < units.size()) {
      const LexicalUnit& next = units[e];
      const LexicalUnit& cur = units[e - 1];
      // A run ends at a change of speaker, at punctuation between two characters or at a hard
      // pause. Inside a run there is therefore no punctuation, which is why only the first and
      // last piece need to take some over below. The negated comparison also ends the run when the
      // gap is not a number.
      if (!single_no_space_char(next.text) || !same_speaker(next.speaker_id, units[i].speaker_id) ||
          !next.leading_punct.empty() || !cur.trailing_punct.empty() || !cur.pause_marks.empty() ||
          !((next.start - cur.end) * 1000.0 < config.hard_pause_ms)) {
        break;
      }
      ++e;
    }
    // A lone character has nothing to be joined with and keeps its unit unchanged.
    if (e - i < 2) {
      out.push_back(std::move(units[i]));
      ++i;
      continue;
    }
    std::string joined;
    // Start offset of each unit in the joined text, plus the total length, so that a word found in
    // the text can be led back to the units and thus to their times.
    std::vector<std::size_t> offsets{0};
    for (std::size_t m = i; m < e; ++m) {
      joined += units[m].text;
      offsets.push_back(joined.size());
    }
    std::vector<std::size_t> bounds = word_boundaries(joined);
    std::vector<Segment> segs = bounds.size() < 2 ? std::vector<Segment>{} : kept_segments(joined, bounds);
    // Nothing visible was found, so the units of the run pass through as they were instead of
    // being lost.
    if (segs.empty()) {
      for (std::size_t m = i; m < e; ++m) out.push_back(std::move(units[m]));
      i = e;
      continue;
    }
    const std::size_t run_len = e - i;
    const LexicalUnit& first_unit = units[i];
    const LexicalUnit& last_unit = units[e - 1];
    // offsets has run_len + 1 entries; unit m of the run starts at offsets[m].
    auto last_le = [&](std::size_t x) {  // last m with offsets[m] <= x
      auto it = std::upper_bound(offsets.begin(), offsets.begin() + run_len, x);
      return static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - offsets.begin() - 1, 0));
    };
    auto last_lt = [&](std::size_t x) {  // last m with offsets[m] < x
      auto it = std::lower_bound(offsets.begin(), offsets.begin() + run_len, x);
      return static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - offsets.begin() - 1, 0));
    };
    std::vector<LexicalUnit> pieces;
    for (std::size_t s = 0; s < segs.size(); ++s) {
      // First and last unit of the segment. With five characters of 3 bytes, offsets is 0, 3, 6,
      // 9, 12, 15; a segment from 3 to 9 gives last_le(3) = 1 and last_lt(9) = 2, so it takes its
      // start from unit 1 and its end from unit 2. The strict comparison at the end keeps out unit
      // 3, which only begins at 9.
      std::size_t f = std::min(last_le(segs[s].a), run_len - 1);
      std::size_t l = std::min(last_lt(segs[s].b), run_len - 1);
      const LexicalUnit& uf = units[i + f];
      const LexicalUnit& ul = units[i + l];
      LexicalUnit u;
      u.text = std::move(segs[s].text);
      u.start = uf.start;
      u.end = ul.end;
      // The outer pieces take the span of the run's edges, where its punctuation lies.
      u.span_start = s == 0 ? first_unit.span_start : uf.span_start;
      u.span_end = s + 1 == segs.size() ? last_unit.span_end : ul.span_end;
      if (s == 0) u.leading_punct = first_unit.leading_punct;
      if (s + 1 == segs.size()) {
        u.trailing_punct = last_unit.trailing_punct;
        u.pause_marks = last_unit.pause_marks;
      }
      u.speaker_id = first_unit.speaker_id;
      // Every piece gets the token range of the whole run, so the ranges of pieces overlap and do
      // not tell which token a single piece came from.
      u.first_token = first_unit.first_token;
      u.end_token = last_unit.end_token;
      u.space_before = false;
      pieces.push_back(std::move(u));
    }
    for (auto& p : pieces) out.push_back(std::move(p));
    i = e;
  }
  return out;
}

// Phase 4: Thai particle pairs written together.
std::vector<LexicalUnit> bind_thai_pairs(std::vector<LexicalUnit> units) {
  std::vector<LexicalUnit> out;
  out.reserve(units.size());
  std::size_t i = 0;
  while (i < units.size()) {
    if (i + 1 < units.size()) {
      LexicalUnit& a = units[i];
      LexicalUnit& b = units[i + 1];
      if (language_rules::th::should_bind_without_space_th(a.text, b.text) && a.trailing_punct.empty() &&
          b.leading_punct.empty() && same_speaker(a.speaker_id, b.speaker_id)) {
        // The unit keeps the start, leading punctuation and first token of a and takes everything
        // at its end from b. Both are skipped afterwards, so a joined pair is not bound to a third
        // unit.
        LexicalUnit u = std::move(a);
        u.text += b.text;
        u.trailing_punct = std::move(b.trailing_punct);
        u.pause_marks = std::move(b.pause_marks);
        u.end = b.end;
        u.span_end = b.span_end;
        u.end_token = b.end_token;
        out.push_back(std::move(u));
        i += 2;
        continue;
      }
    }
    out.push_back(std::move(units[i]));
    ++i;
  }
  return out;
}

}  // namespace

std::vector<std::size_t> grapheme_boundaries(std::string_view text) { return boundaries(text, IterKind::Character); }
std::vector<std::size_t> word_boundaries(std::string_view text) { return boundaries(text, IterKind::Word); }

std::size_t display_length(std::string_view text) {
  // Printable ASCII: one cluster per byte (only CR LF joins two ASCII characters).
  bool simple = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == '\r') {
      simple = false;
      break;
    }
  }
  if (simple) return text.size();
  // There is one boundary more than there are clusters. For "n", "e" and a combining accent the
  // boundaries are 0, 1 and 4, which makes a length of 2.
  return grapheme_boundaries(text).size() - 1;
}

bool is_all_leading_punct(std::string_view text) {
  // Without this, empty text would pass the loop and count as opening punctuation.
  if (text.empty()) return false;
  for (char32_t c : utf8::decode(text)) {
    if (!normalization::is_opening_punct(c)) return false;
  }
  return true;
}

namespace {

// A unit that split_no_space_unit may re-cut: its text holds a character of a script
// written without spaces and at least three grapheme clusters.
bool may_split(const LexicalUnit& unit) { return has_no_space_char(unit.text) && display_length(unit.text) >= 3; }

}  // namespace

// Takes the unit by value and returns at least one unit. Calling it on any unit is fine: one that
// may_split refuses, or that yields fewer than two words, comes back whole.
std::vector<LexicalUnit> split_no_space_unit(LexicalUnit unit) {
  std::vector<LexicalUnit> out;
  if (!may_split(unit)) {
    out.push_back(std::move(unit));
    return out;
  }
  std::vector<Segment> segs = kept_segments(unit.text, word_boundaries(unit.text));
  if (segs.size() < 2) {
    out.push_back(std::move(unit));
    return out;
  }
  const double L = static_cast<double>(std::max<std::size_t>(unit.text.size(), 1));
  const double D = unit.end - unit.start;
  for (std::size_t k = 0; k < segs.size(); ++k) {
    LexicalUnit p;
    p.text = std::move(segs[k].text);
    // There are no times within a unit, so its duration is shared out by bytes. For a unit from
    // 1.0 to 2.2 s with 12 bytes, the segment from 3 to 9 runs from 1.3 to 1.9 s.
    p.start = unit.start + static_cast<double>(segs[k].a) / L * D;
    p.end = unit.start + static_cast<double>(segs[k].b) / L * D;
    p.speaker_id = unit.speaker_id;
    // The pieces share the token range of the unit, as they all come from the same tokens.
    p.first_token = unit.first_token;
    p.end_token = unit.end_token;
    if (k == 0) {
      p.leading_punct = unit.leading_punct;
      p.space_before = unit.space_before;
      p.span_start = unit.span_start;
    } else {
      // An inner edge carries no punctuation, so the span there equals the word's own time.
      p.span_start = p.start;
    }
    if (k + 1 == segs.size()) {
      p.trailing_punct = unit.trailing_punct;
      p.pause_marks = unit.pause_marks;
      p.span_end = unit.span_end;
    } else {
      p.span_end = p.end;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<LexicalUnit> build_lexical_units(const std::vector<NormalizedToken>& tokens,
                                             const SegmentationConfig& config) {
  if (tokens.empty()) return {};
  std::vector<LexicalUnit> units = group_tokens(tokens);
  // Joining has to come before the splitting below: a single character has too few clusters for
  // may_split, and only joined text lets the dictionary see whole words.
  units = join_single_chars(std::move(units), config);

  // Units that cannot be re-cut stay where they are (most of them, in scripts with spaces).
  if (std::any_of(units.begin(), units.end(), may_split)) {
    // Phase 3: units long enough are cut into words. This comes before the Thai pairs are bound,
    // as a bound pair could otherwise be cut apart again.
    std::vector<LexicalUnit> split;
    split.reserve(units.size());
    for (LexicalUnit& u : units) {
      if (!may_split(u)) {
        split.push_back(std::move(u));
        continue;
      }
      for (LexicalUnit& p : split_no_space_unit(std::move(u))) split.push_back(std::move(p));
    }
    units = std::move(split);
  }

  if (units.size() >= 2 && language_rules::is_thai(config.source_language)) units = bind_thai_pairs(std::move(units));
  if (units.size() >= 2) {
    for (std::size_t i = 1; i < units.size(); ++i) {
      // Pause marks are not displayed, so the break they stand for becomes a space before the next
      // unit, even in a script without spaces. This waits until the units are final, since cutting
      // and binding move the marks to other units.
      if (!units[i - 1].pause_marks.empty()) units[i].space_before = true;
    }
  }
  return units;
}

void push_display_text(std::string& buffer, const LexicalUnit& unit) {
  if (!unit.given.empty()) {
    // given starts with the white space before the unit, given_gap bytes of it. At the start of a
    // line or cue that part is cut off.
    buffer += buffer.empty() ? unit.given.substr(unit.given_gap) : unit.given;
    return;
  }
  if (!unit.text.empty()) {
    if (!buffer.empty()) {
      char32_t c = last_char(buffer);
      char32_t e = first_char(unit.leading_punct.empty() ? unit.text : unit.leading_punct);
      // Without space_before, a space needs a script with spaces on both sides: "hello" and
      // "(world)" give "hello (world)", while a Latin word after Thai text follows directly.
      if (unit.space_before || (!is_no_space_script(c) && !is_no_space_script(e))) buffer.push_back(' ');
    }
    buffer += unit.leading_punct;
    buffer += unit.text;
  } else {
    buffer += unit.leading_punct;
  }
  buffer += unit.trailing_punct;
}

void keep_given_text(std::vector<LexicalUnit>& units, std::string_view text) {
  // U8_NEXT counts in 32-bit signed offsets; with a longer text the units are left untouched.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return;
  const auto n = static_cast<std::int32_t>(text.size());
  // Byte offset of the next character at or after `at` that is not white space.
  auto skip_white_space = [&](std::int32_t at) {
    while (at < n) {
      const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(at)]);
      if (byte < 0x80) {
        if (byte != ' ' && (byte < '\t' || byte > '\r')) break;
        ++at;
        continue;
      }
      std::int32_t next = at;
      UChar32 c;
      U8_NEXT(text.data(), next, n, c);
      // An ill-formed sequence gives a negative value and counts as visible, so the skipping stops
      // at it.
      if (c < 0 || !normalization::is_white_space(static_cast<char32_t>(c))) break;
      at = next;
    }
    return at;
  };
  // What a unit shows is the text's next characters, with white space of the text's
  // own inside it (before a mark set apart from its word).
  auto match = [&](std::int32_t at, std::string_view part) -> std::optional<std::int32_t> {
    // The usual case is an exact match. Otherwise the part is compared character by character,
    // ignoring white space on both sides: "?!" matches "? !" and the result lies 3 bytes further.
    if (text.substr(static_cast<std::size_t>(at)).starts_with(part)) return at + static_cast<std::int32_t>(part.size());
    const auto m = static_cast<std::int32_t>(part.size());
    for (std::int32_t i = 0; i < m;) {
      const std::int32_t from = i;
      UChar32 c;
      U8_NEXT(part.data(), i, m, c);
      if (c >= 0 && normalization::is_white_space(static_cast<char32_t>(c))) continue;
      at = skip_white_space(at);
      const std::string_view ch = part.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(i - from));
      if (!text.substr(static_cast<std::size_t>(at)).starts_with(ch)) return std::nullopt;
      at += i - from;
    }
    return at;
  };
  std::int32_t at = 0;
  bool matched = true;
  for (LexicalUnit& u : units) {
    const std::int32_t gap = at;
    const std::int32_t begin = skip_white_space(at);
    // end moves over the three parts in the order they are displayed and becomes empty at the
    // first mismatch. Pause marks are left out, since they do not occur on screen.
    std::optional<std::int32_t> end = begin;
    for (const std::string* part : {&u.leading_punct, &u.text, &u.trailing_punct}) {
      if (end && !part->empty()) end = match(skip_white_space(*end), *part);
    }
    if (!end || *end == begin) {  // not the text's characters, or shows nothing
      matched = false;
      break;
    }
    // The stretch begins where the previous one ended, so the stretches laid end to end rebuild
    // the text without gaps. For "Hello , world" they are "Hello ," and " world", the second with
    // a given_gap of 1.
    u.given = text.substr(static_cast<std::size_t>(gap), static_cast<std::size_t>(*end - gap));
    u.given_gap = static_cast<std::uint32_t>(begin - gap);
    at = *end;
  }
  // The text must be used up as well, apart from white space at its end; otherwise visible
  // characters would be missing from the display.
  if (matched && skip_white_space(at) == n) return;
  // All or nothing: units already matched are reset too, so that one list never mixes given and
  // assembled text.
  for (LexicalUnit& u : units) {
    u.given = {};
    u.given_gap = 0;
  }
}

std::string display_text(const std::vector<LexicalUnit>& units, std::size_t first, std::size_t end) {
  std::string out;
  for (std::size_t i = first; i < end && i < units.size(); ++i) push_display_text(out, units[i]);
  return out;
}

}  // namespace tessaline::subtitle_engine::lexical_units
