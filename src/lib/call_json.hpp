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
#include <memory>
#include <string>
#include <string_view>

#include "lib/ipc.hpp"
#include "util/result.hpp"

namespace tessaline {

// Levels of arrays and objects a call's arguments may nest, the argument object
// itself included. Well above the 128 levels a stored document may have, so that
// such a document reaches the storage commands and gets their own answer.
inline constexpr std::size_t kMaxCallNesting = 256;

struct CallArguments {
  Json value;
  std::unique_ptr<DuplicateKeys> duplicates;  // null when no object names a member twice

  // Moves the member `key` of an object value out (absent: nullopt) with the
  // duplicate entries that belong to it.
  std::optional<CallArguments> take_member(std::string_view key);
};

// Parses `text` as one JSON value. `enclosing` levels are allowed on top of
// kMaxCallNesting (a tool line wraps the arguments in one object). The error is the
// reason only: the JSON reader's message, "nesting deeper than 256 levels", ...
Result<CallArguments> parse_call_json(std::string_view text, std::size_t enclosing = 0);

}  // namespace tessaline
