// Cue resolution: cuts every clause group into cues, by planned even pieces and by
// greedy growth that ends a cue at a hard boundary, on overflow, or at a good
// boundary near its middle once it has reached the target duration.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::cue_resolution {

// Display lengths of unit ranges in logarithmic time: the display text of the whole
// transcript is built and cut into grapheme clusters once; a range's length is the
// number of cluster boundaries inside its part of that text (a range whose first
// character joins the cluster before it is measured directly).
class RangeLengths {
 public:
  explicit RangeLengths(const std::vector<LexicalUnit>& units);
  // Display length of the display text of units a..b (inclusive); 0 when a > b.
  std::size_t len(std::size_t a, std::size_t b) const;

 private:
  const std::vector<LexicalUnit>& units_;
  std::vector<std::size_t> content_start_, piece_end_, next_shown_, bounds_;
  std::vector<char> clean_start_;
};

std::vector<InternalBlock> resolve_cues(const std::vector<LexicalUnit>& units,
                                        const std::vector<BoundaryCandidate>& candidates,
                                        const std::vector<Clause>& groups, const SegmentationConfig& config);

std::vector<std::size_t> select_budgeted_split_positions(std::size_t start, std::size_t last, std::size_t count,
                                                         const std::vector<LexicalUnit>& units,
                                                         const std::vector<BoundaryCandidate>& candidates,
                                                         std::size_t max_lines, std::size_t max_chars_per_line);

std::optional<std::size_t> find_high_quality_candidate(std::size_t start, std::size_t last, std::size_t unit_count,
                                                       const std::vector<LexicalUnit>& units,
                                                       const std::vector<BoundaryCandidate>& candidates,
                                                       const SegmentationConfig& config);

bool tail_ok(std::size_t split, std::size_t last, const std::vector<LexicalUnit>& units, std::size_t min_chars,
             double min_ms);

void emit_cue(std::vector<InternalBlock>& out, const std::vector<LexicalUnit>& units, std::size_t first,
              std::size_t last, std::size_t sentence_index, std::size_t clause_group_index,
              const std::string& clause_group_id);

std::size_t select_boundary_hard(std::size_t start, std::size_t current, std::size_t group_end,
                                 const std::vector<LexicalUnit>& units,
                                 const std::vector<BoundaryCandidate>& candidates, const SegmentationConfig& config);

// Candidate strength and class: hard = a speaker change, hard pause or overlap;
// class 1 (strong punctuation) to 5 (word gap), none = nullopt.
bool is_hard(const BoundaryCandidate& c);
std::optional<unsigned> candidate_class(const BoundaryCandidate& c);

// A fresh version-4 UUID in canonical lower-case form.
std::string new_uuid_v4();

}  // namespace tessaline::subtitle_engine::cue_resolution
