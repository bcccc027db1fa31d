// Lexical units: words with the punctuation attached to them, the atoms every later
// stage cuts between; plus display text and display length (grapheme clusters).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::lexical_units {

std::vector<LexicalUnit> build_lexical_units(const std::vector<NormalizedToken>& tokens,
                                             const SegmentationConfig& config);

// True when the text is non-empty and every character is opening punctuation.
bool is_all_leading_punct(std::string_view text);

// Re-cuts a unit of a script written without spaces into words (or returns it).
std::vector<LexicalUnit> split_no_space_unit(LexicalUnit unit);

// Appends the unit's display text to `buffer` (space rules of scripts with and
// without spaces; pause marks are never shown). A unit of a given text appends the
// text as given instead, with the white space before it unless the buffer is empty.
void push_display_text(std::string& buffer, const LexicalUnit& unit);

// Gives the units built from the words of `text`, in order, the text as given (see
// LexicalUnit::given): each then shows its own stretch of the text, punctuation,
// symbols and the white space inside and before it as written; they point into `text`,
// which must outlive them. The units stay as they are when what they show is not the
// text's own characters in order.
void keep_given_text(std::vector<LexicalUnit>& units, std::string_view text);

// Display text of units[first..end) appended in order to an empty buffer.
std::string display_text(const std::vector<LexicalUnit>& units, std::size_t first, std::size_t end);

// Number of extended grapheme clusters.
std::size_t display_length(std::string_view text);
// Byte offsets of grapheme cluster boundaries, 0 and text.size() included.
std::vector<std::size_t> grapheme_boundaries(std::string_view text);
// Byte offsets of word boundaries (Unicode word segmentation with dictionary breaking
// for scripts without spaces), 0 and text.size() included.
std::vector<std::size_t> word_boundaries(std::string_view text);

}  // namespace tessaline::subtitle_engine::lexical_units
