/*
 * Exercises the JSON document store at two levels: the parse, serialize and file functions called
 * directly, and the named commands run through the fixture for a signed-in user. Command tests
 * check both the answer and the bytes on disk, and often write a file by hand first, so reader and
 * writer are tested apart from each other. State lives in the file tree under the host's data
 * directory, with a user's own tree at users/<id>, and steps within a test build on the files that
 * earlier steps left. Checks that a path does not exist matter as much as the others, since they
 * show that a refused command leaves no directory, record or temporary file behind.
 */
#include "storage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "support/test_host.hpp"
#include "util/parsed_json.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace st = tessaline::storage;

namespace {

// Builds text with exactly `depth` arrays around `inner`: nested(2) is [[1]]. An empty `inner`
// leaves the innermost array empty, and an `inner` of {} adds one more level, so nested(129, "{}")
// is 130 deep.
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Signs in user-1 before the test body runs, because the storage commands work on the current
// user's tree. The path helpers only compute paths and create nothing, so tests can use them to
// assert that a directory was never made.
struct Storage : ::testing::Test {
  TestCore t;
  void SetUp() override { t.sign_in("user-1"); }
  fs::path user() const { return t.host.data_dir() / "users" / "user-1"; }
  fs::path projects() const { return user() / "storage" / "projects"; }
  fs::path media() const { return user() / "storage" / "media-metadata"; }
};

}  // namespace

// Checks the exact bytes of the stored form: no white space, and object members in byte order at
// every depth, while array elements keep their order.
TEST(StoredText, IsCompactSortedAndKeepsValues) {
  struct Case {
    std::string in, out;
  };
  // The number row covers the edges of 64 bits. 18446744073709551615 is the largest unsigned value
  // and stays an integer; one more no longer fits, becomes a double and prints as
  // 1.8446744073709552e+19. 5.0 keeps its fraction so that it reads back as a double, and -0 is
  // stored as the integer 0.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1},"b":1})"},
      {R"( [ 3 , {"z":[2,1],"y":null} , "x" ] )", R"([3,{"y":null,"z":[2,1]},"x"])"},
      // Byte order: upper case before lower case, a prefix before its extensions.
      {R"({"a":1,"B":2,"ab":3,"\u00e9":4,"":5})", "{\"\":5,\"B\":2,\"a\":1,\"ab\":3,\"\xC3\xA9\":4}"},
      // Only the quotation mark, the reverse solidus and control characters are escaped.
      {R"(["a/b","q\"b\\s","\b\t\n\f\r","\u0001\u001f","\u007f","\u2028"])",
       "[\"a/b\",\"q\\\"b\\\\s\",\"\\b\\t\\n\\f\\r\",\"\\u0001\\u001f\",\"\x7F\",\"\xE2\x80\xA8\"]"},
      {R"([5.0,5,-0,1.5e300,0.1,18446744073709551615,-9223372036854775808,18446744073709551616])",
       R"([5.0,5,0,1.5e+300,0.1,18446744073709551615,-9223372036854775808,1.8446744073709552e+19])"},
      {R"({})", R"({})"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    // The input is read with the store's own parser, not Json::parse, so the row tests reader and
    // writer as a pair.
    auto v = st::parse_json(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error();
    auto text = st::serialize_json(v.value());
    ASSERT_TRUE(text.ok()) << c.in;
    EXPECT_EQ(text.value(), c.out) << c.in;
    // What is stored reads back to the same value.
    EXPECT_EQ(st::parse_json(text.value()).value(), v.value()) << c.in;
  }
}

// Checks that errors give a line and a column, both counted from 1, and that 128 levels is the
// last depth accepted.
TEST(StoredText, ReaderRefusesBadTextWithPosition) {
  struct Case {
    std::string in;
    std::string contains;  // empty: must parse
  };
  // The reported column is that of the bracket which goes too deep. With two leading spaces and
  // 129 brackets that is 2 + 129 = 131. After the five characters of {"a": the object is already
  // level 1, so the 128th bracket is level 129 and sits at column 5 + 128 = 133. In {"a":1,} the
  // brace after the comma is the eighth character.
  const std::vector<Case> cases = {
      {nested(128), ""},
      {"{\"a\":" + nested(127) + "}", ""},
      {nested(129), "nesting deeper than 128 levels"},
      {"\n  " + nested(129), "line 2, column 131"},
      {"{\"a\":" + nested(128) + "}", "column 133"},
      {"[\"[[[[\"," + nested(127) + "]", ""},  // brackets inside strings don't count
      {"{\"a\":1,}", "line 1, column 8"},
      {"{\"a\":1} x", "line 1, column 9"},
      {"[1,\n2,\n", "line 3"},
      {"tru", "line 1"},
  };
  for (const auto& c : cases) {
    auto v = st::parse_json(c.in);
    if (c.contains.empty()) {
      // Long inputs are cut to 40 characters in the failure message, since a nested case can run
      // to more than 250.
      EXPECT_TRUE(v.ok()) << c.in.substr(0, 40) << ": " << v.error();
    } else {
      ASSERT_FALSE(v.ok()) << c.in.substr(0, 40);
      EXPECT_NE(v.error().find(c.contains), std::string::npos) << v.error();
      // The JSON library's own exception prefix must not reach the message; callers see the
      // store's wording.
      EXPECT_EQ(v.error().find("json.exception"), std::string::npos) << v.error();
    }
  }
}

// Repeated names are accepted, and the last value wins at the top level and inside nested objects
// alike. The inner x ends as [2] and the outer a as 3.
TEST(StoredText, DuplicateMemberKeepsLastValue) {
  auto v = st::parse_json(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(st::serialize_json(v.value()).value(), R"({"a":3,"b":{"x":[2]}})");
}

// The writer keeps the same depth limit as the reader. Otherwise a save could succeed and leave a
// document that no later load accepts.
TEST(StoredText, WriterRefusesWhatCouldNotBeReadBack) {
  Json deep = 1;
  // Wraps the number in 129 arrays, one above the limit. The number itself adds no level, so the
  // 128 arrays built below are still accepted.
  for (int i = 0; i < 129; ++i) deep = Json::array({deep});
  EXPECT_EQ(st::serialize_json(deep).error(), "nesting deeper than 128 levels");
  Json ok = 1;
  for (int i = 0; i < 128; ++i) ok = Json::array({ok});
  EXPECT_TRUE(st::serialize_json(ok).ok());

  TempDir d;
  // 0xFF can't occur in UTF-8, so serialization fails. The checks below require that neither the
  // target nor a temporary file is left behind.
  auto s = st::write_json_atomic(d / "x.json", Json("bad \xFF utf-8"));
  ASSERT_FALSE(s.ok());
  // rfind(prefix, 0) looks for a match at position 0 alone, so a result of 0 means "starts with".
  // The same test is used for error prefixes throughout.
  EXPECT_EQ(s.error().rfind("Failed to serialize JSON: ", 0), 0u) << s.error();
  EXPECT_FALSE(fs::exists(d / "x.json"));
  EXPECT_FALSE(fs::exists(d / "x.json.tmp"));
}

// Separates three outcomes: success without a value for a missing or blank file, success with a
// value, and an error for a file that can't be read or parsed.
TEST(ReadJsonFile, AbsentBlankAndBroken) {
  TempDir d;
  // True only when the read succeeded and gave no value; an error doesn't count as absent.
  auto absent = [&](const fs::path& p) {
    auto r = st::read_json_file(p);
    return r.ok() && !r.value().has_value();
  };
  EXPECT_TRUE(absent(d / "missing.json"));
  EXPECT_TRUE(absent(d / "no-dir" / "missing.json"));
  write_file(d / "empty.json", "");
  EXPECT_TRUE(absent(d / "empty.json"));
  // Blankness is judged by Unicode white space, which is wider than what JSON allows. A file of
  // such characters alone is absent, yet one of them in front of a value is a parse error, as the
  // last case here shows.
  write_file(d / "blank.json", " \n\t\r\n \xE3\x80\x80\xC2\xA0");  // ideographic space, no-break space
  EXPECT_TRUE(absent(d / "blank.json"));

  write_file(d / "null.json", "null");
  // A file holding null is present. The optional contains a JSON null, which differs from the
  // empty optional of a missing file.
  EXPECT_EQ(st::read_json_file(d / "null.json").value(), std::optional<Json>(Json(nullptr)));

  // 0xE9 announces a three-byte UTF-8 sequence, but a quotation mark follows. That is reported as
  // a read failure, before any JSON parsing.
  write_file(d / "latin1.json", "\"caf\xE9\"");
  EXPECT_EQ(st::read_json_file(d / "latin1.json").error(), "Failed to read file: stream did not contain valid UTF-8");

  fs::create_directory(d / "dir.json");
  // A directory under the document's name is an error, not an absent document.
  EXPECT_EQ(st::read_json_file(d / "dir.json").error(), "Failed to read file: Is a directory");

  write_file(d / "bad.json", "{\"a\":");
  auto bad = st::read_json_file(d / "bad.json");
  ASSERT_FALSE(bad.ok());
  // The text is five characters long, so the parser runs out of input at column 6.
  EXPECT_EQ(bad.error().rfind("Failed to parse JSON: parse error at line 1, column 6", 0), 0u) << bad.error();

  // A unicode space that is not JSON white space around a value is a parse error.
  write_file(d / "nbsp.json", "\xC2\xA0{}");
  EXPECT_EQ(st::read_json_file(d / "nbsp.json").error().rfind("Failed to parse JSON: ", 0), 0u);
}

// Follows a record through save, file and load. The members are sorted on disk, the list stays 3,
// 1, 2, and the loaded value equals the original because object comparison ignores the order of
// members in the source text.
TEST_F(Storage, SavedObjectIsStoredSortedAndLoadsBack) {
  Json doc = Json::parse(R"({"b":1,"a":{"d":1,"c":2},"list":[3,1,2]})");
  EXPECT_EQ(t.ok("save_project_record", {{"projectId", "p1"}, {"project", doc}}), nullptr);
  EXPECT_EQ(read_file(projects() / "p1.json"), R"({"a":{"c":2,"d":1},"b":1,"list":[3,1,2]})");
  EXPECT_FALSE(fs::exists(projects() / "p1.json.tmp"));
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "p1"}}), doc);

  // A second save replaces the record whole.
  t.ok("save_project_record", {{"projectId", "p1"}, {"project", {{"v", 2}}}});
  EXPECT_EQ(read_file(projects() / "p1.json"), R"({"v":2})");

  // A null record is a value like any other.
  t.ok("save_project_record", {{"projectId", "p2"}, {"project", nullptr}});
  EXPECT_EQ(read_file(projects() / "p2.json"), "null");
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "p2"}}), nullptr);
}

// A missing record and a blank one both answer null, so a caller can't tell them from a stored
// null. Broken text is an error.
TEST_F(Storage, LoadOfMissingBlankAndInvalidRecords) {
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "never"}}), nullptr);
  // The load creates the projects directory even though it finds no record, but it must not create
  // the record's file.
  EXPECT_TRUE(fs::is_directory(projects()));
  EXPECT_FALSE(fs::exists(projects() / "never.json"));

  write_file(projects() / "blank.json", "  \n \n");
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "blank"}}), nullptr);

  write_file(projects() / "broken.json", "{\"a\": tru}");
  std::string e = t.error("load_project_record", {{"projectId", "broken"}});
  EXPECT_EQ(e.rfind("Failed to parse JSON: parse error at line 1, column ", 0), 0u) << e;
}

// Feeds hand-written files to the single load and to the full listing. Both must agree on the
// value, however the file is laid out, and on what they refuse.
TEST_F(Storage, LoadAnswersTheStoredContentWhateverItsLayout) {
  struct Case {
    std::string file;
    Json value;
  };
  const std::vector<Case> cases = {
      {"{\n  \"b\": [1, 2.5],\n  \"a\": \"x\"\n}\n", Json::parse(R"({"a":"x","b":[1,2.5]})")},
      {R"({"a":1,"a":2})", Json{{"a", 2}}},
      {"[18446744073709551616, 1]", Json::parse("[1.8446744073709552e19, 1]")},
      {nested(128), Json::parse(nested(128))},
      {"\"\\u00e9\\ud83d\\ude00\"", Json("\xC3\xA9\xF0\x9F\x98\x80")},
  };
  for (const auto& c : cases) {
    write_file(projects() / "p.json", c.file);
    EXPECT_EQ(t.ok("load_project_record", {{"projectId", "p"}}), c.value) << c.file;
    EXPECT_EQ(t.ok("load_all_project_records"), Json::array({c.value})) << c.file;
  }
  // Refused in turn are a byte order mark before the value, 129 levels, a high surrogate without
  // its partner, and a second value after the first.
  const std::vector<std::string> refused = {"\xEF\xBB\xBF{}", nested(129), "\"\\ud800\"", "[1] [2]"};
  for (const auto& text : refused) {
    write_file(projects() / "p.json", text);
    EXPECT_EQ(t.error("load_project_record", {{"projectId", "p"}}).rfind("Failed to parse JSON: ", 0), 0u) << text;
    EXPECT_EQ(t.error("load_all_project_records").rfind("Failed to parse JSON: ", 0), 0u) << text;
  }
}

// A document read the quick way comes with the parse that checked it, for the reply
// path to use; one read the exact way (a number too large for 64 bits, written again
// as text) carries none, since its text is not the file's.
TEST_F(Storage, ALoadedDocumentComesWithTheParseThatCheckedIt) {
  fs::create_directories(projects());
  const Json doc = Json::parse(R"({"tracks":[{"elements":[{"id":"a","startTime":1.5},{"id":"b","startTime":2}]}]})");
  // The indentation and the surrounding white space give a file that isn't in the compact stored
  // form, so the quick way is tested on text the store didn't write.
  write_file(projects() / "p.json", "\n  " + doc.dump(2) + "\n");
  Reply quick = t.call("load_project_record", Json{{"projectId", "p"}});
  ASSERT_FALSE(quick.is_error()) << quick.error_message();
  // Stops the test here if there is no parse, since the lines below dereference it.
  ASSERT_NE(quick.parsed, nullptr);
  EXPECT_TRUE(quick.parsed->of(quick.text));
  // Printing the parse and reading it again compares values rather than layout. The next line does
  // the same for the reply text, so both are tied to the same document.
  EXPECT_EQ(Json::parse(simdjson::to_string(quick.parsed->root())), doc);
  EXPECT_EQ(Json::parse(quick.text), doc);

  write_file(projects() / "p.json", "[18446744073709551616, 1]");
  Reply exact = t.call("load_project_record", Json{{"projectId", "p"}});
  ASSERT_FALSE(exact.is_error()) << exact.error_message();
  EXPECT_EQ(exact.parsed, nullptr);
  EXPECT_EQ(Json::parse(exact.text), Json::parse("[1.8446744073709552e19, 1]"));
}

// The skipped files hold broken JSON on purpose: if one of them were read, the listing would fail
// instead of merely growing.
TEST_F(Storage, LoadAllReadsOnlyJsonFilesAndFailsWhole) {
  EXPECT_EQ(t.ok("load_all_project_records"), Json::array());

  t.ok("save_project_record", {{"projectId", "p1"}, {"project", {{"id", 1}}}});
  t.ok("save_project_record", {{"projectId", "p2"}, {"project", nullptr}});
  write_file(projects() / "blank.json", " \n");
  write_file(projects() / "p3.json.tmp", "{partial");
  // The extension is matched by case, so .JSON is not a record. The plain name .json on the next
  // line is skipped too, having nothing before the extension.
  write_file(projects() / "p4.JSON", "{partial");
  write_file(projects() / ".json", "{partial");
  write_file(projects() / "notes.txt", "{partial");
  write_file(projects() / "bad-\xFF.json", "{partial");  // name not UTF-8
  Json all = t.ok("load_all_project_records");
  ASSERT_TRUE(all.is_array());
  // Two of the three readable files count. p1 and the stored null give an element each, while the
  // blank file gives none.
  EXPECT_EQ(all.size(), 2u) << all.dump();
  // Searches the answer instead of comparing whole arrays, so the test doesn't depend on the order
  // in which files are listed.
  EXPECT_NE(std::find(all.begin(), all.end(), Json{{"id", 1}}), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), Json(nullptr)), all.end());

  // One unreadable record fails the listing; no partial list.
  write_file(projects() / ".hidden.json", "{partial");
  EXPECT_EQ(t.error("load_all_project_records").rfind("Failed to parse JSON: ", 0), 0u);
  // Must go before the next check, or its parse error could be reported in place of the
  // directory's read error.
  fs::remove(projects() / ".hidden.json");
  fs::create_directory(projects() / "folder.json");
  EXPECT_EQ(t.error("load_all_project_records"), "Failed to read file: Is a directory");
}

// Ids come from file names alone, so a record with broken content is still named and can be found
// and deleted.
TEST_F(Storage, ListProjectRecordIdsNamesRecordsWithoutReadingThem) {
  EXPECT_EQ(t.ok("list_project_record_ids"), Json::array());
  // p2 is saved before p1 so that the sorted answer below can't be mere order of creation.
  t.ok("save_project_record", {{"projectId", "p2"}, {"project", {{"id", 2}}}});
  t.ok("save_project_record", {{"projectId", "p1"}, {"project", {{"id", 1}}}});
  write_file(projects() / "broken.json", "{partial");
  write_file(projects() / "p3.json.tmp", "{partial");
  write_file(projects() / "notes.txt", "x");
  write_file(projects() / ".json", "x");
  write_file(projects() / "bad-\xFF.json", "x");
  // The whole listing fails on the broken record; the ids still name every record.
  EXPECT_EQ(t.error("load_all_project_records").rfind("Failed to parse JSON: ", 0), 0u);
  EXPECT_EQ(t.ok("list_project_record_ids"), Json::array({"broken", "p1", "p2"}));
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "p1"}}), Json({{"id", 1}}));
}

// Deleting and clearing can be repeated: a missing record or a missing directory is a success, not
// an error.
TEST_F(Storage, DeleteAndClearProjectRecords) {
  EXPECT_EQ(t.ok("delete_project_record", {{"projectId", "missing"}}), nullptr);
  t.ok("save_project_record", {{"projectId", "p1"}, {"project", 1}});
  t.ok("delete_project_record", {{"projectId", "p1"}});
  EXPECT_FALSE(fs::exists(projects() / "p1.json"));

  t.ok("save_project_record", {{"projectId", "p1"}, {"project", 1}});
  // A subdirectory with a file in it shows that clearing removes whole trees, not just the record
  // files. The projects directory itself stays.
  write_file(projects() / "sub" / "x", "x");
  EXPECT_EQ(t.ok("clear_project_records"), nullptr);
  EXPECT_TRUE(fs::is_directory(projects()));
  EXPECT_TRUE(fs::is_empty(projects()));

  // With the directory gone, clearing must create it again.
  fs::remove_all(projects());
  EXPECT_EQ(t.ok("clear_project_records"), nullptr);
  EXPECT_TRUE(fs::is_directory(projects()));
}

// Metadata is one document per project, an object that maps media ids to values. Saves and deletes
// change a single member and write the document again.
TEST_F(Storage, MediaMetadataMembers) {
  auto save = [&](const std::string& media, Json v) {
    return t.ok("save_media_metadata", {{"projectId", "p1"}, {"mediaId", media}, {"metadata", std::move(v)}});
  };
  EXPECT_EQ(t.ok("load_all_media_metadata", {{"projectId", "p1"}}), Json::array());
  EXPECT_EQ(t.ok("load_media_metadata", {{"projectId", "p1"}, {"mediaId", "a"}}), nullptr);

  save("a", {{"name", "first"}});
  save("a", {{"name", "lower"}});  // replaces
  save("B", {{"name", "upper"}});
  // Upper case sorts before lower case in byte order, so B comes first although it was saved last.
  // The listing of all metadata further down gives the values in this same order, without their
  // ids.
  EXPECT_EQ(read_file(media() / "p1.json"), R"({"B":{"name":"upper"},"a":{"name":"lower"}})");
  EXPECT_EQ(t.ok("load_media_metadata", {{"projectId", "p1"}, {"mediaId", "a"}}), Json({{"name", "lower"}}));
  EXPECT_EQ(t.ok("load_media_metadata", {{"projectId", "p1"}, {"mediaId", "zz"}}), nullptr);
  EXPECT_EQ(t.ok("load_all_media_metadata", {{"projectId", "p1"}}),
            Json::parse(R"([{"name":"upper"},{"name":"lower"}])"));

  // Removing a non-member rewrites the same members; the last member takes the file.
  t.ok("delete_media_metadata", {{"projectId", "p1"}, {"mediaId", "nope"}});
  EXPECT_EQ(read_file(media() / "p1.json"), R"({"B":{"name":"upper"},"a":{"name":"lower"}})");
  t.ok("delete_media_metadata", {{"projectId", "p1"}, {"mediaId", "B"}});
  EXPECT_EQ(read_file(media() / "p1.json"), R"({"a":{"name":"lower"}})");
  t.ok("delete_media_metadata", {{"projectId", "p1"}, {"mediaId", "a"}});
  EXPECT_FALSE(fs::exists(media() / "p1.json"));
  EXPECT_EQ(t.ok("load_all_media_metadata", {{"projectId", "p1"}}), Json::array());
  // Deleting from a project that has no document succeeds.
  EXPECT_EQ(t.ok("delete_media_metadata", {{"projectId", "p2"}, {"mediaId", "a"}}), nullptr);

  // A document holding an empty object is deleted as well.
  write_file(media() / "p3.json", "{}");
  t.ok("delete_media_metadata", {{"projectId", "p3"}, {"mediaId", "a"}});
  EXPECT_FALSE(fs::exists(media() / "p3.json"));

  // Two projects are filled so that clearing p1 can be seen to leave p2 alone.
  save("a", 1);
  t.ok("save_media_metadata", {{"projectId", "p2"}, {"mediaId", "a"}, {"metadata", 2}});
  EXPECT_EQ(t.ok("clear_media_metadata", {{"projectId", "p1"}}), nullptr);
  EXPECT_FALSE(fs::exists(media() / "p1.json"));
  EXPECT_TRUE(fs::exists(media() / "p2.json"));
  EXPECT_EQ(t.ok("clear_media_metadata", {{"projectId", "p1"}}), nullptr);
  EXPECT_EQ(t.ok("clear_all_media_metadata"), nullptr);
  EXPECT_TRUE(fs::is_directory(media()));
  EXPECT_TRUE(fs::is_empty(media()));
}

// A damaged media-metadata document would block every media command of its project:
// the first command that reads it sets it aside whole, under a backup name of its own,
// says so on standard error, and goes on from an empty map.
TEST_F(Storage, DamagedMediaMetadataIsSetAsideAndTheMapStartsEmpty) {
  const std::string sparse = "<sparse>";  // a file above the document limit
  // Four of these are valid JSON but not an object, so they can't serve as a map. The others are
  // cut short, not UTF-8, or too large.
  const std::vector<std::string> docs = {"[1,2]", "\"text\"", "null", "3", "{\"m\":", "\"caf\xE9\"", sparse};
  struct Command {
    std::string name;
    Json args, answer;
    std::string map_after;  // the document afterwards ("" for none)
  };
  // Each command runs against each damaged document. A save leaves a new map holding just its own
  // member, while loads and the delete leave no document at all.
  const std::vector<Command> commands = {
      {"save_media_metadata", {{"projectId", "p1"}, {"mediaId", "m"}, {"metadata", 1}}, nullptr, R"({"m":1})"},
      {"load_media_metadata", {{"projectId", "p1"}, {"mediaId", "m"}}, nullptr, ""},
      {"load_all_media_metadata", {{"projectId", "p1"}}, Json::array(), ""},
      {"delete_media_metadata", {{"projectId", "p1"}, {"mediaId", "m"}}, nullptr, ""},
  };
  fs::create_directories(media());
  auto backups = [&] {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(media()))
      if (e.path().filename().string().rfind("p1.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  };
  for (const auto& doc : docs) {
    for (const auto& c : commands) {
      SCOPED_TRACE(c.name + " on " + doc);
      // Clears the backups of the round before, so that the count of one below speaks for this
      // command alone.
      for (const auto& b : backups()) fs::remove(b);
      if (doc == sparse) {
        write_file(media() / "p1.json", "{");
        // Growing the file to one byte above the limit avoids building a string of that size. The
        // added bytes read as zeros.
        fs::resize_file(media() / "p1.json", st::kMaxDocumentBytes + 1);
      } else {
        write_file(media() / "p1.json", doc);
      }
      ::testing::internal::CaptureStderr();
      // The command answers as it would with an empty map; the damage shows only in the captured
      // standard error and in the backup.
      EXPECT_EQ(t.ok(c.name, c.args), c.answer);
      const std::string log = ::testing::internal::GetCapturedStderr();
      auto b = backups();
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(b[0].filename().string().substr(b[0].filename().string().size() - 5), ".json");
      if (doc == sparse) {
        // Compares sizes instead of contents, so the huge file need not be read into memory.
        EXPECT_EQ(fs::file_size(b[0]), st::kMaxDocumentBytes + 1);
      } else {
        EXPECT_EQ(read_file(b[0]), doc) << "the backup holds the damaged bytes";
      }
      EXPECT_NE(log.find("was damaged"), std::string::npos) << log;
      EXPECT_NE(log.find(b[0].string()), std::string::npos) << log;
      if (c.map_after.empty()) {
        EXPECT_FALSE(fs::exists(media() / "p1.json"));
      } else {
        EXPECT_EQ(read_file(media() / "p1.json"), c.map_after);
      }
      // Repaired for good: the next save and load see the map as it is now.
      t.ok("save_media_metadata", {{"projectId", "p1"}, {"mediaId", "n"}, {"metadata", 2}});
      EXPECT_EQ(t.ok("load_media_metadata", {{"projectId", "p1"}, {"mediaId", "n"}}), 2);
      // Still one backup: the save and load that followed found a good document and set nothing
      // aside.
      EXPECT_EQ(backups().size(), 1u);
      t.ok("clear_media_metadata", {{"projectId", "p1"}});
    }
  }
  // A backup never replaces another: with the names of this second and the next ones
  // taken, the repair picks a free one.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Backup names carry a time in seconds. Taking three in a row keeps the clash real even if the
  // clock moves on before the command runs.
  for (auto s = now; s < now + 3; ++s) write_file(media() / ("p1.corrupt-" + std::to_string(s) + ".json"), "earlier");
  write_file(media() / "p1.json", "[]");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(t.ok("load_all_media_metadata", {{"projectId", "p1"}}), Json::array());
  ::testing::internal::GetCapturedStderr();
  std::size_t earlier = 0, repaired = 0;
  for (const auto& b : backups()) (read_file(b) == "earlier" ? earlier : repaired) += 1;
  EXPECT_EQ(earlier, 3u);
  EXPECT_EQ(repaired, 1u);
  // A document that cannot be read at all is still an error, and stays.
  write_file(media() / "p1.json", "{}");
  // Root can read a file whatever its permission bits say, so the refusal can only be provoked as
  // another user.
  if (::geteuid() != 0) {
    fs::permissions(media() / "p1.json", fs::perms::none);
    EXPECT_EQ(t.error("load_all_media_metadata", {{"projectId", "p1"}}), "Failed to read file: Permission denied");
    EXPECT_TRUE(fs::exists(media() / "p1.json"));
  }
}

// Folders that were never saved answer an empty array, but a saved null comes back as null. The
// stored value is not replaced by the default.
TEST_F(Storage, FoldersAndWordTimings) {
  EXPECT_EQ(t.ok("load_folders"), Json::array());
  t.ok("save_folders", {{"folders", {{{"id", "f1"}, {"name", "Films"}}}}});
  EXPECT_EQ(read_file(user() / "storage" / "folders.json"), R"([{"id":"f1","name":"Films"}])");
  EXPECT_EQ(t.ok("load_folders"), Json::parse(R"([{"id":"f1","name":"Films"}])"));
  t.ok("save_folders", {{"folders", nullptr}});
  EXPECT_EQ(t.ok("load_folders"), nullptr);

  EXPECT_EQ(t.ok("load_word_timing_artifact", {{"projectId", "p1"}, {"jobId", "j1"}}), nullptr);
  fs::path wt = user() / "artifacts" / "p1" / "word-timings";
  // As with projects, a load that finds nothing still creates the directory.
  EXPECT_TRUE(fs::is_directory(wt));
  t.ok("save_word_timing_artifact", {{"projectId", "p1"}, {"jobId", "j1"}, {"artifact", {{"words", {1, 2}}}}});
  EXPECT_EQ(read_file(wt / "j1.json"), R"({"words":[1,2]})");
  EXPECT_EQ(t.ok("load_word_timing_artifact", {{"projectId", "p1"}, {"jobId", "j1"}}),
            Json::parse(R"({"words":[1,2]})"));
}

// When both ids are bad, the error names the one checked first, which is the media or job id ahead
// of the project id. The rows with two bad ids pin that order.
TEST_F(Storage, IdsAreCheckedInOrderBeforeAnyDirectoryIsMade) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"save_project_record", {{"projectId", "../x"}, {"project", 1}}, "project_id contains unsupported characters"},
      {"load_project_record", {{"projectId", ""}}, "project_id cannot be empty"},
      {"save_media_metadata",
       {{"projectId", "a/b"}, {"mediaId", ""}, {"metadata", 1}},
       "media_id cannot be empty"},
      {"load_media_metadata", {{"projectId", "a/b"}, {"mediaId", "ok"}}, "project_id contains unsupported characters"},
      {"save_word_timing_artifact",
       {{"projectId", ""}, {"jobId", "j.1"}, {"artifact", 1}},
       "job_id contains unsupported characters"},
      {"load_word_timing_artifact", {{"projectId", "p 1"}, {"jobId", "j1"}}, "project_id contains unsupported characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.error(c.command, c.args), c.error) << c.command;
  // Not even the user's root directory exists afterwards, so ids are checked before any path is
  // created.
  EXPECT_FALSE(fs::exists(user()));
}

// With nobody signed in, a complete request fails on the missing user, but a request that lacks an
// argument fails on the argument.
TEST_F(Storage, ArgumentsAreCheckedBeforeTheUser) {
  t.ok("clear_current_user");
  EXPECT_EQ(t.error("load_project_record", {{"projectId", "p1"}}),
            "No user is currently authenticated. Please log in.");
  std::string e = t.error("save_project_record", {{"projectId", "p1"}});
  EXPECT_NE(e.find("`project`"), std::string::npos) << e;
  EXPECT_EQ(t.error("migrate_legacy_storage_to_user"), "No user is currently authenticated. Please log in.");
  EXPECT_FALSE(fs::exists(t.host.data_dir() / "users"));
}

// The limit on writing, seen through a command: 200 levels are refused and no record appears, so
// an unreadable document never reaches the disk.
TEST_F(Storage, DeepDocumentIsRefusedAtSave) {
  Json deep = 1;
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  EXPECT_EQ(t.error("save_project_record", {{"projectId", "p1"}, {"project", deep}}),
            "Failed to serialize JSON: nesting deeper than 128 levels");
  EXPECT_FALSE(fs::exists(projects() / "p1.json"));
}

TEST_F(Storage, DocumentsOfOneUserAreInvisibleToAnother) {
  t.ok("save_project_record", {{"projectId", "p1"}, {"project", 1}});
  // Switches the current user within the same data directory. The same project id now leads to
  // another tree, where nothing has been saved.
  t.sign_in("user-2");
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "p1"}}), nullptr);
  EXPECT_EQ(t.ok("load_all_project_records"), Json::array());
}

// Missing or empty legacy directories answer false, create no user tree, and are left in place.
TEST_F(Storage, MigrationWithoutLegacyDataDoesNothing) {
  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), false);
  EXPECT_FALSE(fs::exists(user()));
  fs::create_directories(t.host.data_dir() / "storage");
  fs::create_directories(t.host.data_dir() / "artifacts");
  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), false);
  EXPECT_FALSE(fs::exists(user()));
  EXPECT_TRUE(fs::exists(t.host.data_dir() / "storage"));

  // A regular file named "storage" is not legacy data and is left alone.
  fs::remove(t.host.data_dir() / "storage");
  write_file(t.host.data_dir() / "storage", "keep");
  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), false);
  EXPECT_EQ(read_file(t.host.data_dir() / "storage"), "keep");
}

// Moves the entries of both legacy trees, hidden files included, and removes the emptied
// directories. That is why a second call finds nothing and answers false.
TEST_F(Storage, MigrationMovesLegacyTreesIntoTheUsersTree) {
  const fs::path data = t.host.data_dir();
  write_file(data / "storage" / "projects" / "p1.json", R"({"id":"p1"})");
  write_file(data / "storage" / "folders.json", "[]");
  write_file(data / "storage" / ".hidden", "h");
  write_file(data / "artifacts" / "p1" / "word-timings" / "j1.json", "{}");

  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), true);
  EXPECT_EQ(read_file(user() / "storage" / "projects" / "p1.json"), R"({"id":"p1"})");
  EXPECT_EQ(read_file(user() / "storage" / "folders.json"), "[]");
  EXPECT_EQ(read_file(user() / "storage" / ".hidden"), "h");
  EXPECT_EQ(read_file(user() / "artifacts" / "p1" / "word-timings" / "j1.json"), "{}");
  EXPECT_FALSE(fs::exists(data / "storage"));
  EXPECT_FALSE(fs::exists(data / "artifacts"));
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "p1"}}), Json({{"id", "p1"}}));
  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), false);
}

// Entries are moved by their top-level name. When the user already has that name, the legacy entry
// stays where it is and the user's copy is untouched.
TEST_F(Storage, MigrationKeepsBothCopiesOfATakenName) {
  const fs::path data = t.host.data_dir();
  t.ok("save_folders", {{"folders", {"user"}}});
  t.ok("save_project_record", {{"projectId", "p1"}, {"project", "user"}});
  write_file(data / "storage" / "folders.json", R"(["legacy"])");
  // Since the user has a projects directory, the legacy one stays as a whole. p2.json is not
  // moved, even though the user has no record of that name.
  write_file(data / "storage" / "projects" / "p2.json", R"("legacy p2")");  // "projects" exists: not merged
  write_file(data / "storage" / "layout-old.json", "{}");
  write_file(data / "artifacts" / "p9" / "audio" / "m.wav", "RIFF");  // only one legacy tree in use is fine

  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), true);
  EXPECT_EQ(read_file(user() / "storage" / "folders.json"), R"(["user"])");
  EXPECT_EQ(read_file(data / "storage" / "folders.json"), R"(["legacy"])");
  EXPECT_EQ(read_file(data / "storage" / "projects" / "p2.json"), R"("legacy p2")");
  EXPECT_FALSE(fs::exists(user() / "storage" / "projects" / "p2.json"));
  EXPECT_EQ(read_file(user() / "storage" / "layout-old.json"), "{}");
  EXPECT_EQ(read_file(user() / "artifacts" / "p9" / "audio" / "m.wav"), "RIFF");
  EXPECT_FALSE(fs::exists(data / "artifacts"));

  // The legacy entries that stayed are still there on the next call.
  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), true);
  EXPECT_EQ(read_file(data / "storage" / "folders.json"), R"(["legacy"])");
}

TEST_F(Storage, MigrationLeavesLegacyLinksAndTheirTargetsAlone) {
  const fs::path data = t.host.data_dir();
  TempDir elsewhere;
  write_file(elsewhere / "documents" / "p1.json", "1");
  write_file(elsewhere / "media" / "clip.wav", "RIFF");
  // The links need an existing parent directory, and signing in doesn't promise one.
  fs::create_directories(data);
  fs::create_directory_symlink(elsewhere / "documents", data / "storage");
  fs::create_directory_symlink(elsewhere / "media", data / "artifacts");

  EXPECT_EQ(t.ok("migrate_legacy_storage_to_user"), false);
  EXPECT_EQ(read_file(elsewhere / "documents" / "p1.json"), "1");
  EXPECT_EQ(read_file(elsewhere / "media" / "clip.wav"), "RIFF");
  // is_symlink looks at the link itself, so this shows that the links were neither followed and
  // emptied nor replaced.
  EXPECT_TRUE(fs::is_symlink(data / "storage"));
  EXPECT_TRUE(fs::is_symlink(data / "artifacts"));
  EXPECT_FALSE(fs::exists(user() / "storage" / "p1.json"));
  EXPECT_FALSE(fs::exists(user() / "artifacts" / "clip.wav"));
}

// Runs the boundary cases through three commands, so that no reader accepts a depth that another
// refuses.
TEST_F(Storage, NestingLimitIsTheSameForEveryReader) {
  // Objects nested `depth` levels, the innermost one empty or holding a number.
  auto objects = [](std::size_t depth, bool empty) {
    std::string s;
    for (std::size_t i = 0; i + (empty ? 1 : 0) < depth; ++i) s += "{\"a\":";
    s += empty ? "{}" : "1";
    return s + std::string(depth - (empty ? 1 : 0), '}');
  };
  struct Case {
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {nested(128, ""), true},        {nested(128, "1"), true},         {nested(129, ""), false},
      {nested(129, "1"), false},      {objects(128, true), true},       {objects(128, false), true},
      {objects(129, true), false},    {objects(129, false), false},     {nested(129, "{}"), false},
  };
  struct Reader {
    std::string command;
    fs::path file;
    // The listing puts the document inside an array, so a file of 128 levels gives a reply of 129.
    // The limit applies to the file, not to the answer.
    bool in_array;  // answered as an element of the answer's array
  };
  const std::vector<Reader> readers = {
      {"load_project_record", projects() / "p1.json", false},
      {"load_all_project_records", projects() / "p1.json", true},
      {"load_folders", user() / "storage" / "folders.json", false},
  };
  fs::create_directories(projects());
  for (const auto& r : readers) {
    for (const auto& c : cases) {
      write_file(r.file, c.text);
      const Json args = r.command == "load_project_record" ? Json{{"projectId", "p1"}} : Json::object();
      Reply reply = t.call(r.command, args);
      if (c.readable) {
        ASSERT_FALSE(reply.is_error()) << r.command << " " << c.text.substr(0, 8) << ": " << reply.error_message();
        Json expected = Json::parse(c.text);
        EXPECT_EQ(Json::parse(reply.text), r.in_array ? Json::array({expected}) : expected) << r.command;
      } else {
        ASSERT_TRUE(reply.is_error()) << r.command << " accepted " << c.text.substr(0, 8) << " (" << c.text.size()
                                      << " bytes)";
        EXPECT_NE(reply.error_message().find("Failed to parse JSON: "), std::string::npos) << reply.error_message();
        EXPECT_NE(reply.error_message().find("nesting deeper than 128 levels"), std::string::npos)
            << reply.error_message();
      }
    }
    fs::remove(r.file);
  }
}

// A name the file system refuses must not pass for a missing file, or a load would answer null and
// a delete would claim success.
TEST_F(Storage, NameTooLongIsAnErrorNotAnAbsentDocument) {
  const std::string id(300, 'a');
  const std::string too_long = "File name too long";
  struct Case {
    std::string command;
    Json args;
    std::string prefix;
  };
  // The prefix shows which step fails first. Saving a record fails at writing the temporary file,
  // but saving or deleting metadata fails at reading, because the existing map is loaded before it
  // is changed.
  const std::vector<Case> cases = {
      {"save_project_record", {{"projectId", id}, {"project", 1}}, "Failed to write temporary file: "},
      {"load_project_record", {{"projectId", id}}, "Failed to read file: "},
      {"delete_project_record", {{"projectId", id}}, "Failed to delete project record: "},
      {"save_media_metadata", {{"projectId", id}, {"mediaId", "m"}, {"metadata", 1}}, "Failed to read file: "},
      {"load_media_metadata", {{"projectId", id}, {"mediaId", "m"}}, "Failed to read file: "},
      {"load_all_media_metadata", {{"projectId", id}}, "Failed to read file: "},
      {"delete_media_metadata", {{"projectId", id}, {"mediaId", "m"}}, "Failed to read file: "},
      {"clear_media_metadata", {{"projectId", id}}, "Failed to clear media metadata: "},
      {"save_word_timing_artifact", {{"projectId", "p"}, {"jobId", id}, {"artifact", 1}},
       "Failed to write temporary file: "},
      {"load_word_timing_artifact", {{"projectId", "p"}, {"jobId", id}}, "Failed to read file: "},
  };
  for (const auto& c : cases) EXPECT_EQ(t.error(c.command, c.args), c.prefix + too_long) << c.command;

  // The longest id whose file name fits is stored and read back.
  const std::string longest(255 - 5, 'b');
  t.ok("save_project_record", {{"projectId", longest}, {"project", {{"x", 1}}}});
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", longest}}), Json({{"x", 1}}));
  EXPECT_EQ(t.ok("load_all_project_records"), Json::array({{{"x", 1}}}));
}

// A missing source is a success and doesn't create the destination. Otherwise entries with free
// names move, directories as a whole, and taken names stay in the source.
TEST(MoveDirContents, MovesFreeNamesAndReportsFailures) {
  TempDir d;
  EXPECT_TRUE(st::move_dir_contents(d / "missing", d / "dst").ok());
  EXPECT_FALSE(fs::exists(d / "dst"));

  write_file(d / "src" / "a", "a");
  write_file(d / "src" / "b" / "c", "c");
  write_file(d / "dst" / "a", "kept");
  ASSERT_TRUE(st::move_dir_contents(d / "src", d / "dst").ok());
  EXPECT_EQ(read_file(d / "dst" / "a"), "kept");
  EXPECT_EQ(read_file(d / "src" / "a"), "a");
  EXPECT_EQ(read_file(d / "dst" / "b" / "c"), "c");

  // A destination that is a file can't be created.
  write_file(d / "file", "x");
  // The path runs through a regular file, so the directory can't be made. The source still holds
  // the a left by the step above; had it been gone, the call would have succeeded without trying.
  auto s = st::move_dir_contents(d / "src", d / "file" / "sub");
  EXPECT_EQ(s.error().rfind("Failed to create destination dir: ", 0), 0u) << s.error();
}
