/*
 * Joins neighbouring clauses in two passes so that short ones don't stand alone where a join is
 * allowed. The forward pass lets a short group absorb the clauses after it; the second offers
 * groups that are still short to the group before them. Only a group's end moves, so input order
 * is kept.
 */
#include "subtitle_engine/clause_grouping.hpp"

#include "subtitle_engine/lexical_units.hpp"

namespace tessaline::subtitle_engine::clause_grouping {

namespace {

constexpr std::size_t kShortClauseChars = 14;

double range_duration(const std::vector<LexicalUnit>& units, std::size_t s, std::size_t e) {
  return s < e ? units[e - 1].end - units[s].start : 0.0;
}

// Either measure is enough: a slow clause of 14 characters is short whatever its duration, while
// one of 15 is short only if its time is below the minimum.
bool is_short(const std::vector<LexicalUnit>& units, std::size_t s, std::size_t e, const SegmentationConfig& config) {
  return range_duration(units, s, e) < config.min_clause_ms / 1000.0 ||
         estimate_display_chars(units, s, e) <= kShortClauseChars;
}

bool may_join(const Clause& earlier, const Clause& later, const std::vector<LexicalUnit>& units,
              const SegmentationConfig& config) {
  if (earlier.sentence_index != later.sentence_index || earlier.speaker_id != later.speaker_id) return false;
  double gap = 0.0;
  // The gap is read only when both clauses hold units, which keeps end - 1 valid; otherwise it
  // stays 0. Overlapping clauses give a negative gap, which passes any positive limit.
  if (earlier.start < earlier.end && later.start < later.end) gap = units[later.start].start - units[earlier.end - 1].end;
  return gap < config.hard_pause_ms / 1000.0;
}

}  // namespace

std::size_t estimate_display_chars(const std::vector<LexicalUnit>& units, std::size_t start, std::size_t end) {
  return lexical_units::display_length(lexical_units::display_text(units, start, end));
}

std::vector<Clause> group_clauses(const std::vector<Clause>& clauses, const std::vector<LexicalUnit>& units,
                                  const SegmentationConfig& config) {
  std::vector<Clause> pass1;
  std::size_t k = 0;
  while (k < clauses.size()) {
    Clause group = clauses[k];
    // Shortness is measured again on the grown group, so absorbing stops as soon as it is long
    // enough.
    while (is_short(units, group.start, group.end, config) && k + 1 < clauses.size() &&
           may_join(group, clauses[k + 1], units, config)) {
      group.end = clauses[k + 1].end;
      ++k;
    }
    pass1.push_back(std::move(group));
    ++k;
  }
  if (pass1.size() < 2) return pass1;

  std::vector<Clause> out;
  out.push_back(std::move(pass1[0]));
  for (std::size_t g = 1; g < pass1.size(); ++g) {
    Clause& last = out.back();
    // A group still short here found no clause it could join after it, so the one before is its
    // remaining chance.
    if (is_short(units, pass1[g].start, pass1[g].end, config) && may_join(last, pass1[g], units, config)) {
      last.end = pass1[g].end;
    } else {
      out.push_back(std::move(pass1[g]));
    }
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::clause_grouping
