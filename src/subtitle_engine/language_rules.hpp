// Closed word lists that mark clause boundaries in a few languages, and the choice of
// list by the transcript's language code. Every test compares one unit's core text
// exactly; only the default (English) list compares after lower-casing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::subtitle_engine::language_rules {

enum class Language { Default, Thai, Japanese, Chinese };

// Case-sensitive look at the code's first bytes: "th…" Thai, "ja…" Japanese,
// "zh…" or "cmn…" Chinese, anything else (or nothing) the default.
Language select_language(const std::optional<std::string>& source_language);
inline bool is_thai(const std::optional<std::string>& l) { return select_language(l) == Language::Thai; }

// The word opens a new clause in the selected language.
bool is_strong_clause_boundary(std::string_view word, const std::optional<std::string>& source_language);

// Default list: clause-opening conjunctions, compared with the word's lower-case form.
bool is_default_clause_conjunction(std::string_view word);

namespace ja {
bool is_strong_clause_boundary_ja(std::string_view word);
// Particles bound to the word before them (no cut before one).
bool is_bound_particle_ja(std::string_view word);
}  // namespace ja

namespace zh {
bool is_clause_boundary_zh(std::string_view word);
}  // namespace zh

namespace th {
bool is_strong_clause_boundary_th(std::string_view word);
bool is_weak_clause_boundary_th(std::string_view word);
bool is_clause_ending_th(std::string_view word);
bool is_terminal_ending_th(std::string_view word);
bool is_bound_to_preceding_th(std::string_view word);
bool should_bind_without_space_th(std::string_view first, std::string_view second);
}  // namespace th

}  // namespace tessaline::subtitle_engine::language_rules
