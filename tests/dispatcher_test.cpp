/*
 * Sends commands through a TestCore and checks that each call comes back as a value or an error
 * text, also when the command body or a job inside it throws. The sign-in tests change the user
 * through commands and then read the core's own UserState, so the order of calls within a test
 * matters. Args, UserState and Runtime are also tested on their own: Args reports a bad argument
 * by throwing ArgError, and Runtime turns a failed job into a CommandError whose text becomes the
 * answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/user_state.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

TEST(Dispatcher, AnswersInlineCommands) {
  TestCore t;
  EXPECT_EQ(t.ok("ping"), "pong");
  EXPECT_EQ(t.ok("get_platform"), "linux");
}

TEST(Dispatcher, RejectsUnknownCommandNames) {
  TestCore t;
  // Names are matched exactly, so "Ping" is unknown although "ping" is answered, and an empty name
  // is an ordinary unknown one.
  for (const char* name : {"nope", "Ping", "", "plugin:fs|read"}) {
    std::string e = t.error(name);
    EXPECT_NE(e.find("not found"), std::string::npos) << name << ": " << e;
  }
}

TEST(Dispatcher, EveryKnownCommandIsAnsweredEvenUnsignedIn) {
  // Whatever is built so far, each of the known names answers (result or error).
  TestCore t;
  for (const char* name : {"ensure_filesystem_layout", "delete_project_artifacts", "resolve_source_media"}) {
    // An empty argument object and no signed-in user: which of the two kinds comes back is left
    // open, but any other kind fails.
    Reply r = t.call(name, Json::object());
    EXPECT_TRUE(r.kind == Reply::Kind::Error || r.kind == Reply::Kind::Json) << name;
  }
}

struct UserIdCase {
  Json args;
  std::string expected_error;  // empty: success
};

TEST(SetCurrentUser, ValidatesIds) {
  const std::vector<UserIdCase> cases = {
      {{{"userId", "Abc-DEF_123"}}, ""},
      {{{"userId", ""}}, "user_id cannot be empty"},
      {{{"userId", "a/b"}}, "user_id contains unsupported characters"},
      {{{"userId", "a.b"}}, "user_id contains unsupported characters"},
      {{{"userId", "a b"}}, "user_id contains unsupported characters"},
      {{{"userId", "é"}}, "user_id contains unsupported characters"},
  };
  for (const auto& c : cases) {
    // A new core for each case, so no user signed in by an earlier case can influence the result.
    TestCore t;
    Reply r = t.call("set_current_user", c.args);
    if (c.expected_error.empty()) {
      EXPECT_EQ(r.kind, Reply::Kind::Json) << c.args.dump();
    } else {
      EXPECT_EQ(r.error_message(), c.expected_error) << c.args.dump();
    }
  }
}

TEST(SetCurrentUser, BadArgumentIsRejectedAndKeepsTheSignedInUser) {
  TestCore t;
  t.sign_in("first");
  // A number, a null, no argument at all, and the snake_case spelling, which does not count as
  // userId. The message has to name both the argument and the command.
  for (Json args : {Json{{"userId", 5}}, Json{{"userId", nullptr}}, Json::object(), Json{{"user_id", "x"}}}) {
    std::string e = t.error("set_current_user", args);
    EXPECT_NE(e.find("userId"), std::string::npos) << e;
    EXPECT_NE(e.find("set_current_user"), std::string::npos) << e;
  }
  // Raw bytes instead of a JSON object are rejected too.
  Reply r = t.core.call("set_current_user", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  // After five refused calls the first user is still there, so a rejected argument must not touch
  // the state.
  EXPECT_EQ(*get_current_user_id(t.core.states().get<UserState>()), "first");
}

TEST(SetCurrentUser, SecondSignInReplacesAndClearSignsOut) {
  TestCore t;
  // A reference into the core's own state, so the commands below change what it shows.
  auto& users = t.core.states().get<UserState>();
  EXPECT_EQ(get_current_user_id(users).error(), "No user is currently authenticated. Please log in.");
  t.sign_in("one");
  t.sign_in("two");
  EXPECT_EQ(*get_current_user_id(users), "two");
  EXPECT_TRUE(t.ok("clear_current_user").is_null());
  // A command that needs a user reports the same text as the direct lookup, which ties sign-out to
  // what commands see.
  EXPECT_EQ(t.error("ensure_filesystem_layout"), "No user is currently authenticated. Please log in.");
  EXPECT_TRUE(t.ok("clear_current_user").is_null());  // clearing twice is fine
}

TEST(UserState, PoisonedLockFailsEveryOperation) {
  UserState state;
  try {
    // The throw leaves this block while the guard is held; unwinding then releases it during an
    // exception, which marks the lock as poisoned.
    auto guard = state.user_id.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Setting and clearing fail too, so a new sign-in does not bring a poisoned state back into use.
  EXPECT_EQ(set_current_user(state, "a").error(), "Failed to acquire user state lock");
  EXPECT_EQ(clear_current_user(state).error(), "Failed to acquire user state lock");
  EXPECT_EQ(get_current_user_id(state).error(), "Failed to acquire user state lock");
}

TEST(Args, ExtractsTypedValuesWithRejectionTexts) {
  Payload p = Json{{"s", "x"}, {"n", 5}, {"neg", -1}, {"f", 2.5}, {"b", true}, {"nul", nullptr}, {"big", 70000}};
  // Args is given a pointer to the payload, so `p` has to outlive `a`.
  Args a("cmd_x", &p);
  EXPECT_EQ(a.required<std::string>("s"), "x");
  EXPECT_EQ(a.required<std::uint32_t>("n"), 5u);
  // An integer may be read as a double, but not the other way round: 2.5 as an unsigned integer is
  // among the rejections below.
  EXPECT_EQ(a.required<double>("n"), 5.0);
  EXPECT_EQ(a.required<double>("f"), 2.5);
  EXPECT_TRUE(a.required<bool>("b"));
  // For an optional argument null and absent mean the same. value() tells them apart: it hands
  // back a null that was given and rejects a key that is missing.
  EXPECT_FALSE(a.optional<std::string>("nul").has_value());
  EXPECT_FALSE(a.optional<std::string>("absent").has_value());
  EXPECT_TRUE(a.value("nul").is_null());

  struct Bad {
    std::function<void()> read;
    std::string key;
  };
  // 70000 is above 65535, the most a 16-bit value holds, and -1 does not fit an unsigned type;
  // both are refused instead of wrapping. An optional argument of the wrong type is refused too,
  // not taken as absent.
  const std::vector<Bad> bad = {
      {[&] { a.required<std::string>("n"); }, "n"},        {[&] { a.required<std::uint32_t>("f"); }, "f"},
      {[&] { a.required<std::uint32_t>("neg"); }, "neg"},  {[&] { a.required<std::uint16_t>("big"); }, "big"},
      {[&] { a.required<std::string>("nul"); }, "nul"},    {[&] { a.required<bool>("absent"); }, "absent"},
      {[&] { a.optional<std::uint32_t>("s"); }, "s"},      {[&] { a.value("absent"); }, "absent"},
  };
  for (const auto& c : bad) {
    try {
      c.read();
      ADD_FAILURE() << "no rejection for " << c.key;
    } catch (const ArgError& e) {
      std::string m = e.what();
      // The backticks are part of the search, since a bare key such as "n" or "s" would be found
      // in almost any message.
      EXPECT_NE(m.find("`" + c.key + "`"), std::string::npos) << m;
      EXPECT_NE(m.find("cmd_x"), std::string::npos) << m;
    }
  }
}

TEST(Runtime, BlockingJobFailureBecomesPanicText) {
  Runtime rt;
  try {
    // The job's label starts the text, followed by "task panicked" and the exception's own
    // message.
    rt.blocking("Waveform", []() -> int { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "Waveform task panicked: boom");
  }
  // An error value raised by the job is passed on unchanged.
  try {
    // A CommandError is already an answer meant for the caller, so neither the label nor the panic
    // wording is put in front of it.
    rt.blocking("Waveform", []() -> int { throw CommandError("Failed to open: x"); });
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "Failed to open: x");
  }
  EXPECT_EQ(rt.blocking("Sum", [] { return 2 + 2; }), 4);
}

TEST(Runtime, TasksRunConcurrentlyOffTheCallingThread) {
  Runtime rt;
  // `inside` counts the tasks running now, `peak` the most seen at once.
  std::atomic<int> inside{0}, peak{0};
  auto caller = std::this_thread::get_id();
  std::atomic<bool> off_thread{true};
  for (int i = 0; i < 8; ++i) {
    rt.spawn([&] {
      if (std::this_thread::get_id() == caller) off_thread = false;
      int now = ++inside;
      int p = peak.load();
      // Raises the peak without losing a higher value from another task: a failed exchange reloads
      // `p`, and the loop ends once the peak is at least `now`.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Stays until another task has come in alongside (a generous bound only guards
      // against a pool that runs one task at a time).
      for (int i = 0; i < 60000 && peak.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --inside;
    });
  }
  // The tasks hold references to this function's locals, so they must all be done before the
  // results are read and before the function returns.
  rt.wait_idle();
  EXPECT_TRUE(off_thread);
  EXPECT_GT(peak.load(), 1);
}

// A task body that throws something other than an error value still answers, and a
// failed blocking job answers the task-panicked text.
TEST(Dispatcher, TaskThatThrowsIsStillAnswered) {
  TestCore t;
  // resolve_source_media with a bytes payload throws inside argument extraction on the
  // worker; a body throwing std::bad_alloc-like exceptions is covered by the generic path.
  Reply r = t.core.call("resolve_source_media", std::vector<std::uint8_t>{1});
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_NE(r.error_message().find("bytes payload"), std::string::npos) << r.text;

  // The body throws a standard exception instead of a CommandError; its message still has to reach
  // the caller.
  t.core.registry().replace("join_cue_texts", [](CommandContext&) -> Reply { throw std::out_of_range("index 7"); });
  r = t.call("join_cue_texts");
  ASSERT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_NE(r.error_message().find("index 7"), std::string::npos) << r.text;

  // Here the failure starts in a job inside the body: ctx.blocking raises the panic text, and the
  // answer must carry it word for word.
  t.core.registry().replace("vad_chunk_audio", [](CommandContext& ctx) -> Reply {
    ctx.blocking("VAD chunking", []() -> int { throw std::runtime_error("model exploded"); });
    return Reply::null();
  });
  EXPECT_EQ(t.error("vad_chunk_audio"), "VAD chunking task panicked: model exploded");
}
