/*
 * Converts the channel's JSON into the subtitle engine's records and the engine's results back
 * into JSON. Each record reader wraps its value in Fields, which checks the overall shape first
 * and then hands out values by position, so the key list and the indexes used after it must agree.
 * Nested records and lists are read by passing one reader to another. Writers build ordered
 * objects in which an absent optional is null. Subtitle blocks also have a direct text writer that
 * must match the ordered-object form, which remains the route for text that is not UTF-8. A
 * separate parser watches for repeated member names while it reads.
 */
#include "subtitle_commands/wire.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace tessaline::subtitle_engine {

namespace {

// Field access over a record given as an object (keys matched exactly, unknown keys
// ignored) or as an array of exactly `keys.size()` values in order.
class Fields {
 public:
  // Shape errors surface here, before any field is read. The object keeps a reference to `v`, so
  // it must not outlive the value; the readers use it only as a local.
  Fields(const Json& v, const char* record, std::initializer_list<const char*> keys)
      : v_(v), keys_(keys) {
    if (v.is_array()) {
      // The length must match exactly, so optional fields cannot be left off the end of an array.
      // A token given as four values is refused; it needs seven, with null for the absent ones.
      if (v.size() != keys_.size()) {
        throw ArgError("invalid length " + std::to_string(v.size()) + ", expected struct " + record + " with " +
                       std::to_string(keys_.size()) + " elements");
      }
    } else if (!v.is_object()) {
      throw ArgError("invalid type: " + Args::describe(v) + ", expected struct " + record);
    } else {
      // Only the record's own keys are tested, so a repeated unknown key is ignored like any other
      // unknown key. With several repeats, the error names the one that comes first in the key
      // list.
      for (const char* key : keys_)
        if (json_read::given_twice(v, key)) throw ArgError(std::string("duplicate field `") + key + "`");
    }
  }

  // The field's value, or nullptr when the object lacks the key.
  const Json* find(std::size_t i) const {
    // In range because the constructor fixed the array's length. The array form therefore never
    // yields nullptr, and a null in a required slot is handed to the field's reader instead of
    // being reported as missing.
    if (v_.is_array()) return &v_[i];
    auto it = v_.find(keys_[i]);
    return it == v_.end() ? nullptr : &*it;
  }

  // Only an absent key counts as missing. An explicit null is passed to `read`, which decides what
  // to make of it.
  template <class F>
  auto required(std::size_t i, F&& read) const {
    const Json* j = find(i);
    if (!j) throw ArgError(std::string("missing field `") + keys_[i] + "`");
    return read(*j);
  }

  // Absent and null mean the same here. Other values go to `read`, so 0 and an empty string stay
  // present values. The return type follows the reader: f64 gives an optional double, usize an
  // optional std::size_t.
  template <class F>
  auto optional(std::size_t i, F&& read) const -> std::optional<decltype(read(std::declval<const Json&>()))> {
    const Json* j = find(i);
    if (!j || j->is_null()) return std::nullopt;
    return read(*j);
  }

 private:
  const Json& v_;
  // A vector, not the initializer_list itself, because the list's backing array is gone once the
  // constructor returns. The pointers stay valid since the readers pass string literals.
  std::vector<const char*> keys_;
};

double f64(const Json& j) { return json_read::number(j, "f64"); }
std::string str(const Json& j) { return json_read::string(j); }
// The bound passed to the reader is the type's own maximum, so the cast cannot cut off high bits.
std::size_t usize(const Json& j) {
  return static_cast<std::size_t>(json_read::unsigned_integer(j, std::numeric_limits<std::size_t>::max(), "usize"));
}

// Writes null instead of leaving the key out, so the output has the same keys each time, and
// Fields::optional reads that null back as absent.
template <class T>
OrderedJson opt_json(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Keeps the input order and stops at the first item whose reader throws, so no partial list gets
// out. The array test comes first because iterating an object would walk its member values as if
// they were items.
template <class T, class F>
std::vector<T> read_list(const Json& v, F read) {
  if (!v.is_array()) throw ArgError("invalid type: " + Args::describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(read(item));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Readers

TimedTokenInput read_timed_token(const Json& v) {
  // Reads run in key order, which settles the error reported when several fields are wrong. The
  // direct token reader in segmentation_commands.cpp repeats this key list and the choice of
  // optional fields; change both together, or the answer depends on which route a call takes.
  Fields f(v, "TimedTokenInput", {"token", "type", "start", "end", "speakerId", "confidence", "rawType"});
  TimedTokenInput t;
  t.token = f.required(0, str);
  t.type = f.required(1, str);
  t.start = f.required(2, f64);
  t.end = f.required(3, f64);
  t.speaker_id = f.optional(4, str);
  t.confidence = f.optional(5, f64);
  t.raw_type = f.optional(6, str);
  return t;
}

std::vector<TimedTokenInput> read_timed_tokens(const Json& v) { return read_list<TimedTokenInput>(v, read_timed_token); }

SegmentationConfigInput read_segmentation_config_input(const Json& v) {
  // All eleven fields are optional, so `{}` is accepted, while the array form still needs eleven
  // entries. Unset fields stay empty here; no defaults are filled in.
  Fields f(v, "SegmentationConfigInput",
           {"ignorePauseMs", "softPauseMs", "hardPauseMs", "targetCueMs", "maxCueMs", "maxLines", "maxCharsPerLine",
            "minDurationMs", "maxDurationMs", "sourceLanguage", "maxCues"});
  SegmentationConfigInput c;
  c.ignore_pause_ms = f.optional(0, f64);
  c.soft_pause_ms = f.optional(1, f64);
  c.hard_pause_ms = f.optional(2, f64);
  c.target_cue_ms = f.optional(3, f64);
  c.max_cue_ms = f.optional(4, f64);
  c.max_lines = f.optional(5, usize);
  c.max_chars_per_line = f.optional(6, usize);
  c.min_duration_ms = f.optional(7, f64);
  c.max_duration_ms = f.optional(8, f64);
  c.source_language = f.optional(9, str);
  c.max_cues = f.optional(10, usize);
  return c;
}

TransformPositionInput read_transform_position(const Json& v) {
  Fields f(v, "TransformPositionInput", {"x", "y"});
  TransformPositionInput p;
  p.x = f.required(0, f64);
  p.y = f.required(1, f64);
  return p;
}

TransformInput read_transform(const Json& v) {
  Fields f(v, "TransformInput", {"scale", "position", "rotate"});
  TransformInput t;
  t.scale = f.required(0, f64);
  // The nested reader builds its own Fields, so each level picks its form separately:
  // `{"scale":1.0,"position":[0.5,0.5],"rotate":0.0}` mixes an object with an array.
  t.position = f.required(1, read_transform_position);
  t.rotate = f.required(2, f64);
  return t;
}

TextElementInput read_text_element(const Json& v) {
  // The indexes below are positions in this list, and the array form uses the same positions. A
  // key inserted in the middle shifts the indexes after it and changes the meaning of existing
  // arrays. Indexes 0 to 17 are required, 18 to 20 optional.
  Fields f(v, "TextElementInput",
           {"id", "name", "type", "duration", "startTime", "trimStart", "trimEnd", "content", "fontSize", "fontFamily",
            "color", "backgroundColor", "textAlign", "fontWeight", "fontStyle", "textDecoration", "transform",
            "opacity", "sentenceIndex", "clauseGroupIndex", "clauseGroupId"});
  TextElementInput e;
  e.id = f.required(0, str);
  e.name = f.required(1, str);
  e.type = f.required(2, str);
  e.duration = f.required(3, f64);
  e.start_time = f.required(4, f64);
  e.trim_start = f.required(5, f64);
  e.trim_end = f.required(6, f64);
  e.content = f.required(7, str);
  e.font_size = f.required(8, f64);
  e.font_family = f.required(9, str);
  e.color = f.required(10, str);
  e.background_color = f.required(11, str);
  e.text_align = f.required(12, str);
  e.font_weight = f.required(13, str);
  e.font_style = f.required(14, str);
  e.text_decoration = f.required(15, str);
  e.transform = f.required(16, read_transform);
  e.opacity = f.required(17, f64);
  e.sentence_index = f.optional(18, usize);
  e.clause_group_index = f.optional(19, usize);
  e.clause_group_id = f.optional(20, str);
  return e;
}

std::vector<TextElementInput> read_text_elements(const Json& v) {
  return read_list<TextElementInput>(v, read_text_element);
}

// ---------------------------------------------------------------------------------
// Writers

OrderedJson to_json(const TimedTokenInput& t) {
  // OrderedJson keeps insertion order, so the order of these assignments is the order of keys in
  // the output. The names are the ones read_timed_token looks up, which lets a written token be
  // read again.
  OrderedJson o = OrderedJson::object();
  o["token"] = t.token;
  o["type"] = t.type;
  o["start"] = t.start;
  o["end"] = t.end;
  o["speakerId"] = opt_json(t.speaker_id);
  o["confidence"] = opt_json(t.confidence);
  o["rawType"] = opt_json(t.raw_type);
  return o;
}

OrderedJson to_json(const SegmentationConfigInput& c) {
  OrderedJson o = OrderedJson::object();
  o["ignorePauseMs"] = opt_json(c.ignore_pause_ms);
  o["softPauseMs"] = opt_json(c.soft_pause_ms);
  o["hardPauseMs"] = opt_json(c.hard_pause_ms);
  o["targetCueMs"] = opt_json(c.target_cue_ms);
  o["maxCueMs"] = opt_json(c.max_cue_ms);
  o["maxLines"] = opt_json(c.max_lines);
  o["maxCharsPerLine"] = opt_json(c.max_chars_per_line);
  o["minDurationMs"] = opt_json(c.min_duration_ms);
  o["maxDurationMs"] = opt_json(c.max_duration_ms);
  o["sourceLanguage"] = opt_json(c.source_language);
  o["maxCues"] = opt_json(c.max_cues);
  return o;
}

OrderedJson to_json(const TextElementInput& e) {
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["type"] = e.type;
  o["duration"] = e.duration;
  o["startTime"] = e.start_time;
  o["trimStart"] = e.trim_start;
  o["trimEnd"] = e.trim_end;
  o["content"] = e.content;
  o["fontSize"] = e.font_size;
  o["fontFamily"] = e.font_family;
  o["color"] = e.color;
  o["backgroundColor"] = e.background_color;
  o["textAlign"] = e.text_align;
  o["fontWeight"] = e.font_weight;
  o["fontStyle"] = e.font_style;
  o["textDecoration"] = e.text_decoration;
  // The nested objects are filled completely before being moved into their parent, which avoids
  // copying the tree. The key still lands between textDecoration and opacity because it is
  // inserted at that point.
  OrderedJson tr = OrderedJson::object();
  tr["scale"] = e.transform.scale;
  OrderedJson pos = OrderedJson::object();
  pos["x"] = e.transform.position.x;
  pos["y"] = e.transform.position.y;
  tr["position"] = std::move(pos);
  tr["rotate"] = e.transform.rotate;
  o["transform"] = std::move(tr);
  o["opacity"] = e.opacity;
  o["sentenceIndex"] = opt_json(e.sentence_index);
  o["clauseGroupIndex"] = opt_json(e.clause_group_index);
  o["clauseGroupId"] = opt_json(e.clause_group_id);
  return o;
}

// blocks_json_text spells out the same keys in the same order by hand. A field added, renamed or
// moved here has to change there too, or valid and invalid UTF-8 would follow different layouts.
OrderedJson to_json(const SubtitleBlockOutput& b) {
  OrderedJson o = OrderedJson::object();
  o["lines"] = b.lines;
  o["startTime"] = b.start_time;
  o["endTime"] = b.end_time;
  o["sentenceIndex"] = b.sentence_index;
  o["clauseGroupIndex"] = b.clause_group_index;
  o["clauseGroupId"] = b.clause_group_id;
  return o;
}

OrderedJson to_json(const std::vector<SubtitleBlockOutput>& blocks) {
  // Created as an array up front so that no blocks gives `[]` rather than null.
  OrderedJson a = OrderedJson::array();
  for (const auto& b : blocks) a.push_back(to_json(b));
  return a;
}

OrderedJson to_json(const SubtitleCueEditResultOutput& r) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = r.ok;
  OrderedJson els = OrderedJson::array();
  for (const auto& e : r.elements) els.push_back(to_json(e));
  o["elements"] = std::move(els);
  o["nextSelectedElementId"] = opt_json(r.next_selected_element_id);
  o["reason"] = opt_json(r.reason);
  return o;
}

OrderedJson to_json(const SubtitleCueCapabilitiesOutput& c) {
  OrderedJson o = OrderedJson::object();
  o["canMergeDown"] = c.can_merge_down;
  o["canAddLine"] = c.can_add_line;
  return o;
}

namespace {

// A string as the JSON writer writes it (dump() of valid UTF-8: the quote, the
// backslash and the control characters escaped, those without a short form as \u00xx
// in lower-case hex; everything else as it is).
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not yet copied. Ordinary bytes are only passed over, then appended in one go
  // at the next escape or at the end. For `a"b` the quote at index 1 flushes `a`, sets this to 2
  // and adds the escaped quote; the final append adds `b`.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
    // and be escaped, breaking multi-byte UTF-8 characters apart.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

// A number as the JSON writer writes a double: its shortest round-trip form, null when
// it is not finite.
void append_json_number(std::string& out, double v) {
  // JSON has no NaN or infinity, and the conversion below requires a finite value, so this test
  // has to come first.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buffer[64];
  // The JSON library's own conversion, used so the text matches dump(): 1.0 comes out as `1.0`,
  // where std::to_chars would give `1`. It adds no terminating zero, so the returned end pointer
  // marks the length.
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, end);
}

void append_json_number(std::string& out, std::size_t v) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes suffice and the
  // conversion cannot run out of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  (void)ec;
  out.append(buffer, end);
}

// Covers the lines and the group id, the two places where a block holds text. It must run before
// any direct writing, because append_json_string copies bytes from 0x20 up without checking their
// encoding.
bool all_utf8(const std::vector<SubtitleBlockOutput>& blocks) {
  for (const auto& b : blocks) {
    for (const auto& line : b.lines)
      if (!simdjson::validate_utf8(line.data(), line.size())) return false;
    if (!simdjson::validate_utf8(b.clause_group_id.data(), b.clause_group_id.size())) return false;
  }
  return true;
}

}  // namespace

// Gives the compact text that to_json(blocks).dump() would give, without building a JSON tree. No
// blocks gives `[]`.
std::string blocks_json_text(const std::vector<SubtitleBlockOutput>& blocks) {
  // Text that is not UTF-8 goes to the JSON writer, which refuses it as it always has.
  if (!all_utf8(blocks)) return to_json(blocks).dump();
  std::string out;
  // A size guess to avoid repeated growth, not a limit. It starts with the outer brackets; of the
  // 128 bytes per block, the fixed keys and punctuation take about 90 and the rest is for numbers.
  // Four bytes per line cover its quotes and comma. Escapes or long numbers may exceed it, and the
  // string then simply grows.
  std::size_t estimate = 2;
  for (const auto& b : blocks) {
    estimate += 128 + b.clause_group_id.size();
    for (const auto& line : b.lines) estimate += line.size() + 4;
  }
  out.reserve(estimate);
  out.push_back('[');
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    // The separator goes before each item but the first, so there is no trailing comma and an
    // empty list needs no special case. The inner loop does the same, and a block without lines
    // gives `"lines":[]`.
    if (i > 0) out.push_back(',');
    out += "{\"lines\":[";
    for (std::size_t k = 0; k < b.lines.size(); ++k) {
      if (k > 0) out.push_back(',');
      append_json_string(out, b.lines[k]);
    }
    out += "],\"startTime\":";
    append_json_number(out, b.start_time);
    out += ",\"endTime\":";
    append_json_number(out, b.end_time);
    out += ",\"sentenceIndex\":";
    append_json_number(out, b.sentence_index);
    out += ",\"clauseGroupIndex\":";
    append_json_number(out, b.clause_group_index);
    out += ",\"clauseGroupId\":";
    append_json_string(out, b.clause_group_id);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// The library's parser silently keeps the last of two equal names, so they are watched for during
// parsing, when both are still visible. Names count per object: `{"a":1,"a":2}` is refused, while
// `{"a":{"a":1}}` passes.
Json parse_json_no_duplicates(std::string_view text) {
  // A stack with one set of names for each object currently open; the innermost object is at the
  // back.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        // Dropping the finished object's names lets a sibling start afresh, so `[{"a":1},{"a":2}]`
        // is accepted, and names that follow are checked against the enclosing object again.
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // The insert comes before the test of `duplicate`, so names are still recorded after a
        // repeat has been found. A name already noted is not overwritten by a later one.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // True tells the parser to keep the value; false would drop it from the result. The callback
    // only observes.
    return true;
  };
  Json v;
  try {
    v = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    // A syntax error ends parsing at once, so text with both a repeated name and a later syntax
    // error reports the syntax error. The repeated name is raised only after the whole text has
    // parsed.
    throw ArgError(e.what());
  }
  if (!duplicate.empty()) throw ArgError("duplicate field `" + duplicate + "`");
  return v;
}

}  // namespace tessaline::subtitle_engine
