// The packed form of large answers for the page: what is written once, what is not,
// and that putting the fields back (as the page bridge does) gives the value again.
#include "shell/page_json.hpp"

#include "util/parsed_json.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using tessaline::shell::pack_shared_fields;

namespace {

// The page bridge's unpacking, on nlohmann values.
void fill(json& obj, const json& plan) {
  for (const auto& field : plan[0]) obj[field[0].get<std::string>()] = field[1];
  for (const auto& nested : plan[1]) fill(obj[nested[0].get<std::string>()], nested[1]);
}

json unpack(const std::string& packed) {
  json p = json::parse(packed);
  json value = p[0];
  for (const auto& entry : p[1]) {
    json* target = &value;
    for (const auto& step : entry[0]) target = step.is_string() ? &(*target)[step.get<std::string>()] : &(*target)[step.get<std::size_t>()];
    for (auto& item : *target) fill(item, entry[1]);
  }
  return value;
}

// `count` cue-like objects: the same style, their own text and times.
json cues(int count, const std::function<void(json&, int)>& change = nullptr) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    json cue = {{"id", "c" + std::to_string(i)},         {"content", "line " + std::to_string(i)},
                {"startTime", i * 2.5},                    {"fontFamily", "Arial"},
                {"fontSize", 65},                          {"color", "#ffffff"},
                {"backgroundColor", "transparent"},        {"textAlign", "center"},
                {"strokeWidth", 3},                        {"opacity", 1},
                {"transform", {{"scale", 1}, {"rotate", 0}, {"position", {{"x", i}, {"y", 378.25}}}}}};
    if (change) change(cue, i);
    list.push_back(std::move(cue));
  }
  return list;
}

std::vector<std::string> shared_keys(const json& plan) {
  std::vector<std::string> keys;
  for (const auto& f : plan[0]) keys.push_back(f[0]);
  return keys;
}

}  // namespace

TEST(PageJson, LongArraysLoseTheirSharedFieldsAndUnpackToTheSameValue) {
  struct Case {
    const char* name;
    std::function<void(json&, int)> change;
    std::vector<std::string> shared;  // of the cue column
  };
  const std::vector<std::string> style = {"fontFamily", "fontSize", "color", "backgroundColor", "textAlign",
                                          "strokeWidth", "opacity"};
  auto without = [&](std::vector<std::string> keys, const std::string& key) {
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
    return keys;
  };
  const std::vector<Case> cases = {
      {"all alike", nullptr, style},
      {"one of another type", [](json& c, int i) { if (i == 5) c["fontSize"] = "65"; }, without(style, "fontSize")},
      {"an integer against a fraction", [](json& c, int i) { if (i == 5) c["opacity"] = 1.5; }, without(style, "opacity")},
      {"one without the key", [](json& c, int i) { if (i == 9) c.erase("color"); }, without(style, "color")},
      {"one with a key of its own", [](json& c, int i) { if (i == 3) c["extra"] = true; }, style},
      {"own texts with escapes at every place in a word",
       [](json& c, int i) {
         c["content"] = std::string(i % 13, 'x') + "\"\\\n\t\u0001" + std::string(i % 7, 'y') + "é \u001f" + std::string(i % 17, 'z');
       },
       style},
      {"odd values alike", [](json& c, int) {
         c["text"] = "quote \" backslash \\ newline \n control \u0001 é 😀";
         c["big"] = 18446744073709551615ull;
         c["small"] = -9223372036854775807ll - 1;
         c["huge"] = 1e300;
         c["tiny"] = 5e-324;
         c["none"] = nullptr;
         c["no"] = false;
       }, [&] { auto k = style; for (const char* x : {"text", "big", "small", "huge", "tiny", "none", "no"}) k.push_back(x); return k; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json value = {{"tracks", {{{"id", "subs"}, {"elements", cues(40, c.change)}}}}};
    std::string text = value.dump();
    auto packed = pack_shared_fields(text);
    ASSERT_TRUE(packed.has_value());
    EXPECT_LT(packed->size(), text.size() / 2);
    json p = json::parse(*packed);
    ASSERT_EQ(p[1].size(), 1u) << p[1];
    EXPECT_EQ(p[1][0][0], json::parse(R"(["tracks",0,"elements"])"));
    std::vector<std::string> expected = c.shared;
    std::vector<std::string> got = shared_keys(p[1][0][1]);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // transform: scale and rotate once; position.y once, position.x each its own.
    ASSERT_EQ(p[1][0][1][1].size(), 1u);
    const json& transform = p[1][0][1][1][0];
    EXPECT_EQ(transform[0], "transform");
    EXPECT_EQ(shared_keys(transform[1]), (std::vector<std::string>{"rotate", "scale"}));
    EXPECT_EQ(transform[1][1][0][0], "position");
    EXPECT_EQ(shared_keys(transform[1][1][0][1]), (std::vector<std::string>{"y"}));
    EXPECT_TRUE(unpack(*packed) == value);
  }
}

TEST(PageJson, WhatIsNotPacked) {
  auto long_text = [](json list) { return json{{"list", std::move(list)}, {"pad", std::string(200, 'x')}}.dump(); };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"a\": [1, 2"},
      {"a scalar", "\"just text\""},
      {"an array shorter than eight objects", long_text(cues(7))},
      {"an array of objects and other values", [] { json l = cues(20); l.push_back(1); return json{{"l", l}}.dump(); }()},
      {"an object with a __proto__ key",
       [] {
         // Kept out: the page would set a prototype where it meant a field.
         json l = cues(20);
         l[4]["__proto__"] = {{"polluted", true}};
         return json{{"l", l}}.dump();
       }()},
      {"too little to save", long_text([] { json l = json::array(); for (int i = 0; i < 40; ++i) l.push_back({{"k", 1}, {"t", std::string(400, 'a' + i % 26)}}); return l; }())},
  };
  for (const auto& c : cases) EXPECT_FALSE(pack_shared_fields(c.text).has_value()) << c.name;

  // Longer than kSharedFieldsMaxBytes, however alike: sent as it is.
  std::string huge = "[";
  while (huge.size() <= tessaline::shell::kSharedFieldsMaxBytes) huge += R"({"style":"same style for all","n":1},)";
  huge.back() = ']';
  EXPECT_FALSE(pack_shared_fields(huge).has_value());
  huge.resize(4096);
  huge.resize(huge.rfind(',') + 1);
  huge.back() = ']';
  EXPECT_TRUE(pack_shared_fields(huge).has_value());
}

TEST(PageJson, ADuplicatedKeyStaysWithItsObject) {
  // {"a":1,"a":2} reads as a = 2 in the page: the key is not shared, and both copies
  // stay in place.
  std::string list = "[";
  for (int i = 0; i < 20; ++i) {
    if (i) list += ',';
    list += i == 6 ? R"({"a":1,"a":2,"style":"same-style-value-for-all","n":)" : R"({"a":1,"style":"same-style-value-for-all","n":)";
    list += std::to_string(i) + "}";
  }
  list += "]";
  auto packed = pack_shared_fields(list);
  ASSERT_TRUE(packed.has_value());
  json p = json::parse(*packed);
  EXPECT_EQ(shared_keys(p[1][0][1]), (std::vector<std::string>{"style"}));
  EXPECT_NE(packed->find(R"({"a":1,"a":2,"n":6})"), std::string::npos) << *packed;
  EXPECT_TRUE(unpack(*packed) == json::parse(list));
}

TEST(PageJson, AnObjectWithItsKeysInAnotherOrderKeepsItsOrder) {
  // Most columns have one key order, which the writer follows by place; an object
  // with another order is written field by field in its own.
  std::string list = "[";
  for (int i = 0; i < 20; ++i) {
    if (i) list += ',';
    const std::string n = std::to_string(i);
    list += i == 6 ? R"({"n":)" + n + R"(,"style":"same-style-value-for-all","a":1})"
                   : R"({"a":1,"style":"same-style-value-for-all","n":)" + n + "}";
  }
  list += "]";
  auto packed = pack_shared_fields(list);
  ASSERT_TRUE(packed.has_value());
  json p = json::parse(*packed);
  EXPECT_EQ(shared_keys(p[1][0][1]), (std::vector<std::string>{"a", "style"}));
  EXPECT_NE(packed->find(R"({"n":6})"), std::string::npos) << *packed;
  EXPECT_NE(packed->find(R"({"n":7})"), std::string::npos) << *packed;
  EXPECT_TRUE(unpack(*packed) == json::parse(list));
}

TEST(PageJson, ArraysInsidePackedObjectsArePackedByTheirOwnPath) {
  json words = json::array();
  json value = json::array();
  for (int g = 0; g < 2; ++g) {
    json group = json::array();
    for (int i = 0; i < 10; ++i) {
      json ws = json::array();
      for (int w = 0; w < 9; ++w) ws.push_back({{"word", "w" + std::to_string(w)}, {"speaker", "narrator-speaking"}, {"kind", "word-kind"}});
      group.push_back({{"id", i}, {"style", "one-style-for-every-cue"}, {"words", ws}});
    }
    value.push_back(group);
  }
  std::string text = value.dump();
  auto packed = pack_shared_fields(text);
  ASSERT_TRUE(packed.has_value());
  json p = json::parse(*packed);
  // Each group, then each cue's words, by the path through the packed cues.
  EXPECT_EQ(p[1][0][0], json::parse("[0]"));
  EXPECT_EQ(p[1][1][0], json::parse(R"([0,0,"words"])"));
  EXPECT_EQ(p[1].size(), 2u * (1 + 10));
  EXPECT_TRUE(unpack(*packed) == value);
}

// The reader's parse of the text is used in place of a parse of the packer's own, and
// only when it is the parse of that very text.
TEST(PageJson, APackingTakesTheParseOfItsTextAndNoOther) {
  namespace pj = tessaline::parsed_json;
  auto document_of = [](const std::string& text) {
    auto parser = pj::take_parser();
    simdjson::dom::element root;
    EXPECT_EQ(parser->parse(text).get(root), simdjson::SUCCESS);
    return std::make_unique<pj::Document>(std::move(parser), root, text);
  };
  const std::string text = json{{"tracks", {{{"elements", cues(40)}}}}}.dump();
  const std::string other = json{{"tracks", {{{"elements", cues(40, [](json& c, int) { c["fontSize"] = 12; })}}}}}.dump();
  const auto alone = pack_shared_fields(text);
  ASSERT_TRUE(alone.has_value());

  auto packed_with = [&](const pj::Document* parsed) {
    std::string out;
    EXPECT_TRUE(pack_shared_fields(text, [&](std::string_view piece) { out += piece; return true; }, parsed));
    return out;
  };
  auto own = document_of(text);
  EXPECT_EQ(packed_with(own.get()), *alone);
  // The parse of another text, even one of the same length, is not taken for this one.
  ASSERT_EQ(other.size(), text.size());
  auto foreign = document_of(other);
  EXPECT_EQ(packed_with(foreign.get()), *alone);
  EXPECT_EQ(unpack(packed_with(foreign.get())), json::parse(text));
}
