// The storage and preferences locks after a holder ended abnormally (own executable:
// the locks are process-wide and stay unusable once poisoned).
#include <gtest/gtest.h>

#include <stdexcept>

#include "preferences.hpp"
#include "storage.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

// Both tests break a process-wide lock by letting an exception unwind the scope that holds its
// guard, then check that the commands behind that lock answer with a fixed error text and leave
// the file on disk as it was. Data is written before the break, because no save gets through
// afterwards. The broken state outlasts the test, so the preferences test relies on a lock of its
// own.
TEST(StorageLock, BrokenByAnAbnormalEndForEveryCommandAndUser) {
  TestCore t;
  t.sign_in("user-1");
  t.ok("save_project_record", {{"projectId", "p1"}, {"project", 1}});

  // An error text answered by a command leaves the lock usable.
  EXPECT_EQ(t.error("load_media_metadata", {{"projectId", "p1"}, {"mediaId", ""}}), "media_id cannot be empty");
  EXPECT_EQ(t.ok("load_project_record", {{"projectId", "p1"}}), 1);

  try {
    // The guard has to live inside the try block: the throw then destroys it during unwinding,
    // which is what marks the lock as broken. Releasing it normally first would leave the lock
    // usable.
    auto guard = storage::STORAGE_LOCK.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }

  const std::vector<std::pair<std::string, Json>> calls = {
      {"migrate_legacy_storage_to_user", Json::object()},
      {"save_project_record", {{"projectId", "p1"}, {"project", 2}}},
      {"load_project_record", {{"projectId", "p1"}}},
      {"load_all_project_records", Json::object()},
      {"list_project_record_ids", Json::object()},
      {"delete_project_record", {{"projectId", "p1"}}},
      {"clear_project_records", Json::object()},
      {"save_media_metadata", {{"projectId", "p1"}, {"mediaId", "m"}, {"metadata", 1}}},
      {"load_media_metadata", {{"projectId", "p1"}, {"mediaId", "m"}}},
      {"load_all_media_metadata", {{"projectId", "p1"}}},
      {"delete_media_metadata", {{"projectId", "p1"}, {"mediaId", "m"}}},
      {"clear_media_metadata", {{"projectId", "p1"}}},
      {"clear_all_media_metadata", Json::object()},
      {"load_folders", Json::object()},
      {"save_folders", {{"folders", Json::array()}}},
      {"save_word_timing_artifact", {{"projectId", "p1"}, {"jobId", "j"}, {"artifact", 1}}},
      {"load_word_timing_artifact", {{"projectId", "p1"}, {"jobId", "j"}}},
  };
  // user-2 took no part in the failure, yet gets the same error, since one lock serves all users.
  for (const std::string user : {"user-1", "user-2"}) {
    t.sign_in(user);
    for (const auto& [name, args] : calls) EXPECT_EQ(t.error(name, args), "Failed to acquire storage lock") << name;
  }
  // The user check still comes first; the record on disk is untouched.
  t.ok("clear_current_user");
  EXPECT_EQ(t.error("load_folders"), "No user is currently authenticated. Please log in.");
  // Still 1 from the first save: neither the refused save of 2 nor the refused delete and clear
  // reached the file.
  EXPECT_EQ(read_file(t.host.data_dir() / "users" / "user-1" / "storage" / "projects" / "p1.json"), "1");
  // Other modules don't share the lock.
  EXPECT_EQ(t.ok("ping"), "pong");
}

TEST(PreferencesLock, BrokenByAnAbnormalEnd) {
  TestCore t;
  t.ok("set_preference", {{"key", "a"}, {"value", "1"}});
  try {
    auto guard = preferences::PREFERENCES_LOCK.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(t.error("get_preference", {{"key", "a"}}), "Failed to acquire preferences lock");
  EXPECT_EQ(t.error("set_preference", {{"key", "a"}, {"value", "2"}}), "Failed to acquire preferences lock");
  EXPECT_EQ(t.error("remove_preference", {{"key", "a"}}), "Failed to acquire preferences lock");
  // The refused set would have left "2" and the refused remove no key at all.
  EXPECT_EQ(read_file(t.host.data_dir() / "preferences.json"), R"({"a":"1"})");
}
