/*
 * Cuts each non-empty sentence after every unit whose boundary candidate has a clause-ending
 * reason, so its clauses cover it without gaps. Candidates are indexed by the unit before the
 * boundary.
 */
#include "subtitle_engine/clause_segmentation.hpp"

#include <algorithm>

namespace tessaline::subtitle_engine::clause_segmentation {

std::vector<Clause> segment_clauses(const std::vector<Sentence>& sentences, const std::vector<LexicalUnit>& units,
                                    const std::vector<BoundaryCandidate>& candidates) {
  std::vector<Clause> out;
  for (std::size_t si = 0; si < sentences.size(); ++si) {
    const Sentence& s = sentences[si];
    if (s.start >= s.end) continue;
    std::size_t first = s.start;
    // Stops before the sentence's own end: units 0 to 4 (exclusive) test boundaries 0, 1 and 2.
    for (std::size_t l = s.start; l + 2 <= s.end; ++l) {
      if (l >= candidates.size()) break;
      const auto& r = candidates[l].reasons;
      if (std::any_of(r.begin(), r.end(), ends_clause)) {
        out.push_back(Clause{s.speaker_id, first, l + 1, si});
        first = l + 1;
      }
    }
    out.push_back(Clause{s.speaker_id, first, s.end, si});
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::clause_segmentation
