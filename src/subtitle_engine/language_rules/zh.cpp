/*
 * Tells whether a Chinese word opens a clause by comparing it whole with a fixed list, so a longer
 * unit that merely begins with an entry does not match.
 */
#include <algorithm>
#include <array>

#include "subtitle_engine/language_rules.hpp"

namespace tessaline::subtitle_engine::language_rules::zh {

namespace {
constexpr std::array<std::string_view, 14> kClauseOpeners = {"但是", "因为", "所以", "如果", "虽然", "而且", "或者",
                                                             "不过", "然后", "可是", "不管", "既然", "只要", "除非"};
}  // namespace

bool is_clause_boundary_zh(std::string_view word) {
  return std::find(kClauseOpeners.begin(), kClauseOpeners.end(), word) != kClauseOpeners.end();
}

}  // namespace tessaline::subtitle_engine::language_rules::zh
