// Fitting translated text onto cues: cutting a translation into cue-sized pieces with
// the segmentation engine, and joining the texts of several cues language-aware.
//
// A translation has no timings, so it is given synthetic ones: each word becomes a
// token lasting 10 ms per character, back to back. Then no pause, overlap or speaker
// boundary arises and the character budget (maxLines x maxCharsPerLine) decides.
//
// Pure functions; thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::translation_segmentation {

// Seconds a synthetic token lasts per character of its word.
inline constexpr double kSecondsPerChar = 0.01;

// True for language tags of languages written without spaces: the first two
// characters are th, zh, ja, lo, km or my, or the first three cmn or bur
// (case-sensitive; a region or script suffix still qualifies).
bool is_no_space_language(std::string_view tag);

// Back-to-back word tokens for a trimmed text (empty when it holds no word).
std::vector<TimedTokenInput> build_synthetic_tokens(std::string_view text,
                                                    const std::optional<std::string>& source_language);

// The translated text cut into cues; each cue's lines joined with "\n". Each cue is the
// text as given between its cuts, a line feed in place of the white space where the
// layout breaks a line.
std::vector<std::string> segment_translation_text(std::string_view text,
                                                  const std::optional<SegmentationConfigInput>& config);

// The texts of several cues as one text: a space between two texts or lines unless
// either side is a character of a script written without spaces.
std::string join_texts_language_aware(const std::vector<std::string>& texts);

}  // namespace tessaline::subtitle_engine::translation_segmentation
