/*
 * Backs a test with a throwaway directory tree and records what the core under test reports.
 * Emitted events and opened URLs are appended under one mutex, a condition variable wakes a test
 * waiting for an event name, and the getters return copies that stay valid after the lock is
 * released. The core wrapper parses a command's reply, or extracts its error, and marks the test
 * failed when the other kind arrives.
 */
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace tessaline::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (;;) {
    auto candidate = base / ("tessaline-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // An existing name makes this answer false and a new one is drawn, so the destructor only ever
    // deletes a directory this object made.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have removed, then delete.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// root_ is declared first, so it exists when the other two paths derive from it. Neither
// subdirectory is created here.
TestHost::TestHost() : data_(root_.path() / "data"), cache_(root_.path() / "cache") {}

void TestHost::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  cv_.notify_all();
}

Status TestHost::open_url(const std::string& url) {
  std::lock_guard<std::mutex> l(mutex_);
  opened_.push_back(url);
  return ok();
}

std::vector<Event> TestHost::events() const {
  std::lock_guard<std::mutex> l(mutex_);
  return events_;
}

void TestHost::clear_events() {
  std::lock_guard<std::mutex> l(mutex_);
  events_.clear();
}

bool TestHost::wait_for_event(const std::string& name, int timeout_ms) const {
  std::unique_lock<std::mutex> l(mutex_);
  // The predicate runs before the first wait, so an event emitted earlier counts too. Clear the
  // events first to wait for a fresh one.
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
    for (auto& e : events_)
      if (e.name == name) return true;
    return false;
  });
}

std::vector<std::string> TestHost::opened_urls() const {
  std::lock_guard<std::mutex> l(mutex_);
  return opened_;
}

Json TestCore::ok(const std::string& name, Json args) {
  Reply r = call(name, std::move(args));
  EXPECT_EQ(r.kind, Reply::Kind::Json) << name << " failed: " << r.text;
  // EXPECT_EQ does not leave the function, so an error text must be kept from the parser.
  if (r.kind != Reply::Kind::Json) return Json();
  return Json::parse(r.text);
}

std::string TestCore::error(const std::string& name, Json args) {
  Reply r = call(name, std::move(args));
  EXPECT_EQ(r.kind, Reply::Kind::Error) << name << " unexpectedly answered: " << r.text;
  return r.error_message();
}

void TestCore::sign_in(const std::string& user) { ok("set_current_user", {{"userId", user}}); }

int sh(const std::string& command_line) {
  int rc = std::system(command_line.c_str());
  if (rc == -1) return -1;
  return WEXITSTATUS(rc);
}

std::string sh_output(const std::string& command_line) {
  std::string out;
  FILE* p = popen(command_line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path invoke_tool_path() { return TESSALINE_INVOKE_PATH; }

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  struct rlimit now {};
  ::getrlimit(RLIMIT_FSIZE, &now);
  // Only the soft limit changes; with the hard one untouched, the destructor may raise it again
  // without privileges.
  previous_soft_ = now.rlim_cur;
  // The default action of SIGXFSZ ends the process; ignored, the write fails with an error
  // instead.
  previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  now.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &now), 0);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit now {};
  ::getrlimit(RLIMIT_FSIZE, &now);
  now.rlim_cur = previous_soft_;
  ::setrlimit(RLIMIT_FSIZE, &now);
  ::signal(SIGXFSZ, previous_handler_);
}

}  // namespace tessaline::testing
