// Token normalisation: drops unusable tokens, clamps times, splits opening and
// closing punctuation off words and turns Thai "spacing" tokens into pause marks.
// Also the character classes the whole engine shares.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::normalization {

std::vector<NormalizedToken> normalize_tokens(const std::vector<TimedTokenInput>& tokens,
                                              const SegmentationConfig& config);

// Characters that are not Unicode White_Space.
std::size_t count_non_whitespace_chars(std::string_view text);
bool is_no_space_script(char32_t c);
bool is_opening_punct(char32_t c);
bool is_closing_punct(char32_t c);
bool is_white_space(char32_t c);

// The text without leading and trailing Unicode White_Space.
std::string_view trim(std::string_view text);

// UTF-8 decoding of trusted (valid) text: the scalar values in order.
std::u32string decode(std::string_view text);
// Appends the UTF-8 bytes of one scalar value.
void append_utf8(std::string& out, char32_t c);
// The first / last scalar value of a non-empty text.
char32_t first_char(std::string_view text);
char32_t last_char(std::string_view text);

}  // namespace tessaline::subtitle_engine::normalization
