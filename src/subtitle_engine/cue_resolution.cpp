/*
 * Cuts clause groups of lexical units into subtitle cues, guided by limits on characters, duration
 * and unit count. resolve_cues walks each group from the left: it tries a planned cut from
 * budgeted_impl, and otherwise grows a cue unit by unit until a hard break, an overflow, the
 * group's end or a good soft boundary settles it. A cut position names the last unit of a cue, so
 * the next cue starts one further. The searches share one RangeLengths table and rely on
 * candidates sorted by position; the public wrappers build their own table per call.
 */
#include "subtitle_engine/cue_resolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "subtitle_engine/lexical_units.hpp"

namespace tessaline::subtitle_engine::cue_resolution {

namespace {

using lexical_units::display_length;
using lexical_units::display_text;

// Display length of the inclusive unit range a..b, measured directly.
std::size_t direct_len(const std::vector<LexicalUnit>& units, std::size_t a, std::size_t b) {
  // The inclusive b becomes an exclusive end for display_text, hence b + 1 below.
  if (a > b || a >= units.size()) return 0;
  return display_length(display_text(units, a, b + 1));
}

// Duration of the inclusive unit range a..b in milliseconds.
double range_ms(const std::vector<LexicalUnit>& units, std::size_t a, std::size_t b) {
  // Runs from the first unit's start to the last one's end, so pauses in between count. Both
  // indices must lie inside units.
  return (units[b].end - units[a].start) * 1000.0;
}

// Candidates with lo <= position < hi (list in increasing position order).
std::pair<std::size_t, std::size_t> window(const std::vector<BoundaryCandidate>& c, std::size_t lo, std::size_t hi) {
  auto by_pos = [](const BoundaryCandidate& x, std::size_t p) { return x.position < p; };
  auto b = std::lower_bound(c.begin(), c.end(), lo, by_pos);
  // Starting the second search at b makes hi <= lo yield an empty window, not a reversed one.
  auto e = std::lower_bound(b, c.end(), hi, by_pos);
  return {static_cast<std::size_t>(b - c.begin()), static_cast<std::size_t>(e - c.begin())};
}

// Stops at 0 where plain unsigned subtraction would wrap to a huge value.
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Ceiling of a non-negative ratio as a count; infinite or huge values saturate.
std::size_t ceil_count(double x) {
  // Written as a negated test so that NaN gives 0 as well.
  if (!(x > 0)) return 0;
  double c = std::ceil(x);
  // The cap comes before the cast, because converting a double outside the integer's range is
  // undefined.
  if (c >= 1e18) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(c);
}

// Distances are compared in whole thousandths: 2.0004 and 2.0009 both become 2000 and tie, and the
// caller's loop order then decides.
std::int64_t trunc_milli(double x) { return static_cast<std::int64_t>(std::trunc(x * 1000.0)); }

}  // namespace

// Lays out all units as one text and notes the bytes at which each unit's share begins and ends.
// One grapheme scan of that text then lets len answer by binary search instead of measuring each
// range anew.
RangeLengths::RangeLengths(const std::vector<LexicalUnit>& units) : units_(units) {
  const std::size_t n = units.size();
  content_start_.resize(n);
  piece_end_.resize(n);
  next_shown_.assign(n + 1, n);
  std::string text, alone;
  std::vector<char> shown(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Each unit is written twice: alone, to learn the size of its own text, and onto the whole
    // text, where a space may precede it.
    alone.clear();
    lexical_units::push_display_text(alone, units[i]);
    lexical_units::push_display_text(text, units[i]);
    // The unit's piece is an optional space, then what it shows on its own.
    content_start_[i] = text.size() - alone.size();
    piece_end_[i] = text.size();
    shown[i] = !alone.empty();
  }
  // Filled from the back: the first unit at or after i that shows something, or n if there is
  // none. Shown flags 1, 0, 1 give 0, 2, 2, 3.
  for (std::size_t i = n; i-- > 0;) next_shown_[i] = shown[i] ? i : next_shown_[i + 1];
  bounds_ = lexical_units::grapheme_boundaries(text);
  clean_start_.resize(n);
  // A unit that starts inside a cluster, for instance with a combining mark, is not clean, and len
  // measures ranges starting there directly.
  for (std::size_t i = 0; i < n; ++i) {
    clean_start_[i] = std::binary_search(bounds_.begin(), bounds_.end(), content_start_[i]);
  }
}

// Leading units that show nothing are skipped, and with them the space before the first shown one.
std::size_t RangeLengths::len(std::size_t a, std::size_t b) const {
  if (a > b || a >= units_.size()) return 0;
  b = std::min(b, units_.size() - 1);
  const std::size_t first = next_shown_[a];
  if (first > b) return 0;  // nothing shown
  // The range's text is the whole text from the first shown unit's content to the
  // end of unit b. Cluster boundaries after a boundary do not depend on the text
  // before it, so counting the whole text's boundaries inside the range is exact
  // when the range starts on one.
  if (!clean_start_[first]) return direct_len(units_, a, b);
  // Counts the boundaries strictly between s and e, plus one: "world" at bytes 6 to 11 has 7, 8, 9
  // and 10 inside, so 5. The test on first ensures the range has text, without which the plus one
  // would be wrong.
  const std::size_t s = content_start_[first], e = piece_end_[b];
  auto lo = std::upper_bound(bounds_.begin(), bounds_.end(), s);
  auto hi = std::lower_bound(bounds_.begin(), bounds_.end(), e);
  return static_cast<std::size_t>(hi - lo) + 1;
}

bool is_hard(const BoundaryCandidate& c) {
  // Rests on the numeric values of BoundaryReason: 0 to 2 are hard, and candidate_class ranks 3 to
  // 7. Renumbering the enum changes both.
  return std::any_of(c.reasons.begin(), c.reasons.end(), [](BoundaryReason r) { return static_cast<int>(r) <= 2; });
}

// Maps codes 3 to 7 onto classes 1 to 5 and keeps the lowest, which is the preferred one: codes 6
// and 4 give class 2. Without such a code there is no class. A hard candidate can have a class
// too, so callers that want soft ones also test is_hard.
std::optional<unsigned> candidate_class(const BoundaryCandidate& c) {
  std::optional<unsigned> best;
  for (BoundaryReason r : c.reasons) {
    auto code = static_cast<unsigned>(r);
    if (code >= 3 && code <= 7 && (!best || code - 2 < *best)) best = code - 2;
  }
  return best;
}

std::string new_uuid_v4() {
  // Each thread seeds its own generator on its first call, so calls on different threads share no
  // generator state.
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uint8_t b[16];
  // Two 64-bit draws fill the 16 bytes, lowest byte first. The version and variant bits are set
  // afterwards, or the draws would overwrite them.
  for (int k = 0; k < 2; ++k) {
    std::uint64_t v = rng();
    for (int j = 0; j < 8; ++j) b[k * 8 + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0F]);
  }
  return s;
}

namespace {

// Judges what a cut after split leaves over: units split + 1 to last must reach both the minimum
// length and the minimum duration. A cut that leaves nothing passes.
bool tail_ok_impl(std::size_t split, std::size_t last, const std::vector<LexicalUnit>& units, std::size_t min_chars,
                  double min_ms, const RangeLengths& m) {
  if (split >= last || split + 1 >= units.size()) return true;
  std::size_t l = std::min(units.size() - 1, last);
  return m.len(split + 1, l) >= min_chars && range_ms(units, split + 1, l) >= min_ms;
}

}  // namespace

bool tail_ok(std::size_t split, std::size_t last, const std::vector<LexicalUnit>& units, std::size_t min_chars,
             double min_ms) {
  // Builds a whole length table for one answer; the loops in this file call tail_ok_impl with a
  // shared table.
  return tail_ok_impl(split, last, units, min_chars, min_ms, RangeLengths(units));
}

// Turns the inclusive range first..last into one block with a single line. An empty range or one
// that shows no text adds nothing, so out does not grow on every call.
void emit_cue(std::vector<InternalBlock>& out, const std::vector<LexicalUnit>& units, std::size_t first,
              std::size_t last, std::size_t sentence_index, std::size_t clause_group_index,
              const std::string& clause_group_id) {
  if (first >= units.size() || first > last) return;
  std::size_t l = std::min(units.size() - 1, last);
  std::string text = display_text(units, first, l + 1);
  if (text.empty()) return;
  double start = units[first].start, end = units[l].end;
  // Units with empty text at the edges do not stretch the cue: its times come from the first and
  // last units that have text. If none has, the outer times set above remain.
  for (std::size_t i = first; i <= l; ++i) {
    if (!units[i].text.empty()) {
      start = units[i].start;
      break;
    }
  }
  for (std::size_t i = l + 1; i-- > first;) {
    if (!units[i].text.empty()) {
      end = units[i].end;
      break;
    }
  }
  InternalBlock b;
  b.lines.push_back(std::move(text));
  b.clause_group_id = clause_group_id;
  // The whole cue takes the speaker of its first unit.
  b.speaker_id = units[first].speaker_id;
  b.start = start;
  b.end = end;
  b.sentence_index = sentence_index;
  b.clause_group_index = clause_group_index;
  b.first_unit = first;
  // Exclusive, unlike last.
  b.end_unit = l + 1;
  out.push_back(std::move(b));
}

namespace {

// Looks for a soft boundary good enough to end a cue on: classes 1 to 3, not hard, within the
// split ratios, and with an acceptable tail. Returns nothing rather than a compromise, so the
// caller can go on growing the cue.
std::optional<std::size_t> fhq_impl(std::size_t start, std::size_t last, std::size_t unit_count,
                                    const std::vector<LexicalUnit>& units,
                                    const std::vector<BoundaryCandidate>& candidates, const SegmentationConfig& config,
                                    const RangeLengths& m) {
  if (candidates.empty() || unit_count == 0) return std::nullopt;
  auto [b, e] = window(candidates, start, last + 1);
  const double n = static_cast<double>(unit_count);
  // With start 10 and 8 units the middle is 14, and a candidate at 12 has the ratio 2 / 8 = 0.25.
  const double mid = static_cast<double>(start) + n * 0.5;
  std::optional<std::size_t> best;
  unsigned best_class = 0;
  std::int64_t best_dist = 0;
  for (std::size_t k = b; k < e; ++k) {
    const BoundaryCandidate& c = candidates[k];
    auto cls = candidate_class(c);
    if (!cls || *cls > 3 || is_hard(c)) continue;
    double ratio = static_cast<double>(c.position - start) / n;
    if (!(ratio >= config.min_split_ratio && ratio <= config.max_split_ratio)) continue;
    if (!tail_ok_impl(c.position, last, units, config.min_tail_chars, config.min_tail_ms, m)) continue;
    std::int64_t dist = trunc_milli(std::fabs(static_cast<double>(c.position) - mid));
    // Class outranks closeness to the middle, and the strict comparisons leave a tie with the
    // earlier position.
    if (!best || *cls < best_class || (*cls == best_class && dist < best_dist)) {
      best = c.position;
      best_class = *cls;
      best_dist = dist;
    }
  }
  return best;
}

// Picks the cut for a cue that overflows on reaching unit i. It always finds one by loosening its
// demands: best class with ratio and tail, then tail alone, then the latest position of that
// class, and at last i - 1. The result is never below s, so the caller moves forward.
std::size_t sbh_impl(std::size_t s, std::size_t i, std::size_t group_end, const std::vector<LexicalUnit>& units,
                     const std::vector<BoundaryCandidate>& candidates, const SegmentationConfig& config,
                     const RangeLengths& lengths) {
  auto [wb, we] = window(candidates, s, i);
  // The window leaves out i, so the overflowing unit goes to the next cue. If the first unit
  // overflows by itself, it is emitted alone, hence s.
  if (wb == we) return i > s ? i - 1 : s;
  std::optional<unsigned> best_class;
  for (std::size_t k = wb; k < we; ++k) {
    auto c = candidate_class(candidates[k]);
    if (c && (!best_class || *c < *best_class)) best_class = c;
  }
  std::vector<std::size_t> best;  // positions
  // From here only positions of the best class present compete; weaker classes are not tried, even
  // if all of these fail the tests below.
  if (best_class) {
    for (std::size_t k = wb; k < we; ++k) {
      if (candidate_class(candidates[k]) == best_class) best.push_back(candidates[k].position);
    }
  }
  const std::size_t n = i - s + 1;
  // Rounded outward: ratios of 0.25 and 0.75 with s = 20 and n = 10 allow 22 to 28.
  const std::size_t lo = s + static_cast<std::size_t>(std::floor(config.min_split_ratio * static_cast<double>(n)));
  const std::size_t hi = s + static_cast<std::size_t>(std::ceil(config.max_split_ratio * static_cast<double>(n)));
  std::vector<std::size_t> picks;
  for (std::size_t p : best) {
    if (p >= lo && p <= hi && tail_ok_impl(p, i, units, config.min_tail_chars, config.min_tail_ms, lengths)) picks.push_back(p);
  }
  if (picks.empty()) {
    for (std::size_t p : best) {
      if (tail_ok_impl(p, i, units, config.min_tail_chars, config.min_tail_ms, lengths)) picks.push_back(p);
    }
  }
  if (!picks.empty()) {
    // Reference point from the first member: where the first of k even pieces of the
    // rest of the group would end, else the middle of the overflowing cue.
    const std::size_t a = picks.front();
    const std::size_t e = a + 1;
    const std::size_t L = std::min(group_end - 1, units.size() - 1);
    double rest_ms = 0.0;
    std::size_t rest_len = 0;
    if (e <= L) {
      rest_ms = range_ms(units, e, L);
      rest_len = lengths.len(e, L);
    }
    const std::size_t B = config.char_budget();
    double r;
    if (e <= L && (rest_ms > config.target_cue_ms || rest_len > B)) {
      // Example: a = 9 and L = 29 leave 20 units. If they last 5000 ms at a target of 2500 ms and
      // their text needs no more than two pieces, k is 2 and r = 10 + 20 / 2 = 20.
      double k = std::max({1.0, std::ceil(rest_ms / config.target_cue_ms),
                           std::ceil(static_cast<double>(rest_len) / static_cast<double>(B))});
      r = static_cast<double>(e) + static_cast<double>(L - a) / k;
    } else {
      r = static_cast<double>(s) + static_cast<double>(n) * 0.5;
    }
    std::size_t pick = picks.front();
    std::int64_t pick_dist = trunc_milli(std::fabs(static_cast<double>(pick) - r));
    for (std::size_t p : picks) {
      std::int64_t d = trunc_milli(std::fabs(static_cast<double>(p) - r));
      // Strict, so the earlier of two equally distant positions wins.
      if (d < pick_dist) {
        pick = p;
        pick_dist = d;
      }
    }
    return pick;
  }
  // No position leaves an acceptable tail, so the latest one is taken, which fills the current cue
  // the most.
  if (!best.empty()) return *std::max_element(best.begin(), best.end());
  // Reached when no candidate in the window has a class. The window is not empty, so i > s and i -
  // 1 is not below s.
  return i - 1;
}

// Plans up to `count` cuts; stops after `max_cuts` of them (the cue loop uses only the
// first, and later cuts never change earlier ones).
std::vector<std::size_t> budgeted_impl(std::size_t start, std::size_t last, std::size_t count,
                                       const std::vector<LexicalUnit>& units,
                                       const std::vector<BoundaryCandidate>& candidates, std::size_t max_lines,
                                       std::size_t max_chars_per_line, const RangeLengths& m, std::size_t max_cuts) {
  std::vector<std::size_t> out;
  if (start >= last || count == 0) return out;
  const std::size_t B = max_lines * max_chars_per_line;
  // The final piece should hold three tenths of the budget: 2 lines of 42 give B = 84 and
  // min_final = 26.
  const std::size_t min_final = static_cast<std::size_t>(std::ceil(0.3 * static_cast<double>(B)));

  if (candidates.empty()) {
    while (start < last) {
      // Without candidates each cut falls as late as possible while leaving one unit per later
      // piece: units 0 to 9 with 2 cuts give 7, then 8.
      std::size_t upper = sat_sub(last, count);
      if (start > upper) break;
      out.push_back(upper);
      start = upper + 1;
      if (--count == 0 || out.size() >= max_cuts) break;
    }
    return out;
  }

  std::size_t made = 0;
  while (start < last) {
    const std::size_t remaining = count - made;
    // The latest cut that leaves a unit for each piece still to come; if start is already past it,
    // there are too few units and planning stops.
    const std::size_t upper = sat_sub(last, remaining);
    if (start > upper) break;
    ++made;
    auto [wb, we] = window(candidates, start, upper + 1);
    std::optional<std::size_t> cut;
    if (wb < we) {
      const double total = static_cast<double>(m.len(start, last));
      // The remaining cuts make one piece more than their number: 90 characters with 2 cuts left
      // aim at 30 each.
      const double ideal = total / (static_cast<double>(remaining) + 1.0);
      struct Key {
        std::size_t excess, shortfall;
        unsigned cls;
        std::uint64_t deviation;
        std::size_t distance;
        // Compares field by field in declaration order, so that order is the ranking: within
        // budget, long enough final piece, class, evenness, then the latest position. Moving a
        // field changes which cut wins.
        auto operator<=>(const Key&) const = default;
      };
      std::optional<Key> best;
      // The display text of start..p grows with p; only the soft candidates count.
      for (std::size_t k = wb; k < we; ++k) {
        const BoundaryCandidate& c = candidates[k];
        if (is_hard(c)) continue;
        const std::size_t p = c.position;
        const std::size_t left = m.len(start, p);
        Key key;
        key.excess = left > B ? left - B : 0;
        key.shortfall = 0;
        // Only the last cut fixes the size of the final piece, so earlier cuts carry no shortfall.
        if (remaining == 1) {
          std::size_t right = p == last ? 0 : m.len(p + 1, last);
          key.shortfall = right < min_final ? min_final - right : 0;
        }
        // A candidate without a class ranks behind those with one, but can still win on excess or
        // shortfall.
        key.cls = candidate_class(c).value_or(255);
        key.deviation = static_cast<std::uint64_t>(std::trunc(std::fabs(static_cast<double>(left) - ideal) * 1000.0));
        key.distance = upper - p;
        if (!best || key < *best) {
          best = key;
          cut = p;
        } else if (key.excess > best->excess) {
          // The left piece only grows with p, so no later candidate can do better.
          break;
        }
      }
    }
    // With no soft candidate in reach, the cut goes to the latest permitted position.
    const std::size_t chosen = cut.value_or(upper);
    out.push_back(chosen);
    start = chosen + 1;
    if (made == count || out.size() >= max_cuts) break;
  }
  return out;
}

}  // namespace

std::optional<std::size_t> find_high_quality_candidate(std::size_t start, std::size_t last, std::size_t unit_count,
                                                       const std::vector<LexicalUnit>& units,
                                                       const std::vector<BoundaryCandidate>& candidates,
                                                       const SegmentationConfig& config) {
  return fhq_impl(start, last, unit_count, units, candidates, config, RangeLengths(units));
}

std::size_t select_boundary_hard(std::size_t s, std::size_t i, std::size_t group_end,
                                 const std::vector<LexicalUnit>& units,
                                 const std::vector<BoundaryCandidate>& candidates, const SegmentationConfig& config) {
  return sbh_impl(s, i, group_end, units, candidates, config, RangeLengths(units));
}

std::vector<std::size_t> select_budgeted_split_positions(std::size_t start, std::size_t last, std::size_t count,
                                                         const std::vector<LexicalUnit>& units,
                                                         const std::vector<BoundaryCandidate>& candidates,
                                                         std::size_t max_lines, std::size_t max_chars_per_line) {
  // Asks for the full plan, where resolve_cues takes one cut at a time.
  return budgeted_impl(start, last, count, units, candidates, max_lines, max_chars_per_line, RangeLengths(units),
                       std::numeric_limits<std::size_t>::max());
}

std::vector<InternalBlock> resolve_cues(const std::vector<LexicalUnit>& units,
                                        const std::vector<BoundaryCandidate>& candidates,
                                        const std::vector<Clause>& groups, const SegmentationConfig& config) {
  std::vector<InternalBlock> out;
  const std::size_t B = config.char_budget();
  const RangeLengths m(units);
  // Hard candidates by position, for the growth loop's test at i - 1.
  std::vector<char> hard_at(units.size(), 0);
  // A flag per unit gives the growth loop its answer without a search.
  for (const BoundaryCandidate& c : candidates) {
    if (c.position < hard_at.size() && is_hard(c)) hard_at[c.position] = 1;
  }

  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const Clause& g = groups[gi];
    if (g.start >= g.end) continue;
    // One id per non-empty group, shared by all cues cut from it.
    const std::string id = new_uuid_v4();
    std::size_t emitted = 0;
    std::size_t s = g.start;
    const std::size_t last = g.end - 1;
    bool group_done = false;
    // Moving s past the cut is what makes the loops below end. The count also rises when emit_cue
    // adds no block.
    auto emit = [&](std::size_t p) {
      emit_cue(out, units, s, p, g.sentence_index, gi, id);
      ++emitted;
      s = p + 1;
    };

    while (s < g.end && !group_done) {
      if (config.max_cues) {
        const std::size_t remaining = sat_sub(*config.max_cues, emitted);
        const std::size_t len = m.len(s, last);
        // At most one cue is left and the rest fits the character budget, so it is emitted whole,
        // whatever its duration.
        if (remaining <= 1 && len <= B) {
          emit(last);
          group_done = true;
          continue;
        }
        if (remaining >= 2 && len > B) {
          // The exclusive end ignores a hard candidate on the group's last unit, where the cue
          // ends anyway. One further in blocks the plan and leaves the cut to the growth loop.
          auto [wb, we] = window(candidates, s, last);
          bool any_hard = false;
          for (std::size_t k = wb; k < we && !any_hard; ++k) any_hard = is_hard(candidates[k]);
          if (!any_hard) {
            // Only the first cut of the plan is used; the next round measures the rest and plans
            // again with one cue fewer.
            auto pos = budgeted_impl(s, last, remaining - 1, units, candidates, config.max_lines,
                                     config.max_chars_per_line, m, 1);
            if (!pos.empty()) {
              emit(pos.front());
              continue;
            }
          }
        }
      } else {
        const std::size_t len = m.len(s, last);
        const double ms = range_ms(units, s, last);
        // The pieces needed by length or by time, whichever is more: 100 characters at a budget of
        // 84 need 2, 13000 ms at a maximum of 6000 need 3, so k is 3 and 2 cuts are planned.
        const std::size_t k = std::max(ceil_count(static_cast<double>(len) / static_cast<double>(B)),
                                       ceil_count(ms / config.max_cue_ms));
        if (k >= 2) {
          auto pos =
              budgeted_impl(s, last, k - 1, units, candidates, config.max_lines, config.max_chars_per_line, m, 1);
          // The plan is empty when the rest has too few units for that many cuts; growth then
          // takes over.
          if (!pos.empty() && pos.front() >= s && pos.front() < g.end) {
            emit(pos.front());
            continue;
          }
        }
      }

      // Greedy growth.
      bool reached = false;
      // Needs no bound of its own: s is at most last, and every path at i == last emits and
      // breaks.
      for (std::size_t i = s;; ++i) {
        const double ms = range_ms(units, s, i);
        const std::size_t len = m.len(s, i);
        // Reaching a limit exactly already counts as overflow.
        const bool overflow = i - s + 1 >= config.max_units_per_cue || len >= B || ms >= config.max_cue_ms;
        // Tested before overflow, so a hard break just behind i wins over a softer choice. Without
        // i > s, the break that ended the previous cue would be found again.
        if (i > s && hard_at[i - 1]) {
          emit(i - 1);
          break;
        }
        if (overflow) {
          emit(sbh_impl(s, i, g.end, units, candidates, config, m));
          break;
        }
        if (i == last) {
          // Even the end of a group may be split once more at a good boundary; the outer loop then
          // handles what follows the cut.
          auto p = fhq_impl(s, i, i - s + 1, units, candidates, config, m);
          emit(p ? *p : last);
          break;
        }
        // Stays set for this cue. From here the search runs again for each added unit, since the
        // middle, the ratios and the tail all change with i.
        if (ms >= config.target_cue_ms) reached = true;
        if (reached) {
          auto p = fhq_impl(s, i, i - s + 1, units, candidates, config, m);
          if (p) {
            emit(*p);
            break;
          }
        }
      }
    }
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::cue_resolution
