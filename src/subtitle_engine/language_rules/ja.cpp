/*
 * Answers two separate questions about a Japanese word by exact lookup in fixed lists: whether it
 * opens a clause, and whether it clings to the word before it.
 */
#include <algorithm>
#include <array>

#include "subtitle_engine/language_rules.hpp"

namespace tessaline::subtitle_engine::language_rules::ja {

namespace {
constexpr std::array<std::string_view, 16> kClauseOpeners = {
    "しかし", "ただし", "だから", "なので", "それで", "そして", "でも", "もし",
    "ところが", "それから", "例えば", "つまり", "さらに", "それでも", "一方", "また"};

constexpr std::array<std::string_view, 27> kBoundParticles = {
    "は", "が", "を", "に", "で", "と", "へ", "も", "の", "や", "か", "ね", "よ", "な",
    "ぞ", "ぜ", "わ", "さ", "だけ", "まで", "から", "より", "って", "など", "けど", "けれど", "ので"};

// Compares whole words byte by byte, so "でも" matches as an opener although "で" and "も" are listed
// only as particles.
template <class A>
bool contains(const A& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}
}  // namespace

bool is_strong_clause_boundary_ja(std::string_view word) { return contains(kClauseOpeners, word); }
bool is_bound_particle_ja(std::string_view word) { return contains(kBoundParticles, word); }

}  // namespace tessaline::subtitle_engine::language_rules::ja
