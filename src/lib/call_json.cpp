#include "lib/call_json.hpp"

#include <simdjson.h>

#include <span>
#include <vector>

namespace tessaline {

namespace {

// A parser keeps buffers sized to the largest text it has seen; past this size they
// are given back after the call.
constexpr std::size_t kKeptParserCapacity = 32u << 20;

std::string too_deep_text() { return "nesting deeper than " + std::to_string(kMaxCallNesting) + " levels"; }

// The slot of a member about to be read: the last value given wins, an earlier one is
// noted as a duplicate.
Json& member_slot(Json::object_t& object, std::string key, std::unique_ptr<DuplicateKeys>& duplicates) {
  auto [it, inserted] = object.try_emplace(std::move(key));
  if (!inserted) {
    if (!duplicates) duplicates = std::make_unique<DuplicateKeys>();
    duplicates->add(&object, it->first);
    it->second = nullptr;
  }
  return it->second;
}

// simdjson's document (validated, UTF-8 checked) into a Json value. Recursion is
// bounded by `limit`.
class Converter {
 public:
  Converter(std::size_t limit, std::unique_ptr<DuplicateKeys>& duplicates) : limit_(limit), duplicates_(duplicates) {}

  // False when the value nests deeper than the limit. `skip`: the path of keys, from
  // this value, of a member left out (read by its command).
  bool convert(simdjson::dom::element e, Json& out, std::size_t depth, std::span<const std::string> skip = {}) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::ARRAY: {
        if (depth >= limit_) return false;
        simdjson::dom::array items = e.get_array().value_unsafe();
        out = Json::array();
        auto& array = *out.get_ptr<Json::array_t*>();
        array.reserve(items.size());
        for (simdjson::dom::element child : items) {
          array.emplace_back();
          if (!convert(child, array.back(), depth + 1)) return false;
        }
        return true;
      }
      case element_type::OBJECT: {
        if (depth >= limit_) return false;
        simdjson::dom::object members = e.get_object().value_unsafe();
        out = Json::object();
        auto& object = *out.get_ptr<Json::object_t*>();
        for (simdjson::dom::key_value_pair member : members) {
          std::span<const std::string> below;
          if (!skip.empty() && member.key == skip.front()) {
            if (skip.size() == 1) continue;
            below = skip.subspan(1);
          }
          Json& slot = member_slot(object, std::string(member.key), duplicates_);
          if (!convert(member.value, slot, depth + 1, below)) return false;
        }
        return true;
      }
      case element_type::INT64: {
        // As the JSON reader does: integers without a sign are unsigned.
        std::int64_t i = e.get_int64().value_unsafe();
        if (i >= 0)
          out = static_cast<std::uint64_t>(i);
        else
          out = i;
        return true;
      }
      case element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
      case element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
      case element_type::STRING: out = std::string(e.get_string().value_unsafe()); return true;
      case element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
      case element_type::NULL_VALUE: out = nullptr; return true;
    }
    return true;
  }

 private:
  std::size_t limit_;
  std::unique_ptr<DuplicateKeys>& duplicates_;
};

// The JSON reader's events into a Json value: stops at the depth limit (the reader
// itself is not recursive) and notes duplicate members.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(Json& root, std::size_t limit, std::unique_ptr<DuplicateKeys>& duplicates)
      : root_(root), limit_(limit), duplicates_(duplicates) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  Json& slot() {
    if (open_.empty()) return root_;
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& array = *parent.get_ptr<Json::array_t*>();
      array.emplace_back();
      return array.back();
    }
    return member_slot(*parent.get_ptr<Json::object_t*>(), std::move(key_), duplicates_);
  }
  template <class V>
  bool put(V&& v) {
    slot() = Json(std::forward<V>(v));
    return true;
  }
  bool open(Json empty) {
    if (open_.size() >= limit_) {
      too_deep_ = true;
      return false;
    }
    Json& s = slot();
    s = std::move(empty);
    open_.push_back(&s);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::size_t limit_;
  std::unique_ptr<DuplicateKeys>& duplicates_;
  std::vector<Json*> open_;  // the containers being filled; each is its parent's last value
  string_t key_;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

std::optional<CallArguments> CallArguments::take_member(std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  CallArguments out;
  out.value = std::move(*it);
  *it = nullptr;
  if (prepared && prepared->path.size() > 1 && prepared->path.front() == key) {
    out.prepared = std::move(prepared);
    out.prepared->path.erase(out.prepared->path.begin());
    prepared.reset();
  }
  if (duplicates) {
    out.duplicates = std::make_unique<DuplicateKeys>(*duplicates);
    out.duplicates->keep_only(out.value);
    if (out.duplicates->empty()) out.duplicates.reset();
  }
  return out;
}

namespace {

// The member at `path` below `root`, each key given exactly once in an object.
std::optional<simdjson::dom::element> member_at(simdjson::dom::element root, const std::vector<std::string>& path) {
  simdjson::dom::element at = root;
  for (const std::string& key : path) {
    if (at.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    std::optional<simdjson::dom::element> found;
    const simdjson::dom::object members = at.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : members) {
      if (member.key != key) continue;
      if (found) return std::nullopt;
      found = member.value;
    }
    if (!found) return std::nullopt;
    at = *found;
  }
  return at;
}

}  // namespace

std::optional<std::string_view> string_member(const simdjson::dom::element& object, std::string_view key) {
  auto found = member_at(object, {std::string(key)});
  if (!found || found->type() != simdjson::dom::element_type::STRING) return std::nullopt;
  return found->get_string().value_unsafe();
}

Result<CallArguments> parse_call_json(std::string_view text, std::size_t enclosing) {
  return parse_call_json(text, enclosing, MemberChooser());
}

Result<CallArguments> parse_call_json(std::string_view text, std::size_t enclosing, const MemberChooser& choose) {
  const std::size_t limit = kMaxCallNesting + enclosing;
  CallArguments out;

  // The fast path: simdjson validates the text (UTF-8 included) without recursion.
  {
    thread_local simdjson::dom::parser parser;
    auto parsed = parser.parse(text.data(), text.size(), true);
    bool converted = false, deep = false;
    if (parsed.error() == simdjson::SUCCESS) {
      const simdjson::dom::element root = parsed.value_unsafe();
      if (choose) {
        if (auto choice = choose(root); choice && !choice->path.empty() && choice->read) {
          if (auto member = member_at(root, choice->path)) {
            if (auto value = choice->read(*member)) out.prepared = PreparedMember{std::move(choice->path), std::move(value)};
          }
        }
      }
      Converter converter(limit, out.duplicates);
      converted = converter.convert(root, out.value, 0,
                                    out.prepared ? std::span<const std::string>(out.prepared->path)
                                                 : std::span<const std::string>());
      deep = !converted;
      if (!converted) out.prepared.reset();
    }
    if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser();
    if (converted) return out;
    if (deep) return err(too_deep_text());
  }

  // Anything simdjson refuses goes through the JSON reader: its messages for bad text,
  // and the values simdjson does not take (integers beyond 64 bits).
  out = CallArguments();
  Builder builder(out.value, limit, out.duplicates);
  if (Json::sax_parse(text, &builder, Json::input_format_t::json, true)) return out;
  if (builder.too_deep()) return err(too_deep_text());
  return err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
}

}  // namespace tessaline
