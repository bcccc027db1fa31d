/*
 * Turns n lexical units into n - 1 candidates, the one at position p lying between units p and p +
 * 1. Speaker smoothing runs first and edits the units in place, because the speaker comparison and
 * the caller's later work read the smoothed ids. Each candidate then gathers its reasons from
 * timing, speakers, punctuation and language rules, and several can apply at once. Fewer than two
 * units give no candidates and are left unsmoothed.
 */
#include "subtitle_engine/boundary_candidates.hpp"

#include <algorithm>

#include "subtitle_engine/language_rules.hpp"
#include "subtitle_engine/normalization.hpp"
#include "util/utf8.hpp"

namespace tessaline::subtitle_engine::boundary_candidates {

namespace {

// Tests only the marks stored beside the unit, not its text.
bool any_char(const LexicalUnit& u, bool (*test)(char32_t)) {
  for (const std::string* s : {&u.trailing_punct, &u.pause_marks}) {
    if (s->empty()) continue;
    for (char32_t c : utf8::decode(*s)) {
      if (test(c)) return true;
    }
  }
  return false;
}

bool is_sentence_ending(char32_t c) {
  switch (c) {
    case 0x0021: case 0x002E: case 0x003F: case 0x061F: case 0x0964: case 0x3002: case 0xFF01: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

bool is_clause_ending(char32_t c) {
  switch (c) {
    case 0x002C: case 0x003A: case 0x003B: case 0x3001: case 0xFF0C: case 0xFF1A: case 0xFF1B:
      return true;
    default:
      return false;
  }
}

// Runs are measured once, and a new speaker is passed on from run to run. With a 500 ms minimum, a
// long run of A followed by 200 ms of B and 200 ms of C becomes A throughout: B takes A, then C
// takes what B now carries.
void smooth_speakers(std::vector<LexicalUnit>& units, const SegmentationConfig& config) {
  // Speaker runs as they stand before smoothing.
  struct Run {
    std::size_t start, end;
  };
  std::vector<Run> runs;
  std::size_t s = 0;
  for (std::size_t i = 1; i <= units.size(); ++i) {
    // The size test comes first: it closes the last run and keeps units[i] from being read past
    // the end.
    if (i == units.size() || units[i].speaker_id != units[s].speaker_id) {
      runs.push_back({s, i});
      s = i;
    }
  }
  const double min_turn = config.min_speaker_turn_ms / 1000.0;
  // The first run has no predecessor, so it keeps its speaker however short it is.
  for (std::size_t r = 1; r < runs.size(); ++r) {
    const Run& run = runs[r];
    double duration = units[run.end - 1].end - units[run.start].start;
    if (duration < min_turn) {
      // The run before, as it stands after smoothing: its first unit carries it.
      std::optional<std::string> speaker = units[runs[r - 1].start].speaker_id;
      for (std::size_t i = run.start; i < run.end; ++i) units[i].speaker_id = speaker;
    }
  }
}

}  // namespace

std::vector<BoundaryCandidate> compute_boundary_candidates(std::vector<LexicalUnit>& units,
                                                           const SegmentationConfig& config) {
  std::vector<BoundaryCandidate> out;
  if (units.size() < 2) return out;
  smooth_speakers(units, config);

  const auto lang = language_rules::select_language(config.source_language);
  const bool thai = lang == language_rules::Language::Thai;
  const bool japanese = lang == language_rules::Language::Japanese;
  namespace th = language_rules::th;

  out.reserve(units.size() - 1);
  for (std::size_t j = 1; j < units.size(); ++j) {
    const LexicalUnit& prev = units[j - 1];
    const LexicalUnit& next = units[j];
    BoundaryCandidate c;
    c.position = j - 1;
    // Times are in seconds and the gap in milliseconds: an end at 2.0 and a start at 2.3 give
    // about 300. Overlapping units count as a gap of 0; the overlap test below uses the raw times.
    const double gap = std::max(next.start - prev.end, 0.0) * 1000.0;
    if (prev.speaker_id && next.speaker_id && *prev.speaker_id != *next.speaker_id) {
      c.reasons.push_back(BoundaryReason::SpeakerChange);
    }
    if (gap >= config.hard_pause_ms) c.reasons.push_back(BoundaryReason::HardPause);
    if (next.start < prev.end - config.overlap_tolerance_ms / 1000.0) c.reasons.push_back(BoundaryReason::Overlap);
    // A next unit that is bound to the one before suppresses the reasons below. Those already
    // pushed for speaker, hard pause or overlap stay, so a bound pair may end up with no reason at
    // all.
    const bool bound = (thai && th::is_bound_to_preceding_th(next.text)) ||
                       (japanese && language_rules::ja::is_bound_particle_ja(next.text));
    if (!bound) {
      if (any_char(prev, is_sentence_ending) || (thai && th::is_terminal_ending_th(prev.text))) {
        c.reasons.push_back(BoundaryReason::StrongPunctuation);
      }
      if (language_rules::is_strong_clause_boundary(next.text, config.source_language) ||
          (thai && th::is_weak_clause_boundary_th(next.text) && gap >= config.soft_pause_ms)) {
        c.reasons.push_back(BoundaryReason::LanguageClause);
      }
      if (any_char(prev, is_clause_ending) || (thai && th::is_clause_ending_th(prev.text))) {
        c.reasons.push_back(BoundaryReason::ClausePunctuation);
      }
      // The upper limit keeps a hard pause from being recorded as a soft one too.
      if (gap >= config.soft_pause_ms && gap < config.hard_pause_ms) c.reasons.push_back(BoundaryReason::SoftPause);
      c.reasons.push_back(BoundaryReason::WordGap);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::boundary_candidates
