/*
 * Turns each cue whose single line is too wide into one or more cues that keep to the line limits.
 * The cue's units come from its stored range or, without one, from its time span. If they all fit
 * when broken into lines, the cue keeps its times; otherwise it is cut greedily, each new cue
 * taking as many units as try_layout accepts. A unit that fits no cue by itself is split by
 * grapheme clusters or forced through whole, as the config says. LineFiller follows the same
 * filling rule without a limit on lines.
 */
#include "subtitle_engine/layout_constraints.hpp"

#include <algorithm>

#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"

namespace tessaline::subtitle_engine::layout_constraints {

namespace {

using lexical_units::display_length;
using lexical_units::push_display_text;

// Slack in seconds at both ends of a span: a unit ending at 2.0004 still belongs to a cue ending
// at 2.0.
constexpr double kSpanTolerance = 0.001;

// Leaves the unit range unset; apply_layout_constraints fills it in through own().
InternalBlock block_like(const InternalBlock& b, std::vector<std::string> lines, double start, double end,
                         const std::optional<std::string>& speaker) {
  InternalBlock out;
  out.lines = std::move(lines);
  out.clause_group_id = b.clause_group_id;
  out.speaker_id = speaker;
  out.start = start;
  out.end = end;
  out.sentence_index = b.sentence_index;
  out.clause_group_index = b.clause_group_index;
  return out;
}

// Pieces of one over-wide unit, by grapheme clusters, at most B clusters each.
void split_oversized(const LexicalUnit& u, const InternalBlock& b, std::size_t budget, std::vector<InternalBlock>& out) {
  // The first given_gap bytes of a given text are left out; given_gap must not exceed its length,
  // or substr throws.
  const std::string text =
      u.given.empty() ? u.leading_punct + u.text + u.trailing_punct : std::string(u.given.substr(u.given_gap));
  const std::vector<std::size_t> bounds = lexical_units::grapheme_boundaries(text);
  if (bounds.size() < 3) {  // fewer than two clusters
    out.push_back(force_single_unit_block(u, b.sentence_index, b.clause_group_index, b.clause_group_id));
    return;
  }
  const double d = u.end - u.start;
  // Time is shared out by bytes, not clusters. With 10 one-byte characters from 1.0 s to 3.0 s and
  // a budget of 4, the pieces run 1.0–1.8, 1.8–2.6 and 2.6–3.0.
  const double n = static_cast<double>(std::max<std::size_t>(text.size(), 1));
  std::size_t piece_start = 0, count = 0;
  bool any = false;
  for (std::size_t k = 1; k < bounds.size(); ++k) {
    ++count;
    if (count == budget || k + 1 == bounds.size()) {
      std::size_t piece_end = bounds[k];
      std::string_view piece = std::string_view(text).substr(piece_start, piece_end - piece_start);
      // A given text can hold white space inside a unit; a piece does not begin or end with it.
      if (!u.given.empty()) piece = normalization::trim(piece);
      if (!piece.empty()) {
        out.push_back(block_like(b, {std::string(piece)}, u.start + d * (static_cast<double>(piece_start) / n),
                                 u.start + d * (static_cast<double>(piece_end) / n), u.speaker_id));
        any = true;
      }
      // Moves on even when the piece was blank and dropped, so the time of that piece stays as a
      // gap and later pieces keep their place.
      piece_start = piece_end;
      count = 0;
    }
  }
  // A text of nothing but white space yields no piece; the unit still gets a cue, so it is not
  // lost.
  if (!any) out.push_back(force_single_unit_block(u, b.sentence_index, b.clause_group_index, b.clause_group_id));
}

}  // namespace

// Gives nullopt for no units, for a unit wider than a line, or when one more line would pass
// max_lines. Breaks fall only between units.
std::optional<std::vector<std::string>> try_layout(std::span<const LexicalUnit> units, std::size_t max_lines,
                                                   std::size_t max_chars_per_line) {
  if (units.empty()) return std::nullopt;
  std::vector<std::string> lines;
  std::string current;
  for (const LexicalUnit& u : units) {
    // The joined text is measured as a whole, because the unit may bring a space or join the
    // cluster before it.
    std::string candidate = current;
    push_display_text(candidate, u);
    if (!current.empty()) {
      if (display_length(candidate) <= max_chars_per_line) {
        current = std::move(candidate);
      } else {
        if (lines.size() + 1 >= max_lines) return std::nullopt;  // lines already holds maxLines - 1
        lines.push_back(std::move(current));
        current.clear();
        push_display_text(current, u);
        if (display_length(current) > max_chars_per_line) return std::nullopt;
      }
    } else {
      if (display_length(candidate) > max_chars_per_line) return std::nullopt;
      current = std::move(candidate);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

void LineFiller::add(const LexicalUnit& unit) {
  std::string candidate = current_;
  push_display_text(candidate, unit);
  // An empty line accepts a unit of any width, so an over-wide unit is kept on its own line
  // instead of being refused.
  if (current_.empty() || display_length(candidate) <= max_chars_) {
    current_ = std::move(candidate);
    return;
  }
  lines_.push_back(std::move(current_));
  current_.clear();
  push_display_text(current_, unit);
}

void LineFiller::add_line(std::string line) {
  // Closing the open line first keeps the order, and the next add() starts on a fresh line.
  if (!current_.empty()) lines_.push_back(std::move(current_));
  current_.clear();
  lines_.push_back(std::move(line));
}

std::vector<std::string> LineFiller::take() {
  if (!current_.empty()) lines_.push_back(std::move(current_));
  current_.clear();
  std::vector<std::string> lines = std::move(lines_);
  lines_.clear();
  return lines;
}

InternalBlock force_single_unit_block(const LexicalUnit& unit, std::size_t sentence_index,
                                      std::size_t clause_group_index, const std::string& clause_group_id) {
  InternalBlock b;
  std::string text;
  push_display_text(text, unit);
  b.lines.push_back(std::move(text));
  b.clause_group_id = clause_group_id;
  b.speaker_id = unit.speaker_id;
  b.start = unit.start;
  b.end = unit.end;
  b.sentence_index = sentence_index;
  b.clause_group_index = clause_group_index;
  return b;
}

std::vector<InternalBlock> apply_layout_constraints(const std::vector<InternalBlock>& blocks,
                                                    const std::vector<LexicalUnit>& units,
                                                    const SegmentationConfig& config) {
  std::vector<InternalBlock> out;
  out.reserve(blocks.size());
  const std::size_t max_lines = config.max_lines;
  const std::size_t max_chars = config.max_chars_per_line;
  const std::size_t budget = config.char_budget();

  // A cue made outside the pipeline knows no units of its own: it takes the units
  // within its span, looked up by binary search over the unit indices ordered by start.
  std::vector<std::size_t> by_start;
  // Built at most once, and only if some over-wide cue lacks a unit range.
  auto ensure_index = [&] {
    if (!by_start.empty() || units.empty()) return;
    by_start.resize(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) by_start[i] = i;
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t c) { return units[a].start < units[c].start; });
  };

  std::vector<std::size_t> picked;
  // U may point into this vector, so it has to outlive the use of U and is refilled only for the
  // next cue.
  std::vector<LexicalUnit> within_span;
  for (const InternalBlock& b : blocks) {
    if (b.lines.size() != 1 || display_length(b.lines.front()) <= max_chars) {
      out.push_back(b);
      continue;
    }
    // U: the units the cue shows, in transcript order.
    std::span<const LexicalUnit> U;
    picked.clear();
    if (b.has_units()) {
      const std::size_t e = std::min(b.end_unit, units.size());
      if (b.first_unit < e) U = std::span<const LexicalUnit>(units).subspan(b.first_unit, e - b.first_unit);
    } else {
      ensure_index();
      const double lo = b.start - kSpanTolerance, hi = b.end + kSpanTolerance;
      auto first = std::lower_bound(by_start.begin(), by_start.end(), lo,
                                    [&](std::size_t i, double v) { return units[i].start < v; });
      for (auto it = first; it != by_start.end() && units[*it].start <= hi; ++it) {
        if (units[*it].end <= hi) picked.push_back(*it);
      }
      // The search yields units by start time; overlapping speech can differ from transcript
      // order, which sorting the indices restores.
      std::sort(picked.begin(), picked.end());
      within_span.clear();
      for (std::size_t i : picked) within_span.push_back(units[i]);
      U = within_span;
    }
    // j is inclusive but end_unit is exclusive: with first_unit 10, k = 2 and j = 4 the new cue
    // covers 12 to 15.
    auto own = [&](InternalBlock nb, std::size_t k, std::size_t j) {  // nb shows U[k..j]
      if (b.has_units()) {
        nb.first_unit = b.first_unit + k;
        nb.end_unit = b.first_unit + j + 1;
      } else {
        nb.first_unit = nb.end_unit = 0;
      }
      return nb;
    };
    if (U.empty()) {
      out.push_back(b);
      continue;
    }
    if (auto lines = try_layout(U, max_lines, max_chars)) {
      InternalBlock nb = b;
      nb.lines = std::move(*lines);
      out.push_back(std::move(nb));
      continue;
    }
    std::size_t K = 0;
    while (K < U.size()) {
      auto first_fit = try_layout(U.subspan(K, 1), max_lines, max_chars);
      if (!first_fit) {
        const std::size_t from = out.size();
        if (config.split_oversized_units) {
          split_oversized(U[K], b, budget, out);
        } else {
          out.push_back(force_single_unit_block(U[K], b.sentence_index, b.clause_group_index, b.clause_group_id));
        }
        for (std::size_t x = from; x < out.size(); ++x) {
          out[x] = own(std::move(out[x]), K, K);
          // All pieces of a unit carry the same one-unit range. The flag tells later steps, such
          // as cue_of in the smoothing, to keep the piece's line rather than show the whole unit
          // again.
          out[x].holds_unit_piece = out.size() - from > 1;
        }
        ++K;
        continue;
      }
      std::vector<std::string> lines = std::move(*first_fit);
      std::size_t j = K;
      // Tries one unit more each round, laying out again from K since the breaks may move; j stays
      // at the last unit that fitted. K always moves past j, so the outer loop ends.
      while (j + 1 < U.size()) {
        auto next = try_layout(U.subspan(K, j + 2 - K), max_lines, max_chars);
        if (!next) break;
        lines = std::move(*next);
        ++j;
      }
      // Units without text, such as lone punctuation, do not set the cue's times unless the whole
      // run has none.
      double start = U[K].start, end = U[j].end;
      for (std::size_t x = K; x <= j; ++x) {
        if (!U[x].text.empty()) {
          start = U[x].start;
          break;
        }
      }
      // Counts down from j to K inclusive; testing before the decrement avoids unsigned
      // wrap-around when K is 0.
      for (std::size_t x = j + 1; x-- > K;) {
        if (!U[x].text.empty()) {
          end = U[x].end;
          break;
        }
      }
      out.push_back(own(block_like(b, std::move(lines), start, end, U[K].speaker_id), K, j));
      K = j + 1;
    }
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::layout_constraints
