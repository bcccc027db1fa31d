#include "shell/page_json.hpp"

#include "util/json_text.hpp"
#include "util/parsed_json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace tessaline::shell {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Equality of two short texts (keys, style values) without a call to memcmp: the
// packing compares a few hundred thousand of them.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) {
    std::uint64_t x, y, u, v;
    std::memcpy(&x, p, 8), std::memcpy(&y, q, 8);
    std::memcpy(&u, p + n - 8, 8), std::memcpy(&v, q + n - 8, 8);
    return ((x ^ y) | (u ^ v)) == 0;
  }
  if (n >= 4) {
    std::uint32_t x, y, u, v;
    std::memcpy(&x, p, 4), std::memcpy(&y, q, 4);
    std::memcpy(&u, p + n - 4, 4), std::memcpy(&v, q + n - 4, 4);
    return ((x ^ y) | (u ^ v)) == 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

using json_text::append_string;

// What is left out of one column of objects (an array's items, or the objects that
// one field of those items holds).
struct Plan {
  std::vector<std::string_view> keys;  // the first object's keys, each once, in order
  std::vector<char> shared;            // per key: written once for the column
  std::vector<element> shared_values;  // per key: the value, where shared
  std::vector<std::unique_ptr<Plan>> nested;  // per key: the column below, where it has a plan
  std::vector<std::string> key_text;   // per key: the key as written, with its colon
  // Every object of the column has exactly `keys`, in their order: the writer then
  // knows each field's key by its place.
  bool in_order = true;

  // The index of `key` in `keys` (keys.size() when absent). Objects have few keys:
  // a scan beats hashing them. It starts at `from`, so that a walk over an object
  // whose keys come in the column's order (the usual case) finds each at once.
  std::size_t find(std::string_view key, std::size_t from = 0) const {
    const std::size_t n = keys.size();
    if (from > n) from = n;
    for (std::size_t k = from; k < n; ++k)
      if (same_text(keys[k], key)) return k;
    for (std::size_t k = 0; k < from; ++k)
      if (same_text(keys[k], key)) return k;
    return n;
  }
};

bool is_scalar(element_type t) { return t != element_type::ARRAY && t != element_type::OBJECT; }

bool same_scalar(const element& a, const element& b) {
  element_type t = a.type();
  if (t != b.type()) return false;
  switch (t) {
    case element_type::STRING: return same_text(std::string_view(a), std::string_view(b));
    case element_type::INT64: return int64_t(a) == int64_t(b);
    case element_type::UINT64: return uint64_t(a) == uint64_t(b);
    case element_type::DOUBLE: {
      double x = a, y = b;
      return std::memcmp(&x, &y, sizeof x) == 0;  // -0 stays apart from 0
    }
    case element_type::BOOL: return bool(a) == bool(b);
    case element_type::NULL_VALUE: return true;
    default: return false;
  }
}

// The plan of a column of objects; nullptr when nothing would be left out.
std::unique_ptr<Plan> plan_column(const std::vector<object>& column) {
  if (column.size() < kSharedFieldsMinItems) return nullptr;
  auto plan = std::make_unique<Plan>();
  std::vector<element> first;
  for (auto field : column.front()) {
    if (field.key == "__proto__") return nullptr;
    if (plan->find(field.key) == plan->keys.size()) {
      plan->keys.push_back(field.key);
      first.push_back(field.value);
    }
  }
  const std::size_t n = plan->keys.size();
  plan->key_text.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    append_string(plan->key_text[k], plan->keys[k]);
    plan->key_text[k] += ':';
  }
  // Per key: present exactly once in every object; the same scalar as in the first
  // object; an object in every object (and those objects, for the column below).
  std::vector<char> once(n, 1), same(n), objects(n);
  std::vector<std::vector<object>> below(n);
  for (std::size_t k = 0; k < n; ++k) {
    same[k] = is_scalar(first[k].type());
    objects[k] = first[k].type() == element_type::OBJECT;
    if (objects[k]) below[k].reserve(column.size());
  }
  std::vector<unsigned> seen(n);
  for (const object& obj : column) {
    std::fill(seen.begin(), seen.end(), 0u);
    std::size_t next = 0;
    std::size_t place = 0;  // the field's place in its object
    for (auto field : obj) {
      std::size_t k = plan->find(field.key, next);
      if (k != place++) plan->in_order = false;
      if (k == n) {
        if (field.key == "__proto__") return nullptr;
        continue;
      }
      next = k + 1;
      if (++seen[k] > 1) continue;
      if (same[k] && !same_scalar(first[k], field.value)) same[k] = 0;
      if (objects[k]) {
        if (field.value.type() == element_type::OBJECT)
          below[k].push_back(object(field.value));
        else
          objects[k] = 0;
      }
    }
    if (place != n) plan->in_order = false;
    for (std::size_t k = 0; k < n; ++k)
      if (seen[k] != 1) once[k] = 0;
  }
  plan->shared.assign(n, 0);
  plan->shared_values.resize(n);
  plan->nested.resize(n);
  bool any = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!once[k]) continue;
    if (same[k]) {
      plan->shared[k] = 1;
      plan->shared_values[k] = first[k];
      any = true;
    } else if (objects[k] && below[k].size() == column.size()) {
      plan->nested[k] = plan_column(below[k]);
      any = any || plan->nested[k];
    }
  }
  return any ? std::move(plan) : nullptr;
}

// Writes the answer without its shared fields into `out`, and the plans into `plans`.
class Writer {
 public:
  Writer(std::string& out, std::string& plans) : out_(out), plans_(plans) {}

  void value(const element& e) {
    switch (e.type()) {
      case element_type::ARRAY: return list(array(e));
      case element_type::OBJECT: return fields(object(e), nullptr);
      default: return scalar(out_, e);
    }
  }

 private:
  using Step = std::variant<std::string_view, std::size_t>;

  void list(const array& a) {
    std::size_t count = 0;
    bool all_objects = true;
    for (element item : a) {
      all_objects = all_objects && item.type() == element_type::OBJECT;
      ++count;
    }
    std::unique_ptr<Plan> plan;
    if (all_objects && count >= kSharedFieldsMinItems) {
      std::vector<object> column;
      column.reserve(count);
      for (element item : a) column.push_back(object(item));
      plan = plan_column(column);
      if (plan) record(*plan);
    }
    out_ += '[';
    std::size_t i = 0;
    for (element item : a) {
      if (i) out_ += ',';
      path_.emplace_back(i++);
      if (plan)
        fields(object(item), plan.get());
      else
        value(item);
      path_.pop_back();
    }
    out_ += ']';
  }

  // An object, without the fields its column's plan (if any) writes once.
  void fields(const object& obj, const Plan* plan) {
    if (plan && plan->in_order) return planned_fields(obj, *plan);
    out_ += '{';
    bool first = true;
    std::size_t next = 0;
    for (auto field : obj) {
      const Plan* below = nullptr;
      if (plan) {
        std::size_t k = plan->find(field.key, next);
        if (k < plan->keys.size()) {
          next = k + 1;
          // Shared and nested fields are in the object once.
          if (plan->shared[k]) continue;
          below = plan->nested[k].get();
        }
      }
      if (!first) out_ += ',';
      first = false;
      string(out_, field.key);
      out_ += ':';
      member(field.key, field.value, below);
    }
    out_ += '}';
  }

  // The same for an object of a column whose objects all have the plan's keys in
  // its order: the k-th field has the k-th key.
  void planned_fields(const object& obj, const Plan& plan) {
    out_ += '{';
    bool first = true;
    std::size_t k = 0;
    for (auto field : obj) {
      const std::size_t at = k++;
      if (plan.shared[at]) continue;
      if (!first) out_ += ',';
      first = false;
      out_ += plan.key_text[at];
      member(field.key, field.value, plan.nested[at].get());
    }
    out_ += '}';
  }

  // A field's value; only a container can hold an array with a plan, whose path
  // then runs through this key.
  void member(std::string_view key, const element& value, const Plan* below) {
    const element_type type = value.type();
    if (!below && is_scalar(type)) return scalar(out_, value);
    path_.emplace_back(key);
    if (below)
      fields(object(value), below);
    else
      this->value(value);
    path_.pop_back();
  }

  void record(const Plan& plan) {
    if (!plans_.empty()) plans_ += ',';
    plans_ += "[[";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i) plans_ += ',';
      if (auto* key = std::get_if<std::string_view>(&path_[i]))
        string(plans_, *key);
      else
        number(plans_, std::get<std::size_t>(path_[i]));
    }
    plans_ += "],";
    plan_text(plan);
    plans_ += ']';
  }

  void plan_text(const Plan& plan) {
    plans_ += "[[";
    bool first = true;
    for (std::size_t k = 0; k < plan.keys.size(); ++k) {
      if (!plan.shared[k]) continue;
      if (!first) plans_ += ',';
      first = false;
      plans_ += '[';
      string(plans_, plan.keys[k]);
      plans_ += ',';
      scalar(plans_, plan.shared_values[k]);
      plans_ += ']';
    }
    plans_ += "],[";
    first = true;
    for (std::size_t k = 0; k < plan.keys.size(); ++k) {
      if (!plan.nested[k]) continue;
      if (!first) plans_ += ',';
      first = false;
      plans_ += '[';
      string(plans_, plan.keys[k]);
      plans_ += ',';
      plan_text(*plan.nested[k]);
      plans_ += ']';
    }
    plans_ += "]]";
  }

  static void scalar(std::string& out, const element& e) {
    switch (e.type()) {
      case element_type::STRING: return string(out, std::string_view(e));
      case element_type::INT64: return number(out, int64_t(e));
      case element_type::UINT64: return number(out, uint64_t(e));
      case element_type::DOUBLE: return number(out, double(e));
      case element_type::BOOL: out += bool(e) ? "true" : "false"; return;
      default: out += "null"; return;
    }
  }

  // The shortest text that reads back as the same number.
  template <class T>
  static void number(std::string& out, T v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
  }

  static void string(std::string& out, std::string_view s) { append_string(out, s); }

  std::string& out_;
  std::string& plans_;
  std::vector<Step> path_;
};

// The output buffers, kept between packings: fresh memory of a few megabytes costs
// more in page faults than the packing itself (the parsers are kept by parsed_json).

struct Buffers {
  std::mutex mutex;
  std::string out;
  std::string plans;
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

}  // namespace

bool pack_shared_fields(const std::string& json, const std::function<bool(std::string_view)>& write,
                        const parsed_json::Document* parsed) {
  // The parser's buffers hold several times the text: the kept ones stay small.
  if (json.size() > kSharedFieldsMaxBytes) return false;
  Buffers& b = buffers();
  std::lock_guard lock(b.mutex);
  element root;
  std::unique_ptr<simdjson::dom::parser> parser;
  if (parsed && parsed->of(json)) {
    root = parsed->root();
  } else {
    parser = parsed_json::take_parser();
    const bool padded = json.capacity() - json.size() >= simdjson::SIMDJSON_PADDING;
    // Grown with a quarter to spare: a record that grows a little with each save keeps
    // the parser's memory.
    const bool room = parser->capacity() >= json.size() ||
                      parser->allocate(json.size() + json.size() / 4, parser->max_depth()) == simdjson::SUCCESS;
    if (!room || parser->parse(json.data(), json.size(), !padded).get(root) != simdjson::SUCCESS) {
      parsed_json::give_back(std::move(parser));
      return false;
    }
  }
  b.out.clear();
  b.plans.clear();
  Writer(b.out, b.plans).value(root);
  parsed_json::give_back(std::move(parser));
  const std::size_t packed = b.out.size() + b.plans.size() + 6;
  if (b.plans.empty() || packed > json.size() - json.size() / 10) return false;
  return write("[") && write(b.out) && write(",[") && write(b.plans) && write("]]");
}

std::optional<std::string> pack_shared_fields(const std::string& json) {
  std::string packed;
  if (!pack_shared_fields(json, [&](std::string_view piece) {
        packed += piece;
        return true;
      }))
    return std::nullopt;
  return packed;
}

}  // namespace tessaline::shell
