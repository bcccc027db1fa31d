// Reading a call's text (nesting limit, UTF-8, members given twice) and writing the
// answer (bytes that are not UTF-8, byte arrays), in process.
#include <gtest/gtest.h>

#include "lib/byte_array_text.hpp"
#include "lib/call_json.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// `levels` arrays or objects, one inside the other; the innermost holds `inner`
// (an empty innermost container when `inner` is empty).
std::string nested(std::size_t levels, char open, char close, std::string_view inner = "") {
  // `levels` must be at least 1: the loop and the closing run both count levels - 1, and for 0 the
  // latter would wrap round to a huge length. With 3 levels of '[' and no inner the text is "[[" +
  // "[]" + "]]".
  std::string out;
  // An object level needs a key before the next one can open, so its opening is the five
  // characters {"a": while an array level is the bracket alone.
  const std::string opening = open == '{' ? std::string("{\"a\":") : std::string(1, open);
  for (std::size_t i = 0; i + 1 < levels; ++i) out += opening;
  // An empty innermost object has to be written as {}; using the keyed opening here would leave a
  // key without a value, and the test would meet a parse error instead of the limit.
  if (inner.empty())
    out += std::string(1, open) + close;
  else
    out += opening + std::string(inner) + close;
  out += std::string(levels - 1, close);
  return out;
}

// Gives the refusal's text, or an empty string when the text was read, so one comparison covers
// both outcomes. `enclosing` raises the number of levels let through: with 1, one level more than
// the limit is still read.
std::string error_of(std::string_view text, std::size_t enclosing = 0) {
  auto r = parse_call_json(text, enclosing);
  return r ? std::string() : r.error();
}

}  // namespace

TEST(CallJson, NestingUpToTheLimitIsReadDeeperIsRefused) {
  const std::string too_deep = "nesting deeper than " + std::to_string(kMaxCallNesting) + " levels";
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    // The innermost container is tried both empty and holding a scalar, so the count is checked to
    // depend on containers alone: a 1 inside the last level adds no level.
    for (std::string_view inner : {"", "1"}) {
      SCOPED_TRACE(std::string(1, open) + " inner=" + std::string(inner));
      // The four checks pin the limit exactly. With a limit of 256, 256 levels are read and 257
      // refused; with one enclosing level 257 are read and 258 refused. The message names the
      // limit itself in both cases.
      EXPECT_EQ(error_of(nested(kMaxCallNesting, open, close, inner)), "");
      EXPECT_EQ(error_of(nested(kMaxCallNesting + 1, open, close, inner)), too_deep);
      EXPECT_EQ(error_of(nested(kMaxCallNesting + 1, open, close, inner), 1), "");
      EXPECT_EQ(error_of(nested(kMaxCallNesting + 2, open, close, inner), 1), too_deep);
      // Far beyond any stack: refused without recursion, also when the text is cut off.
      std::string deep = nested(100000, open, close, inner);
      EXPECT_EQ(error_of(deep), too_deep);
      // Half of the text has openings only: 100000 brackets for empty arrays, and about 59999
      // keyed openings for objects. The depth must therefore be reported before the missing end is
      // noticed as a parse error.
      EXPECT_EQ(error_of(std::string_view(deep).substr(0, deep.size() / 2)), too_deep);
    }
  }
}

TEST(CallJson, TextThatIsNotUtf8IsRefused) {
  const std::vector<std::string> bad = {
      "{\"a\":\"\xff\"}",              // a byte that never starts a character
      "{\"a\":\"\xc0\xaf\"}",          // overlong "/"
      "{\"a\":\"\xe0\x80\xaf\"}",      // overlong, three bytes
      "{\"a\":\"\xed\xa0\x80\"}",      // a surrogate
      "{\"a\":\"\xf4\x90\x80\x80\"}",  // beyond U+10FFFF
      "{\"a\":\"\xe2\x82\"}",          // cut short
      "{\"\xff\":1}",                  // in a key
      "{\"a\":1}\xff",                 // after the value
  };
  for (const auto& text : bad) {
    auto r = parse_call_json(text);
    // The default dump throws on bytes that are not UTF-8, so the failure message has to ask for
    // replacement characters to be printable at all.
    ASSERT_FALSE(r) << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
    // The reason goes into an answer: writing it never throws.
    EXPECT_NO_THROW((void)Reply::error("invalid args: " + r.error()));
  }
  // The counterpart that must pass: three raw bytes for the euro sign, and a surrogate pair
  // written as escapes. The pair is joined into one character, U+1F600, stored as four bytes,
  // while the same kind of surrogate as raw bytes is refused above.
  auto ok = parse_call_json("{\"a\":\"\xe2\x82\xac \\ud83d\\ude00\"}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->value["a"], "\xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(CallJson, ValuesReadAsTheJsonReaderReadsThem) {
  // The two long integers in the first text are the largest unsigned and the smallest signed
  // 64-bit values, so a reader that took either through a double would lose digits and show up
  // here.
  const std::vector<std::string> texts = {
      R"({"b":1,"a":[true,false,null,-5,0,1.5,1e3,18446744073709551615,-9223372036854775808,"x\u0000y"],"c":{}})",
      R"([1,2,{"k":"v"}])",
      R"(123456789012345678901234567890)",  // beyond 64 bits: a floating-point number
      "  \"text\"  ",
  };
  for (const auto& text : texts) {
    auto r = parse_call_json(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    Json expected = Json::parse(text);
    // Equality alone is too weak, since the library treats the integer 1 and the float 1.0 as
    // equal; their dumps, "1" and "1.0", differ, which is why the texts are compared as well.
    EXPECT_EQ(r->value, expected) << text;
    EXPECT_EQ(r->value.dump(), expected.dump()) << text;  // same number kinds
    // Without a repeated member there is no record at all, so a caller has to test the pointer
    // before asking it anything.
    EXPECT_EQ(r->duplicates, nullptr);
  }
  // Nothing at all, an unclosed object, text after the value, a trailing comma and a literal cut
  // short: these keep the JSON reader's "parse error" wording, unlike the nesting refusal.
  for (std::string text : {"", "{", "{\"a\":1} x", "[1,]", "nul"}) {
    auto r = parse_call_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

TEST(CallJson, MembersGivenTwiceKeepTheLastValueAndAreNoted) {
  // Three repeats at different depths: "x" in the outer object, "a" inside the list's element, and
  // "y" inside the second "x", which is the one that is kept.
  auto r = parse_call_json(R"({"x":1,"list":[{"a":1,"a":2,"b":3}],"x":{"y":[],"y":{"z":0}}})");
  ASSERT_TRUE(r) << r.error();
  const Json& v = r->value;
  EXPECT_EQ(v, Json::parse(R"({"x":{"y":{"z":0}},"list":[{"a":2,"b":3}]})"));
  ASSERT_NE(r->duplicates, nullptr);
  EXPECT_TRUE(r->duplicates->contains(v, "x"));
  // Entries belong to one object and one key. "list" appears once, so it is not noted in the outer
  // object although an element inside it has a repeat of its own.
  EXPECT_FALSE(r->duplicates->contains(v, "list"));
  EXPECT_TRUE(r->duplicates->contains(v["list"][0], "a"));
  EXPECT_FALSE(r->duplicates->contains(v["list"][0], "b"));
  EXPECT_TRUE(r->duplicates->contains(v["x"], "y"));
  EXPECT_FALSE(r->duplicates->contains(v["x"]["y"], "z"));

  // A member taken out keeps its own entries, and only those.
  auto list = r->take_member("list");
  ASSERT_TRUE(list);
  ASSERT_NE(list->duplicates, nullptr);
  EXPECT_TRUE(list->duplicates->contains(list->value[0], "a"));
  auto none = parse_call_json(R"({"cmd":"a","cmd":"b","args":{"k":1}})");
  ASSERT_TRUE(none);
  // The repeat of "cmd" belongs to the outer object. "args" has none inside, so once taken out it
  // carries no record, and whoever reads it sees no duplicate.
  EXPECT_EQ(none->value["cmd"], "b");
  auto args = none->take_member("args");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->duplicates, nullptr);
  // A name that is not there gives an empty result, not an error or a null value.
  EXPECT_FALSE(none->take_member("missing"));
}

TEST(ReplyText, BytesThatAreNotUtf8AreReplacedWhereAnswersAreWritten) {
  // The literals are split because a hex escape takes in every hex digit that follows: "\xffb"
  // would be read as one escape, not as the byte ff and the letter b.
  const std::string bad = "a\xff" "b\xc0\xaf";
  // Each bad byte becomes its own U+FFFD (ef bf bd): one for ff, and two for the overlong pair c0
  // af.
  const std::string replaced = "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd";
  Reply e = Reply::error("Failed to read: " + bad);
  EXPECT_EQ(e.error_message(), "Failed to read: " + replaced);
  // The Json value holds the raw bytes without complaint; they matter only when the text is
  // written, so each way of building a reply is tried separately.
  Reply j = Reply::json(Json{{"path", bad}});
  EXPECT_EQ(Json::parse(j.text)["path"], replaced);
  Reply o = Reply::json(OrderedJson{{"name", bad}});
  EXPECT_EQ(Json::parse(o.text)["name"], replaced);
  Reply v = Reply::error_value(OrderedJson{{"code", 1}, {"message", bad}});
  EXPECT_EQ(Json::parse(v.text)["message"], replaced);
  // This description is cut from an argument's value and can end up in a rejection text, so it has
  // to be clean UTF-8 as well.
  EXPECT_EQ(Args::describe(Json(bad)), "string \"" + replaced + "\"");
}

// The text of a list of bytes, written whole, later from shared bytes, or a piece at a
// time (the pieces joined), is the JSON reader's text of the array, also where the list
// ends at or just past a piece's end.
TEST(ReplyText, ByteArraysAreWrittenAsNumbers) {
  namespace text = tessaline::byte_array_text;
  constexpr std::size_t kPiece = text::kPieceBytes;
  // Two full pieces and 300 bytes more, so the longest list needs a third, partly filled piece.
  auto all = std::make_shared<std::vector<std::uint8_t>>(2 * kPiece + 300);
  // Without i / 256 the pattern would repeat every 256 bytes, and a piece taken from the wrong
  // offset could look right. With it byte 0 is 0 and byte 256 is 1. All values from 0 to 255
  // occur, giving numbers of one, two and three digits.
  for (std::size_t i = 0; i < all->size(); ++i) (*all)[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{255}, kPiece - 1, kPiece,
                        kPiece + 1, 2 * kPiece, all->size()}) {
    SCOPED_TRACE(n);
    std::span<const std::uint8_t> data(all->data(), n);
    const std::string expected = Json(std::vector<std::uint8_t>(data.begin(), data.end())).dump();
    Reply r = Reply::byte_array(data);
    EXPECT_EQ(r.kind, Reply::Kind::Json);
    EXPECT_FALSE(r.text_pending());
    // Compared inside EXPECT_TRUE so that a failure does not print both whole texts.
    EXPECT_TRUE(r.text == expected);

    // The reply is given the owner together with the view and leaves `text` empty; the numbers are
    // written only when write_text is called, after which nothing is pending.
    Reply later = Reply::byte_array(SharedBytes{all, data});
    EXPECT_EQ(later.kind, Reply::Kind::Json);
    EXPECT_TRUE(later.text_pending());
    EXPECT_TRUE(later.text.empty());
    later.write_text();
    EXPECT_FALSE(later.text_pending());
    EXPECT_TRUE(later.text == expected);

    std::string joined;
    std::size_t pieces = 0;
    EXPECT_TRUE(text::write(data, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), text::max_text_size(kPiece));
      joined += piece;
      ++pieces;
      return true;
    }));
    // The count is n divided by the piece size, rounded up, but at least 1, because an empty list
    // still has to produce "[]". kPiece bytes give 1 piece, kPiece + 1 give 2, and the whole list
    // gives 3.
    EXPECT_EQ(pieces, std::max<std::size_t>(1, (n + kPiece - 1) / kPiece));
    EXPECT_TRUE(joined == expected);
    EXPECT_LE(expected.size(), text::max_text_size(n));
  }
  // A sink that stops gets no further piece.
  std::size_t pieces = 0;
  // The sink accepts the first piece and declines the second. The list would fill three, so a
  // count of 2 shows that writing ended there, and the false result tells the caller that the text
  // is incomplete.
  EXPECT_FALSE(text::write(*all, [&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2u);
}

// ---- the command path from text ---------------------------------------------------

namespace {

// `extra` goes in just before the closing brace and has to bring its own leading comma; passing
// ,"token":"ho" gives a record with "token" twice.
std::string token(std::string_view extra = "") {
  return std::string(R"({"token":"hi","type":"word","start":0,"end":0.5)") + std::string(extra) + "}";
}

}  // namespace

// Repeats can be seen only when the call arrives as text, so the cases go through call_text. Some
// repeat a key the record reads, at the top or deeper down; the others must succeed, among them a
// scene without any repeat, which shows that the same scene is otherwise accepted.
TEST(CallText, RecordsRefuseAKeyGivenTwice) {
  TestCore t;
  struct Case {
    std::string command;
    std::string args;
    std::string error;  // empty: not refused for a duplicate
  };
  const std::string tokens_error =
      "invalid args `tokens` for command `build_subtitle_blocks_from_timed_tokens`: duplicate field `token`";
  const std::vector<Case> cases = {
      {"build_subtitle_blocks_from_timed_tokens", R"({"tokens":[)" + token(R"(,"token":"ho")") + "]}", tokens_error},
      {"build_subtitle_blocks_from_timed_tokens", R"({"tokens":[)" + token() + "," + token(R"(,"token":"ho")") + "]}",
       tokens_error},
      {"build_subtitle_blocks_from_timed_tokens",
       R"({"tokens":[)" + token() + R"(],"config":{"maxLines":2,"maxLines":3}})",
       "invalid args `config` for command `build_subtitle_blocks_from_timed_tokens`: duplicate field `maxLines`"},
      // Keys the record does not read may repeat; so may the call's own argument names.
      {"build_subtitle_blocks_from_timed_tokens", R"({"tokens":[)" + token(R"(,"x":1,"x":2)") + "]}", ""},
      {"build_subtitle_blocks_from_timed_tokens", R"({"tokens":[],"tokens":[)" + token() + "]}", ""},
      {"render_frame",
       R"({"scene":{"width":4,"height":4,"width":8,"fps":30,"duration":1,"layers":[],"background":{"type":"transparent"}},"time":0})",
       "duplicate field `width`"},
      {"render_frame",
       R"({"scene":{"width":4,"height":4,"fps":30,"duration":1,"layers":[],"background":{"type":"transparent","type":"color"}},"time":0})",
       "duplicate field `type`"},
      {"render_frame",
       R"({"scene":{"width":4,"height":4,"fps":30,"duration":1,"layers":[],"background":{"type":"transparent"}},"time":0})",
       ""},
      {"post_backend_form_data",
       R"({"baseUrl":"http://127.0.0.1:9","path":"/x","payload":{"fields":{},"fields":{},"file":{"fieldName":"f","fileName":"a","filePath":"/nonexistent"}}})",
       "duplicate field `fields`"},
      {"post_backend_form_data",
       R"({"baseUrl":"http://127.0.0.1:9","path":"/x","payload":{"fields":{},"file":{"fieldName":"f","fieldName":"g","fileName":"a","filePath":"/nonexistent"}}})",
       "duplicate field `fieldName`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Reply r = t.core.call_text(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(r.kind, Reply::Kind::Json) << r.error_message();
    } else {
      ASSERT_TRUE(r.is_error());
      // Only part of the message is matched, because some cases give just the duplicate-field
      // wording without the argument and command around it.
      EXPECT_NE(r.error_message().find(c.error), std::string::npos) << r.error_message();
    }
  }
  // The same value handed over already parsed has no duplicate left to see.
  EXPECT_EQ(t.call("build_subtitle_blocks_from_timed_tokens", Json::parse(cases[0].args)).kind, Reply::Kind::Json);
}

TEST(CallText, TopLevelArgumentGivenTwiceTakesTheLast) {
  TestCore t;
  // "a/b" is not a valid user id and would be refused, so a successful answer can only come from
  // the second value.
  EXPECT_EQ(t.core.call_text("set_current_user", R"({"userId":"a/b","userId":"bob"})").kind, Reply::Kind::Json);
}

TEST(CallText, BadTextIsRejectedAndTheNextCallIsServed) {
  TestCore t;
  const std::string deep_array = R"({"tokens":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string deep_object = R"({"scene":)";
  for (int i = 0; i < 100000; ++i) deep_object += R"({"a":)";
  // A scalar at the bottom and exactly one closing brace for each opening, so the text is well
  // formed and depth is the only ground for refusing it.
  deep_object += "1" + std::string(100000, '}') + "}";
  struct Case {
    std::string command, args, error;
  };
  // The last case pairs an unknown command with text that is also too deep: the name has to be
  // what is reported.
  const std::vector<Case> cases = {
      {"build_subtitle_blocks_from_timed_tokens", deep_array,
       "invalid args for command `build_subtitle_blocks_from_timed_tokens`: nesting deeper than 256 levels"},
      {"render_frame", deep_object, "invalid args for command `render_frame`: nesting deeper than 256 levels"},
      {"resolve_source_media", "{\"path\":\"/tmp/\xc0\xaf\"}", "invalid args for command `resolve_source_media`: "},
      {"no_such_command", deep_array, "command no_such_command not found"},
  };
  for (const auto& c : cases) {
    Reply r = t.core.call_text(c.command, c.args);
    ASSERT_TRUE(r.is_error()) << c.command;
    // A match at position 0 makes this a prefix check. The UTF-8 case lists only the part before
    // the reader's own reason, which is left open.
    EXPECT_EQ(r.error_message().rfind(c.error, 0), 0u) << r.error_message();
    // Asked of the same core after each refusal, so a bad call that left it stuck or broken would
    // fail here.
    EXPECT_EQ(t.ok("ping"), "pong");
  }
}
