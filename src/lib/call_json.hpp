// Reading the JSON text of a command call (the arguments from the page, a line of
// tessaline-invoke). One parse of the whole text that
//  - refuses arrays and objects nested deeper than kMaxCallNesting, before anything
//    recursive sees the value;
//  - refuses text that is not UTF-8 (overlong forms and surrogates included);
//  - notes every object that names a member twice: the value keeps the last one, and
//    the records that refuse a key given twice find it in `duplicates`.
// Thread safety: any thread; each thread keeps its own parser buffers.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "lib/ipc.hpp"
#include "util/result.hpp"

namespace simdjson::dom {
class element;
}

namespace tessaline {

// Levels of arrays and objects a call's arguments may nest, the argument object
// itself included. Well above the 128 levels a stored document may have, so that
// such a document reaches the storage commands and gets their own answer.
inline constexpr std::size_t kMaxCallNesting = 256;

struct CallArguments {
  Json value;
  std::unique_ptr<DuplicateKeys> duplicates;  // null when no object names a member twice
  // A member read by its command's own reader (below), missing from `value`.
  std::optional<PreparedMember> prepared;

  // Moves the member `key` of an object value out (absent: nullopt) with the
  // duplicate entries that belong to it.
  std::optional<CallArguments> take_member(std::string_view key);
};

// A command's reader of one member of its arguments, straight from the parsed text: the
// member in the command's own form, or null to leave it to the JSON value like the rest.
// It must leave whatever it does not take whole (a value of another shape, a key given
// twice, a nested array or object): the channel's reading and its texts then apply.
using MemberReader = std::shared_ptr<void> (*)(const simdjson::dom::element& member);

// The member a command reads itself: its path of keys from the root object (each key
// found exactly once, the objects on the way objects) and its reader.
struct MemberChoice {
  std::vector<std::string> path;
  MemberReader read = nullptr;
};
// Chooses, from the parsed root value, the member read by its command (none: nullopt).
using MemberChooser = std::function<std::optional<MemberChoice>(const simdjson::dom::element& root)>;

// Parses `text` as one JSON value. `enclosing` levels are allowed on top of
// kMaxCallNesting (a tool line wraps the arguments in one object). The error is the
// reason only: the JSON reader's message, "nesting deeper than 256 levels", ...
Result<CallArguments> parse_call_json(std::string_view text, std::size_t enclosing = 0);
// The same, with the member that `choose` names read by its reader when the reader takes
// it (the value then lacks it, and `prepared` holds the reader's answer).
Result<CallArguments> parse_call_json(std::string_view text, std::size_t enclosing, const MemberChooser& choose);

// The string at `key` of a parsed object, or nullopt (no object, no such key or more
// than one, no string).
std::optional<std::string_view> string_member(const simdjson::dom::element& object, std::string_view key);

}  // namespace tessaline
