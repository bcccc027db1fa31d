/*
 * Applies single edits to a list of timed subtitle cues. Each operation first rejects an oversized
 * list, then get_cue_and_index makes a sorted copy and finds the target, and the checks run before
 * that copy is changed. A refusal leaves through build_failure_result with the copy as sorted, a
 * completed edit through success with the id to select next. Adding below and the capability query
 * share gap_after and gap_fits. Splitting takes its time from resolve_native_split_duration when
 * the tokens give one, else from the share of characters before the caret.
 */
#include "subtitle_engine/cue_editing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include <openssl/rand.h>
#include <unicode/utf8.h>

#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"

namespace tessaline::subtitle_engine::cue_editing {

namespace {

double end_of(const TextElementInput& e) { return e.start_time + e.duration; }

// The ICU macros yield a negative value for an ill-formed sequence. It counts as not white, so
// trimming stops there and the bytes stay in the text.
bool is_white(UChar32 c) { return c >= 0 && normalization::is_white_space(static_cast<char32_t>(c)); }

bool is_no_space(char32_t c) { return normalization::is_no_space_script(c); }

// Steps back one whole code point at a time, because a white space character may take several
// bytes in UTF-8.
std::string_view trim_end(std::string_view s) {
  std::int32_t end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(s.data(), 0, i, c);
    if (!is_white(c)) break;
    // Moved only after the test, so the character that stops the loop stays in the result.
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

// Like trim_end, returns a view into the caller's text, which must outlive the result.
std::string_view trim_start(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(s.data(), next, n, c);
    if (!is_white(c)) break;
    i = next;
  }
  return s.substr(static_cast<std::size_t>(i));
}

SubtitleCueEditResultOutput success(Elements elements, std::optional<std::string> selected) {
  SubtitleCueEditResultOutput out;
  out.ok = true;
  out.elements = std::move(elements);
  out.next_selected_element_id = std::move(selected);
  return out;
}

// The limit is inclusive: exactly kMaxElements still pass. Callers test it before the list is
// copied and sorted.
Status check_limit(const Elements& elements) {
  if (elements.size() > kMaxElements) return err(std::string(kPayloadLimitError));
  return ok();
}

// The free time after the target (up to the next cue, or the timeline end for the
// last cue) as add below uses it; nothing when the timeline ends too early.
struct Gap {
  double end = 0;
  double length = 0;
};

// A cue ending at 4.0 whose successor starts at 5.5 gives {4.0, 1.5}. Overlapping cues give a
// negative length, so a present result alone does not mean there is room; gap_fits has to be asked
// too.
std::optional<Gap> gap_after(const Elements& sorted, std::size_t index, double timeline_end) {
  const double end = end_of(sorted[index]);
  if (timeline_end <= end + kTolerance) return std::nullopt;
  const double limit = index + 1 < sorted.size() ? sorted[index + 1].start_time : timeline_end;
  return Gap{end, limit - end};
}

// With a known frame duration the gap must hold one frame, and the tolerance works in its favour:
// 0.0399995 s still passes for a frame of 0.04 s. Without one, the gap only has to exceed the
// tolerance.
bool gap_fits(double gap, double frame_duration) {
  if (frame_duration > 0) return gap + kTolerance >= frame_duration;
  return gap > kTolerance;
}

}  // namespace

// The index counts in the returned, sorted elements and must not be used on the input list.
CueLookup get_cue_and_index(const Elements& elements, std::string_view target_id) {
  CueLookup out{elements, std::nullopt};
  // Stability keeps cues with equal start times in input order, which settles which of them is the
  // neighbour.
  std::stable_sort(out.elements.begin(), out.elements.end(),
                   [](const TextElementInput& a, const TextElementInput& b) { return a.start_time < b.start_time; });
  for (std::size_t i = 0; i < out.elements.size(); ++i) {
    if (out.elements[i].id == target_id) {
      out.index = i;
      break;
    }
  }
  return out;
}

SubtitleCueEditResultOutput build_failure_result(Elements sorted, std::optional<std::string> selected,
                                                 std::string_view reason_code) {
  SubtitleCueEditResultOutput out;
  out.ok = false;
  out.elements = std::move(sorted);
  out.next_selected_element_id = std::move(selected);
  out.reason = std::string(reason_code);
  return out;
}

// "Hello " and " world" become "Hello world". An empty side returns the other one untouched, white
// space included, while a side of white space alone is trimmed to nothing and adds no separator.
std::string join_merged_content(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  const std::string_view a = trim_end(first);
  const std::string_view b = trim_start(second);
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  // The emptiness tests come first, so last_char and first_char are asked only about text that has
  // a character.
  if (!a.empty() && !b.empty() && !is_no_space(normalization::last_char(a)) && !is_no_space(normalization::first_char(b))) out.push_back(' ');
  out.append(b);
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "aé" with its three bytes
// gives 2.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// For "aé", position 1 gives byte 1, position 2 the length 3, and position 3 nothing. The
// lead-byte test matches scalar_count, so every position up to that count has an offset.
std::optional<std::size_t> scalar_byte_offset(std::string_view text, std::size_t position) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == position) return i;
    ++seen;
  }
  if (seen == position) return text.size();
  return std::nullopt;
}

// Throws when RAND_bytes fails. The edits do not catch this, so it leaves them as an exception and
// not as a refusal or a Result error.
std::string new_element_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source unavailable");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

Result<SubtitleCueCapabilitiesOutput> get_subtitle_cue_capabilities_inner(const Elements& elements,
                                                                          std::string_view target_cue_id,
                                                                          double frame_duration, double timeline_end) {
  if (auto s = check_limit(elements); !s) return std::move(s).take_error();
  SubtitleCueCapabilitiesOutput out{};
  auto [sorted, index] = get_cue_and_index(elements, target_cue_id);
  // An unknown target is no error here: the answer keeps its initial values, whereas the edits
  // refuse with kCueNotFound.
  if (!index) return out;
  out.can_merge_down = *index + 1 < sorted.size();
  const auto gap = gap_after(sorted, *index, timeline_end);
  // The same two tests as in add_subtitle_cue_below_inner, so equal frame and timeline arguments
  // lead to the same verdict.
  out.can_add_line = gap && gap_fits(gap->length, frame_duration);
  return out;
}

// The target survives with its id and start time. The next cue contributes its text, its end if
// that is later, and the members of its clause group.
Result<SubtitleCueEditResultOutput> merge_subtitle_cue_down_inner(const Elements& elements,
                                                                   std::string_view target_cue_id) {
  if (auto s = check_limit(elements); !s) return std::move(s).take_error();
  auto [sorted, index] = get_cue_and_index(elements, target_cue_id);
  if (!index) return build_failure_result(std::move(sorted), std::nullopt, reason::kCueNotFound);
  const std::size_t i = *index;
  if (i + 1 >= sorted.size())
    return build_failure_result(std::move(sorted), std::string(target_cue_id), reason::kNextCueNotFound);

  TextElementInput& current = sorted[i];
  // Moved out because its slot is erased below; its end and group id are still read from this
  // local.
  const TextElementInput next = std::move(sorted[i + 1]);
  current.content = join_merged_content(current.content, next.content);
  // The merged cue covers both texts: it ends at the later of the two ends.
  const double end = std::max(end_of(current), end_of(next));
  // A cue from 1.0 to 3.0 merged with one from 2.5 to 2.8 keeps its end at 3.0 and so lasts 2.0.
  current.duration = std::max(end - current.start_time, 0.0);
  sorted.erase(sorted.begin() + static_cast<std::ptrdiff_t>(i) + 1);

  const TextElementInput& merged = sorted[i];
  // If the cues belong to different groups, every cue of the next one's group joins the merged
  // cue's group, wherever it stands in the list. If either cue has no group id, nothing is
  // relabelled.
  if (merged.clause_group_id && next.clause_group_id && *merged.clause_group_id != *next.clause_group_id) {
    const std::string from = *next.clause_group_id;
    const std::string to = *merged.clause_group_id;
    for (auto& e : sorted)
      if (e.clause_group_id && *e.clause_group_id == from) e.clause_group_id = to;
  }
  // Copied first, because the list is moved into the result on the next line.
  std::string selected = sorted[i].id;
  return success(std::move(sorted), std::move(selected));
}

Result<SubtitleCueEditResultOutput> delete_subtitle_cue_inner(const Elements& elements,
                                                               std::string_view target_cue_id) {
  if (auto s = check_limit(elements); !s) return std::move(s).take_error();
  auto [sorted, index] = get_cue_and_index(elements, target_cue_id);
  if (!index) return build_failure_result(std::move(sorted), std::nullopt, reason::kCueNotFound);
  const std::size_t i = *index;
  sorted.erase(sorted.begin() + static_cast<std::ptrdiff_t>(i));
  // Selects the cue that slid into the freed slot, or the new last cue if the last was deleted.
  // Deleting the only cue leaves no selection.
  std::optional<std::string> selected;
  if (i < sorted.size())
    selected = sorted[i].id;
  else if (i > 0)
    selected = sorted[i - 1].id;
  return success(std::move(sorted), std::move(selected));
}

Result<SubtitleCueEditResultOutput> add_subtitle_cue_below_inner(const Elements& elements,
                                                                  std::string_view target_cue_id,
                                                                  double frame_duration, double timeline_end) {
  if (auto s = check_limit(elements); !s) return std::move(s).take_error();
  auto [sorted, index] = get_cue_and_index(elements, target_cue_id);
  if (!index) return build_failure_result(std::move(sorted), std::nullopt, reason::kCueNotFound);
  const std::size_t i = *index;
  const auto gap = gap_after(sorted, i, timeline_end);
  if (!gap) return build_failure_result(std::move(sorted), std::string(target_cue_id), reason::kInvalidTimelineEnd);
  // Also catches a next cue that starts before the target ends, since the length is then negative.
  if (!gap_fits(gap->length, frame_duration))
    return build_failure_result(std::move(sorted), std::string(target_cue_id), reason::kNoGap);

  // Starts as a copy of the target, so whatever is not reset below, such as the clause group,
  // carries over.
  TextElementInput added = sorted[i];
  added.id = new_element_id();
  added.content.clear();
  added.start_time = gap->end;
  // Takes the whole gap, not just one frame.
  added.duration = gap->length;
  std::string selected = added.id;
  sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(added));
  return success(std::move(sorted), std::move(selected));
}

// Maps the share of visible characters before the cut onto the time of the spoken units. Each unit
// near the cue weighs as many characters as it shows, and the time is interpolated inside the unit
// in which the share falls. Only proportions are compared, so the cue's text need not match the
// tokens.
std::optional<double> resolve_native_split_duration(const TextElementInput& cue, std::size_t cut,
                                                    std::optional<std::vector<TimedTokenInput>> timed_tokens) {
  if (!timed_tokens || timed_tokens->empty()) return std::nullopt;
  const double start = cue.start_time;
  const double end = start + cue.duration;

  const SegmentationConfig config = SegmentationConfig::from_input(std::nullopt);
  std::vector<LexicalUnit> units;
  {
    auto normalized = normalization::normalize_tokens(*timed_tokens, config);
    timed_tokens.reset();  // the transcript is large; release it before the units are built
    units = lexical_units::build_lexical_units(normalized, config);
  }
  std::vector<const LexicalUnit*> kept;
  // Keeps units whose span overlaps the cue or touches its edge within the tolerance. The pointers
  // refer into units, which must not be changed from here on.
  for (const auto& u : units)
    if (u.span_end >= start - kTolerance && u.span_start <= end + kTolerance) kept.push_back(&u);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LexicalUnit* a, const LexicalUnit* b) { return a->start < b->start; });
  if (kept.empty()) return std::nullopt;

  const std::string_view content = cue.content;
  const std::size_t total = normalization::count_non_whitespace_chars(content);
  const std::size_t before = normalization::count_non_whitespace_chars(content.substr(0, cut));
  // Needs visible text on both sides of the cut; a cut after nothing but leading spaces has before
  // == 0.
  if (before >= total || total < 2 || before == 0) return std::nullopt;

  std::vector<double> weights;
  weights.reserve(kept.size());
  double weight_sum = 0;
  for (const LexicalUnit* u : kept) {
    const std::size_t w = normalization::count_non_whitespace_chars(u->leading_punct + u->text + u->trailing_punct);
    // The floor of 1 keeps the division by w below defined for a unit without visible characters.
    weights.push_back(w == 0 ? 1.0 : static_cast<double>(w));
    weight_sum += weights.back();
  }
  if (weight_sum < 2) return std::nullopt;

  // With 7 of 10 characters before the cut and units weighing 4 and 6, target is 7. The first unit
  // uses up 4, and (7 - 4) / 6 = 0.5 puts t at the middle of the second.
  const double target = static_cast<double>(before) / static_cast<double>(total) * weight_sum;
  double t = kept.back()->end;
  double passed = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const double w = weights[k];
    // A target exactly on a seam stops in the earlier unit with f = 1, so a cut between two words
    // takes the end of the earlier word, not the start of the later one.
    if (target <= passed + w + kTolerance) {
      const double f = std::min(std::max(target - passed, 0.0), w) / w;
      t = kept[k]->start + (kept[k]->end - kept[k]->start) * f;
      break;
    }
    passed += w;
  }
  // Kept units may reach beyond the cue, so the time is pulled back into it. A NaN survives this
  // clamp and is caught by the isfinite test.
  t = std::min(std::max(t, start), end);
  const double first = t - start;
  if (!std::isfinite(first)) return std::nullopt;
  return first;
}

// The head keeps the target's id and start; the tail gets a new id and becomes the selection.
Result<SubtitleCueEditResultOutput> split_subtitle_cue_at_caret_inner(
    const Elements& elements, std::string_view target_cue_id, std::int32_t caret_index, double frame_duration,
    std::optional<std::vector<TimedTokenInput>> timed_tokens) {
  if (auto s = check_limit(elements); !s) return std::move(s).take_error();
  auto [sorted, index] = get_cue_and_index(elements, target_cue_id);
  if (!index) return build_failure_result(std::move(sorted), std::nullopt, reason::kCueNotFound);
  const std::size_t i = *index;
  // Moves the list away, so a call must be returned at once.
  auto refuse = [&](std::string_view code) {
    return build_failure_result(std::move(sorted), std::string(target_cue_id), code);
  };

  const TextElementInput& target = sorted[i];
  const std::size_t n = scalar_count(target.content);
  if (caret_index < 0) return refuse(reason::kInvalidCaret);
  const auto caret = static_cast<std::size_t>(caret_index);
  // Both parts must keep at least one character.
  if (caret == 0 || caret >= n) return refuse(reason::kBoundaryCaret);
  // The offset is present because caret is below n.
  const std::size_t cut = *scalar_byte_offset(target.content, caret);

  const double total = target.duration;
  const double min_part = frame_duration > 0 ? frame_duration : 0.0;
  // Each part needs a frame: at 0.04 s per frame the cue must last longer than 0.08 s. This also
  // keeps the clamp's lower bound below its upper one.
  if (total <= 2 * min_part + kTolerance) return refuse(reason::kInsufficientDuration);

  double first = 0;
  // Without usable tokens the time follows the character count: caret 5 of 20 in a cue of 4 s
  // gives 1 s.
  if (auto timed = resolve_native_split_duration(target, cut, std::move(timed_tokens)))
    first = *timed;
  else
    first = static_cast<double>(caret) / static_cast<double>(n) * total;
  // Rounds the length of the first part, not its place on the timeline: 1.03 s at 0.04 s per frame
  // is 25.75 frames, hence 26 frames or 1.04 s.
  if (frame_duration > 0) first = frame_duration * std::round(first / frame_duration);
  // Comes after the rounding, which can land on 0 or on the full duration.
  first = std::min(std::max(first, min_part), total - min_part);
  const double second = total - first;
  // Matters without a frame duration: min_part is then 0, and a timed result may lie on an edge of
  // the cue.
  if (first <= kTolerance || second <= kTolerance) return refuse(reason::kInsufficientDuration);

  // Must be built before the head is cut, since target and head name the same element.
  TextElementInput tail = target;
  tail.id = new_element_id();
  tail.content = target.content.substr(cut);
  tail.start_time = target.start_time + first;
  tail.duration = second;

  TextElementInput& head = sorted[i];
  head.content.resize(cut);
  head.duration = first;

  std::string selected = tail.id;
  // Inserting may relocate the elements, so target and head are not to be used afterwards.
  sorted.insert(sorted.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
  return success(std::move(sorted), std::move(selected));
}

// Only text moves; the times of both cues stay as they are.
Result<SubtitleCueEditResultOutput> move_partial_cue_to_neighbor_inner(const Elements& elements,
                                                                        std::string_view target_cue_id,
                                                                        std::int32_t selection_start,
                                                                        std::int32_t selection_end,
                                                                        std::string_view direction) {
  if (auto s = check_limit(elements); !s) return std::move(s).take_error();
  auto [sorted, index] = get_cue_and_index(elements, target_cue_id);
  if (!index) return build_failure_result(std::move(sorted), std::nullopt, reason::kCueNotFound);
  const std::size_t i = *index;
  auto refuse = [&](std::string_view code) {
    return build_failure_result(std::move(sorted), std::string(target_cue_id), code);
  };

  const std::string& content = sorted[i].content;
  const std::size_t n = scalar_count(content);
  // The selection is half-open. A non-negative start and an end above it make the casts below
  // exact.
  if (selection_start < 0 || selection_end <= selection_start || static_cast<std::size_t>(selection_end) > n)
    return refuse(reason::kInvalidCaret);
  const auto sel_start = static_cast<std::size_t>(selection_start);
  const auto sel_end = static_cast<std::size_t>(selection_end);
  // Moving everything would leave the target without text.
  if (sel_start == 0 && sel_end == n) return refuse(reason::kWholeCueSelection);

  std::string remaining;
  if (direction == "previous") {
    // Only text at the border with the neighbour may move, or the reading order would change.
    if (sel_start != 0) return refuse(reason::kBoundaryCaret);
    if (i == 0) return refuse(reason::kPrevCueNotFound);
    const std::size_t cut = *scalar_byte_offset(content, sel_end);
    auto& prev = sorted[i - 1];
    // The view points into the target's text, so that text is replaced only after the join. With
    // "zero" before and "one two" here, selecting 0 to 4 gives "zero one " and leaves "two".
    prev.content = join_merged_content(prev.content, std::string_view(content).substr(0, cut));
    remaining = content.substr(cut);
  } else if (direction == "next") {
    if (sel_end != n) return refuse(reason::kBoundaryCaret);
    if (i + 1 >= sorted.size()) return refuse(reason::kNextCueNotFound);
    const std::size_t cut = *scalar_byte_offset(content, sel_start);
    auto& next = sorted[i + 1];
    next.content = join_merged_content(std::string_view(content).substr(cut), next.content);
    remaining = content.substr(0, cut);
  } else {
    // Reached only with a valid selection, so a bad selection is reported before a bad direction.
    return refuse(reason::kInvalidDirection);
  }
  sorted[i].content = std::move(remaining);
  std::string selected = sorted[i].id;
  return success(std::move(sorted), std::move(selected));
}

}  // namespace tessaline::subtitle_engine::cue_editing
