#include "lib/ipc.hpp"

#include <charconv>
#include <limits>

namespace tessaline {

Reply Reply::json_text(std::string text) {
  Reply r;
  r.kind = Kind::Json;
  r.text = std::move(text);
  return r;
}

Reply Reply::byte_array(std::span<const std::uint8_t> data) {
  Reply r;
  r.kind = Kind::Json;
  std::string& s = r.text;
  s.reserve(data.size() * 4 + 2);
  s.push_back('[');
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) s.push_back(',');
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(data[i]));
    s.append(buf, end);
  }
  s.push_back(']');
  return r;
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
  r.text = Json(std::string(message)).dump();
  return r;
}

Reply Reply::error_value(const OrderedJson& value) {
  Reply r;
  r.kind = Kind::Error;
  r.text = value.dump();
  return r;
}

std::string Reply::error_message() const {
  try {
    Json v = Json::parse(text);
    if (v.is_string()) return v.get<std::string>();
  } catch (...) {
  }
  return text;
}

Args::Args(std::string command, const Payload* payload) : command_(std::move(command)), payload_(payload) {}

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
    case Json::value_t::string: return "string " + v.dump();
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
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) throw ArgError("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max)
      throw ArgError("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
    return static_cast<std::uint64_t>(i);
  }
  throw ArgError(invalid(v, expected));
}

std::int64_t signed_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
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

bool boolean(const Json& v) {
  if (!v.is_boolean()) throw ArgError(invalid(v, "a boolean"));
  return v.get<bool>();
}

}  // namespace json_read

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
  return v;
}

Json Args::value(std::string_view key) const { return present(key); }

Json Args::take(std::string_view key) const {
  Json& v = const_cast<Json&>(present(key));
  Json out = std::move(v);
  v = nullptr;
  return out;
}

}  // namespace tessaline
