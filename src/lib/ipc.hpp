// The command channel's values: a call's payload, the reply, and typed extraction
// of camelCase arguments with the channel's rejection texts.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaline {

using Json = nlohmann::json;                 // object keys sorted (stored documents)
using OrderedJson = nlohmann::ordered_json;  // insertion order (wire records)

// A call's payload: one JSON value (normally an object) or raw bytes.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// The single answer to a call.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;                 // Json: the result as JSON text; Error: the error value as JSON text
  std::vector<std::uint8_t> bytes;  // Bytes: the raw body

  static Reply null() { return json_text("null"); }
  static Reply json(const Json& v) { return json_text(v.dump()); }
  static Reply json(const OrderedJson& v) { return json_text(v.dump()); }
  static Reply json_text(std::string text);
  // A list of bytes answered as a JSON array of numbers, written straight to text.
  static Reply byte_array(std::span<const std::uint8_t> data);
  // A raw byte body (the webview receives an ArrayBuffer).
  static Reply raw(std::vector<std::uint8_t> data);
  // A plain error text.
  static Reply error(std::string_view message);
  // A structured error value (the player's {code, message}).
  static Reply error_value(const OrderedJson& value);

  bool is_error() const { return kind == Kind::Error; }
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
  Args(std::string command, const Payload* payload);

  const std::string& command() const { return command_; }

  template <class T>
  T required(std::string_view key) const;
  template <class T>
  std::optional<T> optional(std::string_view key) const;

  // A free JSON value: must be present, null accepted.
  Json value(std::string_view key) const;
  // Like value(), but moves the value out of the call's payload instead of copying it
  // (large documents). Later reads of `key` see null. Only for payloads that are not
  // const objects (the dispatcher's payload belongs to the call's task).
  Json take(std::string_view key) const;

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
  template <class T, class F>
  T convert(std::string_view key, const Json& v, F& read) const {
    try {
      return read(v);
    } catch (const ArgError& e) {
      reject(key, e.what());
    }
  }
  template <class T>
  T get(std::string_view key, const Json& v) const;

  std::string command_;
  const Payload* payload_;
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
bool boolean(const Json& v);
}  // namespace json_read

}  // namespace tessaline
