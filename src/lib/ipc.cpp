/*
 * Carries values across the command channel in both directions. Reply factories encode results and
 * errors as JSON text, or hold bytes whose text is written later by write_text. Args looks up a
 * key in the payload, the json_read functions check type and range, and a refusal is rethrown by
 * reject with the key and command named. DuplicateKeys remembers by object address which keys a
 * call repeated; DuplicateScope makes one table visible to given_twice on the current thread.
 */
#include "lib/ipc.hpp"


#include <cstdint>
#include <cstring>
#include <limits>

#include "lib/byte_array_text.hpp"

namespace tessaline {

// Invalid UTF-8 is replaced with U+FFFD; the default handler would throw while a reply is being
// built. Indent -1 gives compact text.
std::string dump_lossy(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_lossy(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

Reply Reply::json(const Json& v) { return json_text(dump_lossy(v)); }
Reply Reply::json(const OrderedJson& v) { return json_text(dump_lossy(v)); }

Reply Reply::json_text(std::string text, std::shared_ptr<const parsed_json::Document> parsed) {
  Reply r;
  r.kind = Kind::Json;
  r.text = std::move(text);
  r.parsed = std::move(parsed);
  return r;
}

Reply Reply::byte_array(std::span<const std::uint8_t> data) { return json_text(byte_array_text::text(data)); }

Reply Reply::byte_array(SharedBytes data) {
  Reply r;
  r.kind = Kind::Json;
  r.pending_bytes = std::move(data);
  if (!r.pending_bytes.owner) r.text = byte_array_text::text(r.pending_bytes.bytes);  // nothing keeps them: now
  return r;
}

void Reply::write_text() {
  if (!text_pending()) return;
  text = byte_array_text::text(pending_bytes.bytes);
  pending_bytes = SharedBytes{};
}

Reply Reply::raw(std::vector<std::uint8_t> data) {
  Reply r;
  r.kind = Kind::Bytes;
  r.bytes = std::move(data);
  return r;
}

Reply Reply::error(std::string_view message) {
  Reply r;
  r.kind = Kind::Error;
  // The message is stored as a JSON string, quotes and escapes included, so error_message() has to
  // parse it to get the plain words back.
  r.text = dump_lossy(Json(std::string(message)));
  return r;
}

Reply Reply::error_value(const OrderedJson& value) {
  Reply r;
  r.kind = Kind::Error;
  r.text = dump_lossy(value);
  return r;
}

// Undoes error(): a JSON string is decoded. An object from error_value(), or text that does not
// parse, is returned as it stands.
std::string Reply::error_message() const {
  try {
    Json v = Json::parse(text);
    if (v.is_string()) return v.get<std::string>();
  } catch (...) {
  }
  return text;
}

namespace {

// Objects inside `value`, depth first (iterative: the parser bounds the depth, but
// values built elsewhere need not be).
template <class F>
void for_each_object(const Json& value, F&& visit) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) visit(v->get_ptr<const Json::object_t*>());
    if (v->is_structured())
      for (const Json& child : *v) pending.push_back(&child);  // an object's values, an array's elements
  }
}

// Lets record readers that receive just a Json ask about repeated keys. Being per thread, it is
// null on a thread where no DuplicateScope has been opened, so work moved to another thread does
// not see the table.
thread_local const DuplicateKeys* t_call_duplicates = nullptr;

}  // namespace

void DuplicateKeys::add(const Json::object_t* object, const std::string& key) {
  auto& keys = objects_[object];
  for (const auto& k : keys)
    if (k == key) return;
  keys.push_back(key);
}

bool DuplicateKeys::contains(const Json& object, std::string_view key) const {
  if (objects_.empty() || !object.is_object()) return false;
  auto it = objects_.find(object.get_ptr<const Json::object_t*>());
  if (it == objects_.end()) return false;
  for (const auto& k : it->second)
    if (k == key) return true;
  return false;
}

void DuplicateKeys::forget(const Json& value) {
  if (objects_.empty()) return;
  for_each_object(value, [&](const Json::object_t* o) { objects_.erase(o); });
}

// Rebuilds the table from the objects still reachable from value; entries for the others go, since
// their addresses may be reused by new objects.
void DuplicateKeys::keep_only(const Json& value) {
  if (objects_.empty()) return;
  decltype(objects_) kept;
  for_each_object(value, [&](const Json::object_t* o) {
    auto it = objects_.find(o);
    if (it != objects_.end()) kept.emplace(o, std::move(it->second));
  });
  objects_ = std::move(kept);
}

// Scopes nest: each saves the table it covers and restores it at its end, so they must end in
// reverse order on the thread that opened them.
Args::DuplicateScope::DuplicateScope(const DuplicateKeys* table) : previous_(t_call_duplicates) {
  t_call_duplicates = table;
}

Args::DuplicateScope::~DuplicateScope() { t_call_duplicates = previous_; }

Args::Args(std::string command, const Payload* payload, DuplicateKeys* duplicates, PreparedMember* prepared)
    : command_(std::move(command)), payload_(payload), duplicates_(duplicates), prepared_(prepared) {}

// Null means the key is absent, the payload is missing or its JSON is not an object. A key whose
// value is JSON null still yields a pointer, and a bytes payload throws.
const Json* Args::find(std::string_view key) const {
  if (!payload_) return nullptr;
  const Json* obj = std::get_if<Json>(payload_);
  if (!obj) {
    reject(key, "command " + command_ + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
  }
  if (!obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end()) return nullptr;
  return &*it;
}

const Json& Args::present(std::string_view key) const {
  const Json* v = find(key);
  if (!v) reject(key, "command " + command_ + " missing required key " + std::string(key));
  return *v;
}

void Args::reject(std::string_view key, std::string_view reason) const {
  throw ArgError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason));
}

std::string Args::describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + dump_lossy(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace json_read {

static std::string invalid(const Json& v, std::string_view expected) {
  return "invalid type: " + Args::describe(v) + ", expected " + std::string(expected);
}

std::uint64_t unsigned_integer(const Json& v, std::uint64_t max, std::string_view expected) {
  // Unsigned is tested first because is_number_integer() is also true for unsigned values. A
  // signed one can come from a Json built in C++.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) throw ArgError("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is checked before the cast, which would turn -1 into 18446744073709551615. For u8
    // the max is 255, so 255 passes and 300 is refused.
    if (i < 0 || static_cast<std::uint64_t>(i) > max)
      throw ArgError("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return static_cast<std::uint64_t>(i);
  }
  throw ArgError(invalid(v, expected));
}

std::int64_t signed_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared as unsigned, since for i64 a cast first would make 9223372036854775808 negative and
    // let it through. min is not consulted on this branch, so callers must pass a min of zero or
    // less and a max of zero or more.
    if (u > static_cast<std::uint64_t>(max))
      throw ArgError("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max)
      throw ArgError("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return i;
  }
  throw ArgError(invalid(v, expected));
}

double number(const Json& v, std::string_view expected) {
  if (!v.is_number()) throw ArgError(invalid(v, expected));
  return v.get<double>();
}

const std::string& string(const Json& v) {
  if (!v.is_string()) throw ArgError(invalid(v, "a string"));
  return v.get_ref<const std::string&>();
}

const std::string& path(const Json& v) {
  const std::string& s = string(v);
  // A JSON string may hold a NUL, but a system call would read the path just up to it and act on
  // another file.
  if (s.find('\0') != std::string::npos)
    throw ArgError("invalid value: string " + v.dump(-1, ' ', false, Json::error_handler_t::replace) +
                   ", expected a path without NUL characters");
  return s;
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) throw ArgError(invalid(v, "a boolean"));
  return v.get<bool>();
}

bool given_twice(const Json& object, std::string_view key) {
  return t_call_duplicates && t_call_duplicates->contains(object, key);
}

}  // namespace json_read

// Defines the typed get() specialisations. A json_read error names neither key nor command, so it
// is caught here and passed to reject, which throws again with both.
#define TL_ARG_GET(T, EXPR)                                      \
  template <>                                                    \
  T Args::get<T>(std::string_view key, const Json& v) const {    \
    try {                                                        \
      return EXPR;                                               \
    } catch (const ArgError& e) {                                \
      reject(key, e.what());                                     \
    }                                                            \
  }

TL_ARG_GET(std::string, json_read::string(v))
TL_ARG_GET(bool, json_read::boolean(v))
TL_ARG_GET(double, json_read::number(v))
TL_ARG_GET(float, static_cast<float>(json_read::number(v, "f32")))
TL_ARG_GET(std::uint8_t, static_cast<std::uint8_t>(json_read::unsigned_integer(v, 0xFF, "u8")))
TL_ARG_GET(std::uint16_t, static_cast<std::uint16_t>(json_read::unsigned_integer(v, 0xFFFF, "u16")))
TL_ARG_GET(std::uint32_t, static_cast<std::uint32_t>(json_read::unsigned_integer(v, 0xFFFFFFFFu, "u32")))
TL_ARG_GET(std::uint64_t, json_read::unsigned_integer(v, std::numeric_limits<std::uint64_t>::max(), "u64"))
TL_ARG_GET(std::int32_t, static_cast<std::int32_t>(json_read::signed_integer(v, INT32_MIN, INT32_MAX, "i32")))
TL_ARG_GET(std::int64_t, json_read::signed_integer(v, INT64_MIN, INT64_MAX, "i64"))
#undef TL_ARG_GET

template <>
Json Args::get<Json>(std::string_view, const Json& v) const {
  // A copy has new object addresses, so the duplicate table does not apply to it.
  return v;
}

std::string Args::path(std::string_view key) const {
  const Json& v = present(key);
  try {
    return json_read::path(v);
  } catch (const ArgError& e) {
    reject(key, e.what());
  }
}

Json Args::value(std::string_view key) const { return present(key); }

Json Args::take(std::string_view key) const {
  // The const_cast needs a payload that was not itself declared const; dispatch passes one it
  // owns.
  Json& v = const_cast<Json&>(present(key));
  Json out = std::move(v);
  // The key stays behind with a null value, so a second take finds null rather than a missing key.
  v = nullptr;
  // The taken value leaves the call: its objects may be freed and their storage reused.
  if (duplicates_) duplicates_->forget(out);
  return out;
}

}  // namespace tessaline
