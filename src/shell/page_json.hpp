// Large JSON answers for the page, written shorter: in a long array of objects
// (a project's cues, each with the same style fields), a field whose value is the
// same in every object is written once for the whole array instead of once per
// object. The page bridge puts the fields back before the page sees the answer, so
// the page receives the value it would have parsed from the text itself. A stored
// 5,000-cue project shrinks to less than a third, and with it the engine's copy,
// decode and parse of the answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::parsed_json {
class Document;
}

namespace tessaline::shell {

// Arrays shorter than this are written as they are.
inline constexpr std::size_t kSharedFieldsMinItems = 8;
// Texts longer than this are sent as they are.
inline constexpr std::size_t kSharedFieldsMaxBytes = std::size_t{32} << 20;

// The packed form of `json` is the JSON array [value, arrays], where `value` is the
// answer without the shared fields and `arrays` lists, for each array that lost
// some, [path, plan]:
//   path  the keys and indices that lead from the answer to the array;
//   plan  [shared, nested]:
//     shared  [[key, value], ...]: the fields with a number, string, boolean or null
//             that every object of the array has exactly once, with this value;
//     nested  [[key, plan], ...]: fields that every object has exactly once, each
//             holding an object, with the plan of that column of objects.
// Unpacking adds the shared fields to every object (after its own: the value is the
// same, the order of its keys is not) and then walks the nested ones. No plan is
// made for a column in which an object has a "__proto__" key.
//
// `write` receives the packed text in pieces, in order; false from it stops the
// packing. Answers whether `json` was packed: false, with nothing written, when
// `json` does not parse, is longer than kSharedFieldsMaxBytes or when less than a
// tenth of it would be saved; false after
// some pieces when `write` failed. Reads `json` in place when its capacity holds the parser's
// padding, or takes `parsed` when it is the document of `json` (see
// util/parsed_json.hpp). Packings run one at a time; their buffers are kept between them.
bool pack_shared_fields(const std::string& json, const std::function<bool(std::string_view)>& write,
                        const parsed_json::Document* parsed = nullptr);

// The same, as one text (for tests and tools).
std::optional<std::string> pack_shared_fields(const std::string& json);

}  // namespace tessaline::shell
