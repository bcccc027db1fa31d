/*
 * Sorts Thai words by exact lookup into clause openers, strong or weak, and endings, of a clause
 * or of a question. Both kinds of ending also count as bound to the word before them. A separate
 * table of ordered pairs tells which two neighbouring words are written without a space.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "subtitle_engine/language_rules.hpp"

namespace tessaline::subtitle_engine::language_rules::th {

namespace {
constexpr std::array<std::string_view, 19> kStrongOpeners = {
    "แต่",     "ทว่า",    "เพราะ",     "แต่ว่า",      "เพราะว่า", "เนื่องจาก", "ถึงแม้ว่า",
    "อย่างไรก็ตาม", "เพราะฉะนั้น", "ดังนั้น",    "จึง",        "ถ้า",      "หาก",      "เมื่อ",
    "ก่อนที่",   "หลังจาก",  "ขณะที่",     "แม้ว่า",      "จากนั้น"};

constexpr std::array<std::string_view, 8> kWeakOpeners = {"และ", "กับ", "หรือ", "แล้ว", "แล้วก็", "รวมถึง", "ตลอดจน", "รวมทั้ง"};

constexpr std::array<std::string_view, 12> kClauseEndings = {"คะ",   "นะ",    "สิ",   "ค่ะ",   "จ้ะ",   "จ้า",
                                                             "ครับ", "นะคะ", "ละกัน", "นะครับ", "เถอะ", "ล่ะ"};

constexpr std::array<std::string_view, 7> kTerminalEndings = {"ไหม",    "มั้ย",       "ใช่ไหม", "ได้ไหม",
                                                              "หรือเปล่า", "ใช่มั้ย", "หรือยัง"};

// Covers endings that arrive as two units. Seven of the eight pairs, once joined, are also whole
// entries in the ending lists above, so a change to one table may need the same change in the
// other.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kJoinedPairs = {{
    {"หรือ", "ยัง"},
    {"หรือ", "เปล่า"},
    {"นะ", "คะ"},
    {"นะ", "ค่ะ"},
    {"นะ", "ครับ"},
    {"ใช่", "มั้ย"},
    {"ใช่", "ไหม"},
    {"ได้", "ไหม"},
}};

template <class A>
bool contains(const A& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}
}  // namespace

bool is_strong_clause_boundary_th(std::string_view word) { return contains(kStrongOpeners, word); }
bool is_weak_clause_boundary_th(std::string_view word) { return contains(kWeakOpeners, word); }
bool is_clause_ending_th(std::string_view word) { return contains(kClauseEndings, word); }
bool is_terminal_ending_th(std::string_view word) { return contains(kTerminalEndings, word); }
bool is_bound_to_preceding_th(std::string_view word) { return is_clause_ending_th(word) || is_terminal_ending_th(word); }

// Order matters: "นะ" then "คะ" binds, "คะ" then "นะ" does not.
bool should_bind_without_space_th(std::string_view first, std::string_view second) {
  for (const auto& [a, b] : kJoinedPairs) {
    if (a == first && b == second) return true;
  }
  return false;
}

}  // namespace tessaline::subtitle_engine::language_rules::th
