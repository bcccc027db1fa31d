#include "preferences.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

struct Preferences : ::testing::Test {
  TestCore t;
  fs::path file() const { return t.host.data_dir() / "preferences.json"; }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    if (!fs::exists(t.host.data_dir())) return out;
    for (auto& e : fs::directory_iterator(t.host.data_dir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("preferences.corrupt-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json")
        out.push_back(e.path());
    }
    return out;
  }
  Json get(const std::string& key) { return t.ok("get_preference", {{"key", key}}); }
};

}  // namespace

TEST_F(Preferences, SetGetRemove) {
  EXPECT_EQ(get("tessaline:editor"), nullptr);
  EXPECT_FALSE(fs::exists(file()));

  EXPECT_EQ(t.ok("set_preference", {{"key", "tessaline:editor"}, {"value", R"({"zoom":2})"}}), nullptr);
  EXPECT_EQ(read_file(file()), R"({"tessaline:editor":"{\"zoom\":2}"})");
  EXPECT_FALSE(fs::exists(t.host.data_dir() / "preferences.json.tmp"));
  EXPECT_EQ(get("tessaline:editor"), R"({"zoom":2})");

  t.ok("set_preference", {{"key", ""}, {"value", ""}});
  EXPECT_EQ(get(""), "");
  t.ok("set_preference", {{"key", "tessaline:editor"}, {"value", "v2"}});
  EXPECT_EQ(get("tessaline:editor"), "v2");

  t.ok("remove_preference", {{"key", "tessaline:editor"}});
  EXPECT_EQ(get("tessaline:editor"), nullptr);
  EXPECT_EQ(read_file(file()), R"({"":""})");
  // Removing an absent key still rewrites the file.
  fs::remove(file());
  t.ok("remove_preference", {{"key", "absent"}});
  EXPECT_EQ(read_file(file()), "{}");
  EXPECT_TRUE(backups().empty());
}

TEST_F(Preferences, BadArgumentsChangeNothing) {
  t.ok("set_preference", {{"key", "k"}, {"value", "v"}});
  for (Json args : {Json{{"key", "k"}}, Json{{"key", "k"}, {"value", 5}}, Json{{"key", "k"}, {"value", nullptr}}}) {
    std::string e = t.error("set_preference", args);
    EXPECT_NE(e.find("`value`"), std::string::npos) << e;
  }
  EXPECT_EQ(get("k"), "v");
}

TEST_F(Preferences, BlankFileIsAnEmptyStoreAndLeftAlone) {
  write_file(file(), "  \n\r\n\t ");
  EXPECT_EQ(get("k"), nullptr);
  EXPECT_EQ(read_file(file()), "  \n\r\n\t ");
  EXPECT_TRUE(backups().empty());
}

TEST_F(Preferences, ValidFileWithDuplicatesAndWhiteSpaceIsNotRewritten) {
  const std::string text = " {\"a\":\"1\", \"a\":\"2\"}\n";
  write_file(file(), text);
  EXPECT_EQ(get("a"), "2");
  EXPECT_EQ(read_file(file()), text);
  EXPECT_TRUE(backups().empty());
}

TEST_F(Preferences, DamagedFilesAreBackedUpAndRepaired) {
  struct Case {
    std::string text;
    std::string repaired;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {R"({"a":"1","b":"2"}{"c":"3"})", R"({"a":"1","b":"2"})"},
      {R"({"a":"1"} trailing garbage)", R"({"a":"1"})"},
      {"\xEF\xBB\xBF{\"a\":\"1\"}", R"({"a":"1"})"},
      {R"({"a":"1","n":5})", "{}"},
      {R"({"a":null})", "{}"},
      {R"({"a":{"b":"c"}})", "{}"},
      {R"(["a","b"])", "{}"},
      {R"("text")", "{}"},
      {R"({"a":"1",)", "{}"},
      {"not json", "{}"},
  };
  for (const auto& c : cases) {
    for (auto& b : backups()) fs::remove(b);
    write_file(file(), c.text);
    Json expect_a = c.repaired == "{}" ? Json(nullptr) : Json("1");
    EXPECT_EQ(get("a"), expect_a) << c.text;
    EXPECT_EQ(read_file(file()), c.repaired) << c.text;
    auto b = backups();
    ASSERT_EQ(b.size(), 1u) << c.text;
    EXPECT_EQ(read_file(b[0]), c.text);
    // The repaired file is read as it stands from then on.
    EXPECT_EQ(get("a"), expect_a);
    EXPECT_EQ(backups().size(), 1u);
  }
  // A repair by a writing command goes on with the salvaged store.
  write_file(file(), R"({"a":"1"}xx)");
  t.ok("set_preference", {{"key", "b"}, {"value", "2"}});
  EXPECT_EQ(read_file(file()), R"({"a":"1","b":"2"})");
}

TEST_F(Preferences, FileThatIsNotUtf8IsRepairedLikeADamagedOne) {
  struct Case {
    std::string text;
    std::string repaired;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {"\xFF", "{}"},
      {"{\"a\":\"caf\xE9\"}", "{}"},
      {"{\"a\":\"1\"}\xFF\xFE", R"({"a":"1"})"},  // the leading object is salvaged
  };
  for (const auto& c : cases) {
    for (const auto& b : backups()) fs::remove(b);
    write_file(file(), c.text);
    EXPECT_EQ(get("b"), nullptr) << c.text;
    EXPECT_EQ(read_file(file()), c.repaired);
    auto b = backups();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(read_file(b[0]), c.text);
    // Repaired for good: the next call reads it as it stands.
    t.ok("set_preference", {{"key", "b"}, {"value", "2"}});
    EXPECT_EQ(get("b"), "2");
    EXPECT_EQ(backups().size(), 1u);
  }
}

TEST_F(Preferences, FailedWriteLeavesTheFileAsItWas) {
  t.ok("set_preference", {{"key", "a"}, {"value", "1"}});
  std::string e;
  {
    // A file-size limit of one byte makes every write of this process fail.
    FileSizeLimit limit(1);
    e = t.error("set_preference", {{"key", "a"}, {"value", "2"}});
  }
  EXPECT_EQ(e, "Failed to write temporary preferences: File too large");
  EXPECT_EQ(read_file(file()), R"({"a":"1"})");
  // The failed write took its temporary with it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.host.data_dir()), fs::directory_iterator()), 1);

  // The same for the backup of a damaged file: its error is answered, the file stays.
  write_file(file(), "{\"a\":\"1\"}x");
  {
    FileSizeLimit limit(1);
    e = t.error("get_preference", {{"key", "a"}});
  }
  EXPECT_EQ(e.rfind("Failed to back up corrupted preferences to " + (t.host.data_dir() / "preferences.corrupt-").string(), 0),
            0u)
      << e;
  EXPECT_EQ(read_file(file()), "{\"a\":\"1\"}x");
}

// Each repair keeps a backup of its own, also within one second (the backup name has
// second resolution): with the names of this second and the next ones taken, a new
// name is picked, never an earlier backup overwritten. Each repair says so on
// standard error.
TEST_F(Preferences, EveryRepairKeepsItsOwnBackup) {
  fs::create_directories(t.host.data_dir());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto s = now; s < now + 3; ++s)
    write_file(t.host.data_dir() / ("preferences.corrupt-" + std::to_string(s) + ".json"), "earlier");
  for (const std::string damaged : {"{\"a\":\"1\"}x", "not json", "{\"a\":5}"}) {
    write_file(file(), damaged);
    ::testing::internal::CaptureStderr();
    get("a");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("was damaged; kept it as " + (t.host.data_dir() / "preferences.corrupt-").string()),
              std::string::npos)
        << log;
  }
  std::multiset<std::string> contents;
  for (const auto& b : backups()) contents.insert(read_file(b));
  EXPECT_EQ(contents, (std::multiset<std::string>{"earlier", "earlier", "earlier", "{\"a\":\"1\"}x", "not json",
                                                  "{\"a\":5}"}));
}
