#include "subtitle_engine/align_to_count.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <ranges>
#include <stdexcept>
#include <tuple>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "subtitle_engine/boundary_candidates.hpp"
#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"
#include "subtitle_engine/translation_segmentation.hpp"

namespace tessaline::subtitle_engine::align_to_count {

namespace {

constexpr std::uint8_t kNoClass = 255;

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
  GrowingGraphemeCount(const GrowingGraphemeCount&) = delete;
  GrowingGraphemeCount& operator=(const GrowingGraphemeCount&) = delete;

  // `text` extends the text of the previous call.
  std::uint64_t update(std::string_view text) {
    if (text.size() == last_start_) return settled_ + (last_start_ < text.size() ? 1 : 0);
    const std::string_view tail = text.substr(last_start_);
    UErrorCode status = U_ZERO_ERROR;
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
std::string display_text(const std::vector<LexicalUnit>& units, std::size_t first, std::size_t last) {
  return lexical_units::display_text(units, first, last + 1);
}

bool is_soft(const BoundaryCandidate& c) {
  for (auto r : c.reasons)
    if (static_cast<std::uint8_t>(r) <= 2) return false;
  return true;
}

std::uint8_t class_of(const BoundaryCandidate& c) {
  std::uint8_t best = kNoClass;
  for (auto r : c.reasons) {
    const auto code = static_cast<std::uint8_t>(r);
    if (code >= 3 && code <= 7) best = std::min<std::uint8_t>(best, static_cast<std::uint8_t>(code - 2));
  }
  return best;
}

// Classes 1 to 5, then candidates with no class.
constexpr std::size_t kClassSlots = 6;
std::size_t class_slot(std::uint8_t cls) { return cls == kNoClass ? kClassSlots - 1 : cls - 1u; }

std::uint64_t deviation(std::uint64_t measure, double ideal) {
  return static_cast<std::uint64_t>(std::abs(static_cast<double>(measure) - ideal) * 1000.0);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b, bool& overflow) {
  std::uint64_t r = 0;
  overflow = __builtin_mul_overflow(a, b, &r);
  return overflow ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

std::vector<std::string> align_text_to_count(std::string_view input, std::uint64_t target_count,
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
  // Every piece is the text as given between its cuts, and is measured so.
  lexical_units::keep_given_text(units, text);
  const std::size_t n = units.size();
  if (target_count == 1) return {display_text(units, 0, n - 1)};

  const auto candidates = boundary_candidates::compute_boundary_candidates(units, config);
  if (n == 1) return {display_text(units, 0, 0)};

  bool overflow = false;
  const std::uint64_t budget = saturating_mul(config.max_lines, config.max_chars_per_line, overflow);
  // P[k]: display length of units 0 .. k-1 (the text as given up to the end of unit k-1).
  std::vector<std::uint64_t> P(n + 1, 0);
  {
    GrowingGraphemeCount counter;
    std::string buffer;
    for (std::size_t k = 0; k < n; ++k) {
      lexical_units::push_display_text(buffer, units[k]);
      P[k + 1] = counter.update(buffer);
    }
  }
  const std::uint64_t T = P[n];
  if (T == 0) return {display_text(units, 0, n - 1)};

  // The soft candidates in position order (the candidates come in that order, one per
  // boundary), with the display length up to each, and for every class the indices of
  // its soft candidates.
  struct Soft {
    std::size_t position;
    std::uint64_t upto;
  };
  std::vector<Soft> soft;
  std::array<std::vector<std::size_t>, kClassSlots> by_class;
  for (const auto& c : candidates) {
    if (!is_soft(c) || c.position + 2 > n) continue;
    by_class[class_slot(class_of(c))].push_back(soft.size());
    soft.push_back({c.position, P[c.position + 1]});
  }

  using Wide = __int128;
  const std::uint64_t needed = target_count - 1;
  std::vector<std::size_t> cuts;
  for (std::uint64_t y = 1; y <= needed; ++y) {
    const Wide lo = cuts.empty() ? 0 : static_cast<Wide>(cuts.back()) + 1;
    const Wide hi = static_cast<Wide>(n) - 2 - (static_cast<Wide>(needed) - static_cast<Wide>(y));
    if (hi < lo) break;
    const auto first_pos = static_cast<std::size_t>(lo);
    const auto last_pos = static_cast<std::size_t>(hi);
    const std::uint64_t base = cuts.empty() ? 0 : P[cuts.back() + 1];
    const double ideal = static_cast<double>(T) * static_cast<double>(y) / static_cast<double>(target_count);
    bool rest_overflow = false;
    const std::uint64_t rest_budget = saturating_mul(budget, target_count - y, rest_overflow);
    auto cost = [&](std::uint64_t upto) {
      const std::uint64_t piece = upto - base;
      std::uint64_t c = piece > budget ? piece - budget : 0;
      if (!rest_overflow) {
        const std::uint64_t rest = T - upto;
        c += rest > rest_budget ? rest - rest_budget : 0;
      }
      return c;
    };
    // Lengths up to the ideal share, then above it: the deviation falls, then rises.
    auto below_ideal = [&](std::uint64_t upto) { return static_cast<double>(upto) - ideal <= 0; };

    // Candidates are ranked by (overflow cost, class, deviation, distance to `hi`).
    const auto window_begin = std::partition_point(soft.begin(), soft.end(), [&](const Soft& s) { return s.position < first_pos; });
    const auto window_end = std::partition_point(window_begin, soft.end(), [&](const Soft& s) { return s.position <= last_pos; });
    std::size_t chosen = 0;
    if (window_begin != window_end) {
      // The cost is a convex function of the length up to the cut: 0 (or its least
      // value) between `low` and `high`, growing by one per grapheme outside. Lengths
      // grow with the position, so the cheapest candidates are one contiguous run.
      const Wide over = static_cast<Wide>(base) + static_cast<Wide>(budget);  // beyond it, the piece overflows
      const Wide under = rest_overflow ? std::numeric_limits<Wide>::min()
                                       : static_cast<Wide>(T) - static_cast<Wide>(rest_budget);  // below it, the rest does
      const Wide low = std::min(over, under);
      const Wide high = std::max(over, under);
      auto run_begin = std::partition_point(window_begin, window_end, [&](const Soft& s) { return s.upto < low; });
      auto run_end = std::partition_point(run_begin, window_end, [&](const Soft& s) { return s.upto <= high; });
      if (run_begin == run_end) {
        // None costs the least value: the nearest on either side, or both when they cost the same.
        const bool has_left = run_begin != window_begin;
        const bool has_right = run_end != window_end;
        const std::uint64_t left_cost = has_left ? cost(std::prev(run_begin)->upto) : 0;
        const std::uint64_t right_cost = has_right ? cost(run_end->upto) : 0;
        const bool take_left = has_left && (!has_right || left_cost <= right_cost);
        const bool take_right = has_right && (!has_left || right_cost <= left_cost);
        if (take_left) {
          const std::uint64_t u = std::prev(run_begin)->upto;
          run_begin = std::partition_point(window_begin, run_begin, [&](const Soft& s) { return s.upto < u; });
        }
        if (take_right) {
          const std::uint64_t u = run_end->upto;
          run_end = std::partition_point(run_end, window_end, [&](const Soft& s) { return s.upto <= u; });
        }
      }
      const auto run_first = static_cast<std::size_t>(run_begin - soft.begin());
      const auto run_last = static_cast<std::size_t>(run_end - soft.begin());
      // The best class present in the run; in it, the least deviation, then the latest position.
      for (const auto& members : by_class) {
        const auto from = std::lower_bound(members.begin(), members.end(), run_first);
        const auto to = std::lower_bound(from, members.end(), run_last);
        if (from == to) continue;
        const auto split = std::partition_point(from, to, [&](std::size_t i) { return below_ideal(soft[i].upto); });
        std::optional<std::size_t> pick;
        std::uint64_t pick_dev = 0;
        if (split != from) {
          pick = *std::prev(split);
          pick_dev = deviation(soft[*pick].upto, ideal);
        }
        if (split != to) {
          const std::uint64_t d = deviation(soft[*split].upto, ideal);
          if (!pick || d <= pick_dev) {
            const auto last = std::partition_point(split, to, [&](std::size_t i) { return deviation(soft[i].upto, ideal) <= d; });
            pick = *std::prev(last);
          }
        }
        chosen = soft[*pick].position;
        break;
      }
    } else {
      // No soft candidate: the first position whose length up to it deviates least.
      auto length_after = [&](std::size_t p) { return P[p + 1]; };
      const auto positions = std::views::iota(first_pos, last_pos + 1);
      auto first_where_not = [&](auto from, auto to, auto pred) {
        const auto range = std::ranges::subrange(from, to);
        return std::ranges::partition_point(range, pred);
      };
      const auto split = first_where_not(positions.begin(), positions.end(),
                                         [&](std::size_t p) { return below_ideal(length_after(p)); });
      std::optional<std::size_t> pick;
      std::uint64_t pick_dev = 0;
      if (split != positions.begin()) {
        pick_dev = deviation(length_after(*std::ranges::prev(split)), ideal);
        pick = *first_where_not(positions.begin(), split,
                                [&](std::size_t p) { return deviation(length_after(p), ideal) > pick_dev; });
      }
      if (split != positions.end() && (!pick || deviation(length_after(*split), ideal) < pick_dev)) pick = *split;
      chosen = *pick;
    }
    cuts.push_back(chosen);
  }
  if (cuts.empty()) return {display_text(units, 0, n - 1)};

  std::vector<std::string> pieces;
  pieces.reserve(cuts.size() + 1);
  std::size_t first = 0;
  auto add = [&](std::size_t last) {
    std::string piece = display_text(units, first, last);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    first = last + 1;
  };
  for (std::size_t cut : cuts) add(cut);
  add(n - 1);
  return pieces;
}

}  // namespace tessaline::subtitle_engine::align_to_count
