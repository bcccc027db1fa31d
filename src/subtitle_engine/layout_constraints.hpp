// Line layout: a cue line wider than the line limit is broken into at most maxLines
// lines at unit borders; a cue that does not fit is cut into several, and a single
// unit too wide even alone is cut by grapheme clusters.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::layout_constraints {

std::vector<InternalBlock> apply_layout_constraints(const std::vector<InternalBlock>& blocks,
                                                    const std::vector<LexicalUnit>& units,
                                                    const SegmentationConfig& config);

// Greedy first-fit lines of whole units; nullopt when the run does not fit.
std::optional<std::vector<std::string>> try_layout(std::span<const LexicalUnit> units, std::size_t max_lines,
                                                   std::size_t max_chars_per_line);

// The same greedy first-fit lines, unit by unit, in as many lines as they take: a unit
// goes on the current line when it fits there, else it starts the next. A unit wider
// than a line on its own takes a line of its own, and so does a line put in whole
// (add_line). Where try_layout fits, the same lines.
class LineFiller {
 public:
  explicit LineFiller(std::size_t max_chars_per_line) : max_chars_(max_chars_per_line) {}
  void add(const LexicalUnit& unit);
  void add_line(std::string line);
  std::vector<std::string> take();

 private:
  std::size_t max_chars_;
  std::vector<std::string> lines_;
  std::string current_;
};

InternalBlock force_single_unit_block(const LexicalUnit& unit, std::size_t sentence_index,
                                      std::size_t clause_group_index, const std::string& clause_group_id);

}  // namespace tessaline::subtitle_engine::layout_constraints
