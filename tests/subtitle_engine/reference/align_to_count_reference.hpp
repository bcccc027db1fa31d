// The previous implementation of align_to_count::align_text_to_count, kept as a
// reference: it scans every soft candidate for each cut (quadratic in the text). Its
// units show the text as given, as the current implementation's do. The current
// implementation must give the same pieces for every input.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "subtitle_engine/boundary_candidates.hpp"
#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"
#include "subtitle_engine/translation_segmentation.hpp"

#include "subtitle_engine/align_to_count.hpp"

namespace tessaline::subtitle_engine::align_to_count_reference {

namespace detail {

// Sorts after the real classes 1 to 5, so a candidate without a class loses to one that has any,
// at equal cost.
inline constexpr std::uint8_t kNoClass = 255;

// Counts the extended grapheme clusters of a text that only ever grows at its end.
// Appending can only change the last cluster, so each update re-reads the text from
// the start of that cluster instead of from the beginning.
class GrowingGraphemeCount {
 public:
  GrowingGraphemeCount() {
    UErrorCode status = U_ZERO_ERROR;
    it_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("grapheme segmenter unavailable: ") + u_errorName(status));
  }
  ~GrowingGraphemeCount() { utext_close(text_); }
  // The object owns the UText it opens and closes it on destruction; a copy would close the same
  // one twice.
  GrowingGraphemeCount(const GrowingGraphemeCount&) = delete;
  GrowingGraphemeCount& operator=(const GrowingGraphemeCount&) = delete;

  // `text` extends the text of the previous call.
  std::uint64_t update(std::string_view text) {
    // The tail is empty only while no text has arrived yet. Later the last cluster is never empty,
    // so even an unchanged text is read again from its start.
    if (text.size() == last_start_) return settled_ + (last_start_ < text.size() ? 1 : 0);
    const std::string_view tail = text.substr(last_start_);
    UErrorCode status = U_ZERO_ERROR;
    // ICU reads the caller's bytes in place, and a growing buffer may move them, so the text is
    // opened again on each update. Passing text_ back reuses the same UText.
    text_ = utext_openUTF8(text_, tail.data(), static_cast<std::int64_t>(tail.size()), &status);
    it_->setText(text_, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("grapheme segmenter failed: ") + u_errorName(status));
    std::uint64_t clusters = 0;
    std::int32_t prev = it_->first();
    std::int32_t last_cluster = 0;
    for (std::int32_t b = it_->next(); b != icu::BreakIterator::DONE; b = it_->next()) {
      ++clusters;
      last_cluster = prev;
      prev = b;
    }
    const std::uint64_t total = settled_ + clusters;
    if (clusters > 0) {
      // The last cluster may still grow, so it stays out of the settled count. After "ab", one
      // cluster is settled and the next read starts at byte 1; "ab c" then reads "b c", finds
      // three more and returns 4.
      settled_ = total - 1;
      last_start_ += static_cast<std::size_t>(last_cluster);
    }
    return total;
  }

 private:
  std::unique_ptr<icu::BreakIterator> it_;
  UText* text_ = nullptr;
  std::size_t last_start_ = 0;  // byte offset where the last cluster begins
  std::uint64_t settled_ = 0;   // clusters before it
};

// Display text of units first..last (inclusive).
inline std::string display_text(const std::vector<LexicalUnit>& units, std::size_t first, std::size_t last) {
  return lexical_units::display_text(units, first, last + 1);
}

// A single reason with code 0 to 2 rules the candidate out, whatever other reasons it has. One
// with no reasons at all counts as soft.
inline bool is_soft(const BoundaryCandidate& c) {
  for (auto r : c.reasons)
    if (static_cast<std::uint8_t>(r) <= 2) return false;
  return true;
}

// Codes 3 to 7 become classes 1 to 5 and the lowest wins: reasons 4 and 6 give class 2.
inline std::uint8_t class_of(const BoundaryCandidate& c) {
  std::uint8_t best = kNoClass;
  for (auto r : c.reasons) {
    const auto code = static_cast<std::uint8_t>(r);
    if (code >= 3 && code <= 7) best = std::min<std::uint8_t>(best, static_cast<std::uint8_t>(code - 2));
  }
  return best;
}

// Distance in whole thousandths, rounded down, so that keys compare as integers: measure 10
// against ideal 10.5 gives 500.
inline std::uint64_t deviation(std::uint64_t measure, double ideal) {
  return static_cast<std::uint64_t>(std::abs(static_cast<double>(measure) - ideal) * 1000.0);
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b, bool& overflow) {
  std::uint64_t r = 0;
  overflow = __builtin_mul_overflow(a, b, &r);
  return overflow ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace detail
using namespace detail;

// Places the cuts from left to right in one pass. Each cut limits the range of the next and is not
// reconsidered afterwards.
inline std::vector<std::string> align_text_to_count(std::string_view input, std::uint64_t target_count,
                                             const std::optional<SegmentationConfigInput>& config_input) {
  const std::string_view text = normalization::trim(input);
  if (target_count == 0 || text.empty()) return {};
  const SegmentationConfig config = SegmentationConfig::from_input(config_input);
  const auto tokens = translation_segmentation::build_synthetic_tokens(text, config.source_language);
  if (tokens.empty()) return {std::string(text)};
  const auto normalized = normalization::normalize_tokens(tokens, config);
  if (normalized.empty()) return {std::string(text)};
  auto units = lexical_units::build_lexical_units(normalized, config);
  if (units.empty()) return {std::string(text)};
  // Must come before any measuring, so that the lengths include the text's own spacing.
  lexical_units::keep_given_text(units, text);
  const std::size_t n = units.size();
  if (target_count == 1) return {display_text(units, 0, n - 1)};

  const auto candidates = boundary_candidates::compute_boundary_candidates(units, config);
  if (n == 1) return {display_text(units, 0, 0)};

  bool overflow = false;
  // A product too large for 64 bits becomes the maximum, which no piece can exceed.
  const std::uint64_t budget = saturating_mul(config.max_lines, config.max_chars_per_line, overflow);
  // P[k]: display length of units 0 .. k-1.
  std::vector<std::uint64_t> P(n + 1, 0);
  {
    GrowingGraphemeCount counter;
    std::string buffer;
    for (std::size_t k = 0; k < n; ++k) {
      // The buffer is only appended to, as the counter requires.
      lexical_units::push_display_text(buffer, units[k]);
      P[k + 1] = counter.update(buffer);
    }
  }
  const std::uint64_t T = P[n];
  if (T == 0) return {display_text(units, 0, n - 1)};

  using Wide = __int128;
  const std::uint64_t needed = target_count - 1;
  std::vector<std::size_t> cuts;
  for (std::uint64_t y = 1; y <= needed; ++y) {
    const Wide lo = cuts.empty() ? 0 : static_cast<Wide>(cuts.back()) + 1;
    // Leaves one unit for each later cut and one for the last piece. With 5 units and 3 pieces,
    // the first cut may go up to unit 2 and the second up to unit 3. The signed wide type lets the
    // bound go negative when there are more pieces than units.
    const Wide hi = static_cast<Wide>(n) - 2 - (static_cast<Wide>(needed) - static_cast<Wide>(y));
    // This can only happen at the first cut, and then the text stays whole. Later, hi rises by one
    // per step and no cut lies beyond the previous hi, so a place remains.
    if (hi < lo) break;
    const std::uint64_t base = cuts.empty() ? 0 : P[cuts.back() + 1];
    // Measured from the start of the text and not from the previous cut, so an uneven cut does not
    // shift the later targets: a length of 90 in 3 pieces aims at 30 and 60.
    const double ideal = static_cast<double>(T) * static_cast<double>(y) / static_cast<double>(target_count);
    bool rest_overflow = false;
    const std::uint64_t rest_budget = saturating_mul(budget, target_count - y, rest_overflow);

    using Key = std::tuple<std::uint64_t, std::uint8_t, std::uint64_t, std::uint64_t>;
    std::optional<Key> best;
    std::size_t chosen = 0;
    for (const auto& c : candidates) {
      const Wide pos = static_cast<Wide>(c.position);
      if (pos < lo || pos > hi || !is_soft(c)) continue;
      const std::uint64_t upto = P[c.position + 1];
      const std::uint64_t piece = upto - base;
      // Cost is the overrun of this piece plus that of the rest. With a budget of 42, a piece of
      // 50 costs 8; a rest of 100 for two more pieces adds 16.
      std::uint64_t cost = piece > budget ? piece - budget : 0;
      if (!rest_overflow) {
        const std::uint64_t rest = T - upto;
        cost += rest > rest_budget ? rest - rest_budget : 0;
      }
      const auto distance = static_cast<std::uint64_t>(pos > hi ? pos - hi : hi - pos);
      // Compared in order: least overrun, best class, nearest to the ideal, and on a full tie the
      // later position.
      const Key key{cost, class_of(c), deviation(upto, ideal), distance};
      if (!best || key < *best) {
        best = key;
        chosen = c.position;
      }
    }
    // With no soft candidate in range, any unit boundary will do. The one nearest the ideal wins,
    // the earlier one on a tie.
    if (!best) {
      std::optional<std::uint64_t> best_dev;
      for (auto p = static_cast<std::size_t>(lo); p <= static_cast<std::size_t>(hi); ++p) {
        const std::uint64_t d = deviation(P[p + 1], ideal);
        if (!best_dev || d < *best_dev) {
          best_dev = d;
          chosen = p;
        }
      }
    }
    cuts.push_back(chosen);
  }
  if (cuts.empty()) return {display_text(units, 0, n - 1)};

  std::vector<std::string> pieces;
  pieces.reserve(cuts.size() + 1);
  std::size_t first = 0;
  auto add = [&](std::size_t last) {
    std::string piece = display_text(units, first, last);
    // Units that display as nothing produce no piece, so the result can hold fewer pieces than
    // cuts would suggest.
    if (!piece.empty()) pieces.push_back(std::move(piece));
    first = last + 1;
  };
  for (std::size_t cut : cuts) add(cut);
  add(n - 1);
  return pieces;
}

}  // namespace tessaline::subtitle_engine::align_to_count_reference
