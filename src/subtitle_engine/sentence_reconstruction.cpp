/*
 * Walks the units once and cuts them into back-to-back ranges, so each unit belongs to exactly one
 * sentence and no units give no sentences.
 */
#include "subtitle_engine/sentence_reconstruction.hpp"

#include <algorithm>

namespace tessaline::subtitle_engine::sentence_reconstruction {

std::vector<Sentence> reconstruct_sentences(const std::vector<LexicalUnit>& units,
                                            const std::vector<BoundaryCandidate>& candidates) {
  std::vector<Sentence> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The last unit closes its sentence without needing a candidate. Five units with a
    // sentence-ending reason after unit 1 give [0, 2) and [2, 5).
    bool ends = i + 1 == units.size();
    if (!ends && i < candidates.size()) {
      const auto& r = candidates[i].reasons;
      ends = std::any_of(r.begin(), r.end(), ends_sentence);
    }
    if (ends) {
      out.push_back(Sentence{units[start].speaker_id, start, i + 1});
      start = i + 1;
    }
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::sentence_reconstruction
