/*
 * Runs one straight sequence in which each stage works on the results of those before it. Tokens
 * become lexical units; boundaries, sentences, clauses and clause groups are then found over those
 * units, and the blocks made from them are merged, laid out and timed before being moved into the
 * output records. Both public functions enter the same sequence and differ only in whether a given
 * text is laid over the units.
 */
#include "subtitle_engine/segmentation.hpp"

#include "subtitle_engine/boundary_candidates.hpp"
#include "subtitle_engine/clause_grouping.hpp"
#include "subtitle_engine/clause_segmentation.hpp"
#include "subtitle_engine/cue_resolution.hpp"
#include "subtitle_engine/cue_smoothing.hpp"
#include "subtitle_engine/layout_constraints.hpp"
#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"
#include "subtitle_engine/sentence_reconstruction.hpp"

namespace tessaline::subtitle_engine::segmentation {

namespace {

std::vector<SubtitleBlockOutput> build_blocks(const std::vector<TimedTokenInput>& input,
                                              const std::optional<SegmentationConfigInput>& cfg,
                                              const std::string_view* given_text) {
  const SegmentationConfig config = SegmentationConfig::from_input(cfg);
  std::vector<NormalizedToken> tokens = normalization::normalize_tokens(input, config);
  if (tokens.empty()) return {};
  std::vector<LexicalUnit> units = lexical_units::build_lexical_units(tokens, config);
  if (units.empty()) return {};
  // The units take over from here, so the tokens are dropped; no later step may read them.
  tokens = {};
  // This comes before any stage that measures or cuts, so that all of them see the given text. The
  // units then hold views into it, so it must stay alive until the lines are built.
  if (given_text) lexical_units::keep_given_text(units, *given_text);

  // Sentences, clauses and blocks refer to units by index, so units must not be added, removed or
  // reordered from here on.
  const auto candidates = boundary_candidates::compute_boundary_candidates(units, config);
  const auto sentences = sentence_reconstruction::reconstruct_sentences(units, candidates);
  const auto clauses = clause_segmentation::segment_clauses(sentences, units, candidates);
  const auto groups = clause_grouping::group_clauses(clauses, units, config);

  std::vector<InternalBlock> blocks = cue_resolution::resolve_cues(units, candidates, groups, config);
  if (blocks.size() >= 2) blocks = cue_smoothing::merge_short_cues(blocks, units, config);
  blocks = layout_constraints::apply_layout_constraints(blocks, units, config);
  blocks = cue_smoothing::settle_cue_timing(blocks, config);
  blocks = cue_smoothing::hand_over_collapsed_cues(std::move(blocks), units, config);

  std::vector<SubtitleBlockOutput> out;
  out.reserve(blocks.size());
  for (InternalBlock& b : blocks) {
    // Written as a negated comparison so that a NaN time is dropped too, as is a cue from 2.0 to
    // 2.0. The indices of the remaining cues are not renumbered, so they may show gaps.
    if (!(b.start < b.end) || b.lines.empty()) continue;
    SubtitleBlockOutput o;
    o.lines = std::move(b.lines);
    o.start_time = b.start;
    o.end_time = b.end;
    o.sentence_index = b.sentence_index;
    o.clause_group_index = b.clause_group_index;
    o.clause_group_id = std::move(b.clause_group_id);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::vector<SubtitleBlockOutput> build_subtitle_blocks_internal(const std::vector<TimedTokenInput>& tokens,
                                                                const std::optional<SegmentationConfigInput>& config) {
  return build_blocks(tokens, config, nullptr);
}

std::vector<SubtitleBlockOutput> build_subtitle_blocks_for_text(const std::vector<TimedTokenInput>& tokens,
                                                                const std::optional<SegmentationConfigInput>& config,
                                                                std::string_view text) {
  // A pointer tells "no text given" (null) apart from an empty text.
  return build_blocks(tokens, config, &text);
}

}  // namespace tessaline::subtitle_engine::segmentation
