// The subtitle engine's vocabulary: the records its commands read from and write to
// the front-end, the resolved segmentation settings, and the records that pass from
// one stage of the segmentation pipeline to the next. How the records are read from
// and written to the command channel is subtitle_commands/wire.hpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::subtitle_engine {

// ---------------------------------------------------------------------------------
// Wire input records

// One timed word of a transcript.
struct TimedTokenInput {
  std::string token;
  std::string type;  // "word", "punctuation", "spacing"; anything else is dropped later
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::optional<std::string> speaker_id;
  std::optional<double> confidence;     // carried, not read
  std::optional<std::string> raw_type;  // carried, not read
};

// Settings of one segmentation run; every field optional.
struct SegmentationConfigInput {
  std::optional<double> ignore_pause_ms;
  std::optional<double> soft_pause_ms;
  std::optional<double> hard_pause_ms;
  std::optional<double> target_cue_ms;
  std::optional<double> max_cue_ms;
  std::optional<std::size_t> max_lines;
  std::optional<std::size_t> max_chars_per_line;
  std::optional<double> min_duration_ms;
  std::optional<double> max_duration_ms;
  std::optional<std::string> source_language;
  std::optional<std::size_t> max_cues;
};

struct TransformPositionInput {
  double x = 0.0;
  double y = 0.0;
};

struct TransformInput {
  double scale = 1.0;
  TransformPositionInput position;
  double rotate = 0.0;
};

// One subtitle cue as the editor's timeline holds it. The engine reads id,
// start_time, duration, content and the three clause fields; the rest is carried.
struct TextElementInput {
  std::string id;
  std::string name;
  std::string type;
  double duration = 0.0;
  double start_time = 0.0;
  double trim_start = 0.0;
  double trim_end = 0.0;
  std::string content;
  double font_size = 0.0;
  std::string font_family;
  std::string color;
  std::string background_color;
  std::string text_align;
  std::string font_weight;
  std::string font_style;
  std::string text_decoration;
  TransformInput transform;
  double opacity = 1.0;
  std::optional<std::size_t> sentence_index;
  std::optional<std::size_t> clause_group_index;
  std::optional<std::string> clause_group_id;
};

// ---------------------------------------------------------------------------------
// Wire output records

// One cue built from timed words.
struct SubtitleBlockOutput {
  std::vector<std::string> lines;
  double start_time = 0.0;  // seconds
  double end_time = 0.0;    // seconds
  std::size_t sentence_index = 0;
  std::size_t clause_group_index = 0;
  std::string clause_group_id;
};

// The answer of every cue edit.
struct SubtitleCueEditResultOutput {
  bool ok = false;
  std::vector<TextElementInput> elements;
  std::optional<std::string> next_selected_element_id;
  std::optional<std::string> reason;
};

// The answer of get_subtitle_cue_capabilities.
struct SubtitleCueCapabilitiesOutput {
  bool can_merge_down = false;
  bool can_add_line = false;
};

// ---------------------------------------------------------------------------------
// Resolved settings

struct SegmentationConfig {
  double ignore_pause_ms = 150.0;  // no stage reads it
  double soft_pause_ms = 300.0;
  double hard_pause_ms = 800.0;
  double min_clause_ms = 1100.0;  // fixed
  double target_cue_ms = 3000.0;
  double max_cue_ms = 6000.0;
  double overlap_tolerance_ms = 30.0;  // fixed
  double min_speaker_turn_ms = 300.0;  // fixed
  std::size_t max_lines = 1;            // >= 1
  std::size_t max_chars_per_line = 42;  // >= 1
  double min_duration_ms = 1100.0;
  double max_duration_ms = 7000.0;  // >= min_duration_ms
  std::size_t max_units_per_cue = 40;  // fixed
  double min_split_ratio = 0.3;        // fixed
  double max_split_ratio = 0.7;        // fixed
  std::size_t min_tail_chars = 6;      // fixed
  double min_tail_ms = 1100.0;         // fixed
  bool split_oversized_units = true;   // fixed
  std::optional<std::string> source_language;
  std::optional<std::size_t> max_cues;

  // Defaults, clamps and fixed values; never fails. No input = all defaults.
  static SegmentationConfig from_input(const std::optional<SegmentationConfigInput>& input);

  // Character budget of one cue: max_lines × max_chars_per_line clusters.
  std::size_t char_budget() const { return max_lines * max_chars_per_line; }
};

// ---------------------------------------------------------------------------------
// Internal records of the pipeline, in the order the pipeline makes them

struct NormalizedToken {
  std::string text;  // non-empty, trimmed
  std::optional<std::string> speaker_id;
  double start = 0.0;  // seconds, never negative
  double end = 0.0;    // seconds, never before start
  bool is_punctuation = false;
  bool is_pause_mark = false;  // Thai pause mark; always with is_punctuation

  bool operator==(const NormalizedToken&) const = default;
};

// The atom every later stage cuts between: a word with its attached punctuation.
struct LexicalUnit {
  std::string text;            // core text; may be empty for punctuation-only units
  std::string leading_punct;   // opening punctuation shown before the text
  std::string trailing_punct;  // punctuation shown after the text
  std::string pause_marks;     // never shown; read by boundary detection
  std::optional<std::string> speaker_id;
  double start = 0.0;       // core text start (s)
  double end = 0.0;         // core text end (s)
  double span_start = 0.0;  // over all tokens of the unit (s)
  double span_end = 0.0;
  std::size_t first_token = 0;
  std::size_t end_token = 0;  // one past the last token
  bool space_before = false;
  // Units of a given text (a translation) show it as given: `given` is the text from
  // the end of the unit before to the end of this one, its first `given_gap` bytes the
  // white space between the two. It points into that text, which outlives the units.
  // Empty for the units of timed words.
  std::uint32_t given_gap = 0;
  std::string_view given;

  bool operator==(const LexicalUnit&) const = default;
};

enum class BoundaryReason : std::uint8_t {
  SpeakerChange = 0,
  HardPause = 1,
  Overlap = 2,
  StrongPunctuation = 3,
  LanguageClause = 4,
  ClausePunctuation = 5,
  SoftPause = 6,
  WordGap = 7,
};

// Codes 0 to 3 end a sentence.
inline bool ends_sentence(BoundaryReason r) { return static_cast<std::uint8_t>(r) <= 3; }
// Codes 4 to 6 end a clause inside a sentence.
inline bool ends_clause(BoundaryReason r) {
  auto c = static_cast<std::uint8_t>(r);
  return c >= 4 && c <= 6;
}

struct BoundaryCandidate {
  std::vector<BoundaryReason> reasons;  // in the order found; may be empty
  std::size_t position = 0;            // the boundary lies after this unit

  bool has(BoundaryReason r) const;
  bool operator==(const BoundaryCandidate&) const = default;
};

struct Sentence {
  std::optional<std::string> speaker_id;  // that of its first unit
  std::size_t start = 0;                  // first unit index
  std::size_t end = 0;                    // one past the last unit

  bool operator==(const Sentence&) const = default;
};

// A clause, or a group of neighbouring clauses of one sentence.
struct Clause {
  std::optional<std::string> speaker_id;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t sentence_index = 0;

  bool operator==(const Clause&) const = default;
};

// The cue record from cue resolution to the end of the pipeline.
struct InternalBlock {
  std::vector<std::string> lines;
  std::string clause_group_id;  // version-4 UUID text, shared by a clause group's cues
  std::optional<std::string> speaker_id;
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::size_t sentence_index = 0;
  std::size_t clause_group_index = 0;
  // The units the cue shows, first_unit up to end_unit (exclusive); empty for a cue made
  // outside the pipeline, which is then laid out from the units within its span.
  std::size_t first_unit = 0;
  std::size_t end_unit = 0;
  // Its lines show a piece of a unit too wide for a cue (cut by grapheme clusters), so
  // they cannot be laid out again from its units.
  bool holds_unit_piece = false;

  bool has_units() const { return first_unit < end_unit; }
  bool operator==(const InternalBlock&) const = default;
};

}  // namespace tessaline::subtitle_engine
