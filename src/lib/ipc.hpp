// The command channel's values: a call's payload, the reply, and typed extraction
// of camelCase arguments with the channel's rejection texts.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaline {

namespace parsed_json {
class Document;
}

using Json = nlohmann::json;                 // object keys sorted (stored documents)
using OrderedJson = nlohmann::ordered_json;  // insertion order (wire records)

// A call's payload: one JSON value (normally an object) or raw bytes.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// The objects of a parsed call that named a member more than once, with those names.
// The parsed value keeps the last of the values given; records that refuse a key
// given twice ask here. Objects are known by their member storage, which stays put
// when a value is moved, so the table holds for as long as the parsed value is
// neither copied nor changed.
class DuplicateKeys {
 public:
  void add(const Json::object_t* object, const std::string& key);
  bool contains(const Json& object, std::string_view key) const;
  bool empty() const { return objects_.empty(); }
  // Drops the entries of the objects inside `value` (taken out of the call).
  void forget(const Json& value);
  // Keeps only the entries of the objects inside `value` (a member of the parsed text).
  void keep_only(const Json& value);

 private:
  std::unordered_map<const Json::object_t*, std::vector<std::string>> objects_;
};

// A member of a call's arguments that its command read straight from the call's text
// (a long list of records, without a JSON value of its own in between): the member's
// key and the command's own value for it. The payload then lacks that member.
struct PreparedMember {
  std::vector<std::string> path;  // from the argument object: its key alone
  std::shared_ptr<void> value;
};

// Bytes kept alive by their owner (a decoded frame that the frame cache holds too).
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

// The single answer to a call.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;                 // Json: the result as JSON text; Error: the error value as JSON text
  std::vector<std::uint8_t> bytes;  // Bytes: the raw body
  // Json: a list of bytes whose text (a JSON array of numbers) is not written yet;
  // `text` stays empty until write_text(). The core writes it before it answers,
  // unless the caller asked for such answers as they are (Core::call_leaving_byte_lists):
  // a host that sends the text can then write it a piece at a time as it goes.
  SharedBytes pending_bytes;
  // Json: the parsed document of `text` when whoever answered parsed it already (a
  // stored document is checked as it is read), so that the reply path does not parse
  // it again (util/parsed_json.hpp).
  std::shared_ptr<const parsed_json::Document> parsed;

  // Answers are written with bytes that are not UTF-8 replaced by U+FFFD: a name or
  // text read from a damaged file must not stop the answer.
  static Reply null() { return json_text("null"); }
  static Reply json(const Json& v);
  static Reply json(const OrderedJson& v);
  static Reply json_text(std::string text, std::shared_ptr<const parsed_json::Document> parsed = nullptr);
  // A list of bytes answered as a JSON array of numbers, written straight to text.
  static Reply byte_array(std::span<const std::uint8_t> data);
  // The same answer for bytes that stay with their owner; the text is written later
  // (see pending_bytes).
  static Reply byte_array(SharedBytes data);
  // A raw byte body (the webview receives an ArrayBuffer).
  static Reply raw(std::vector<std::uint8_t> data);
  // A plain error text.
  static Reply error(std::string_view message);
  // A structured error value (the player's {code, message}).
  static Reply error_value(const OrderedJson& value);

  bool is_error() const { return kind == Kind::Error; }
  // True while a list of bytes waits to be written as `text`.
  bool text_pending() const { return pending_bytes.owner != nullptr; }
  // Writes the waiting list's text into `text` and lets go of its bytes.
  void write_text();
  // For Error replies carrying a string: the text; otherwise the JSON text.
  std::string error_message() const;
};

using Responder = std::function<void(Reply)>;

// Thrown while extracting arguments: the call is rejected before the body runs.
class ArgError : public std::runtime_error {
 public:
  explicit ArgError(const std::string& m) : std::runtime_error(m) {}
};

// Extraction of a command's arguments by key. A required argument that is absent, or
// whose value has the wrong type (null included), rejects the call with a text that
// names the key and the command. Optional arguments may be absent or null.
class Args {
 public:
  // `duplicates`: the members the call's text named twice, when it came as text.
  Args(std::string command, const Payload* payload, DuplicateKeys* duplicates = nullptr,
       PreparedMember* prepared = nullptr);

  const std::string& command() const { return command_; }

  template <class T>
  T required(std::string_view key) const;
  template <class T>
  std::optional<T> optional(std::string_view key) const;

  // A required path argument: a string without NUL characters (the system's file
  // functions would end the path there and act on another file).
  std::string path(std::string_view key) const;

  // A free JSON value: must be present, null accepted.
  Json value(std::string_view key) const;
  // Like value(), but moves the value out of the call's payload instead of copying it
  // (large documents). Later reads of `key` see null. Only for payloads that are not
  // const objects (the dispatcher's payload belongs to the call's task).
  Json take(std::string_view key) const;

  // The value of `key` that the command read from the call's text itself (as a T: the
  // form its member reader gives), moved out; nullopt when the call has none.
  template <class T>
  std::optional<T> take_prepared(std::string_view key) const {
    if (!prepared_ || !prepared_->value || prepared_->path.size() != 1 || prepared_->path[0] != key) return std::nullopt;
    std::optional<T> out(std::move(*static_cast<T*>(prepared_->value.get())));
    prepared_->value.reset();
    return out;
  }

  // Custom readers: `read` gets the present, non-null value and returns the parsed
  // value or throws ArgError(reason) / returns an error reason.
  template <class T, class F>
  T required_with(std::string_view key, F&& read) const {
    const Json& v = present(key);
    return convert<T>(key, v, read);
  }
  template <class T, class F>
  std::optional<T> optional_with(std::string_view key, F&& read) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return convert<T>(key, *v, read);
  }

  // The rejection for `key` with the JSON reader's reason.
  [[noreturn]] void reject(std::string_view key, std::string_view reason) const;

  // Describes a JSON value as the reason texts do: "integer `5`", "string \"a\"", "null"...
  static std::string describe(const Json& v);

 private:
  const Json* find(std::string_view key) const;
  const Json& present(std::string_view key) const;
  // Makes the call's duplicate table visible to the record readers on this thread.
  class DuplicateScope {
   public:
    explicit DuplicateScope(const DuplicateKeys* table);
    ~DuplicateScope();
    DuplicateScope(const DuplicateScope&) = delete;
    DuplicateScope& operator=(const DuplicateScope&) = delete;

   private:
    const DuplicateKeys* previous_;
  };

  template <class T, class F>
  T convert(std::string_view key, const Json& v, F& read) const {
    try {
      DuplicateScope scope(duplicates_);
      return read(v);
    } catch (const ArgError& e) {
      reject(key, e.what());
    }
  }
  template <class T>
  T get(std::string_view key, const Json& v) const;

  std::string command_;
  const Payload* payload_;
  DuplicateKeys* duplicates_;
  PreparedMember* prepared_;
};

template <>
std::string Args::get<std::string>(std::string_view, const Json&) const;
template <>
bool Args::get<bool>(std::string_view, const Json&) const;
template <>
double Args::get<double>(std::string_view, const Json&) const;
template <>
float Args::get<float>(std::string_view, const Json&) const;
template <>
std::uint8_t Args::get<std::uint8_t>(std::string_view, const Json&) const;
template <>
std::uint16_t Args::get<std::uint16_t>(std::string_view, const Json&) const;
template <>
std::uint32_t Args::get<std::uint32_t>(std::string_view, const Json&) const;
template <>
std::uint64_t Args::get<std::uint64_t>(std::string_view, const Json&) const;
template <>
std::int32_t Args::get<std::int32_t>(std::string_view, const Json&) const;
template <>
std::int64_t Args::get<std::int64_t>(std::string_view, const Json&) const;
template <>
Json Args::get<Json>(std::string_view, const Json&) const;

template <class T>
T Args::required(std::string_view key) const {
  const Json& v = present(key);
  return get<T>(key, v);
}

template <class T>
std::optional<T> Args::optional(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return get<T>(key, *v);
}

// JSON readers shared by record parsers (throw ArgError with the reason).
namespace json_read {
// Integer of the given range from a JSON number that is integral (5 and 5.0? only
// integer JSON values; a float is a wrong type) and in range.
std::uint64_t unsigned_integer(const Json& v, std::uint64_t max, std::string_view expected);
std::int64_t signed_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view expected);
double number(const Json& v, std::string_view expected = "f64");
const std::string& string(const Json& v);
// A string that holds no NUL character, for paths.
const std::string& path(const Json& v);
bool boolean(const Json& v);
// True when the call's text named `key` twice in `object`. Only answers inside a
// record reader run by Args::required_with / optional_with; elsewhere false.
bool given_twice(const Json& object, std::string_view key);
}  // namespace json_read

// JSON text with bytes that are not UTF-8 replaced by U+FFFD.
std::string dump_lossy(const Json& v);
std::string dump_lossy(const OrderedJson& v);

}  // namespace tessaline
