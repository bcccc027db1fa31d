// The remote-service proxy commands against real servers on 127.0.0.1: a cpp-httplib
// server for well-formed exchanges, and a bare socket for answers no HTTP server gives
// on purpose (none at all, a head without its body, a body cut short).
#include "backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/client.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// One request as the server saw it.
struct Seen {
  // The header container of cpp-httplib compares names without regard to case, so
  // has("content-type") and has("Content-Type") give the same answer. The files map is keyed by
  // the name of the form part.
  std::string method, target, path, body;
  httplib::Headers headers;
  httplib::MultipartFormDataMap files;

  bool has(const std::string& h) const { return headers.find(h) != headers.end(); }
  // An absent header and one with an empty value both come back as "". A test that has to tell
  // them apart asks has() as well.
  std::string header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A cpp-httplib server on a free loopback port that records every request.
class HttpServer {
 public:
  HttpServer() {
    // The one handler behind all the routes: it records the request first and answers afterwards,
    // so a client that holds its reply can count on finding the request in seen().
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Handler answer;
      {
        std::lock_guard<std::mutex> l(mutex_);
        seen_.push_back({req.method, req.target, req.path, req.body, req.headers, req.files});
        // The handler is copied under the lock and called outside it. Server threads would
        // otherwise wait for one another here, and UploadsRunSideBySide, whose handler blocks
        // until three requests are in, could not succeed.
        answer = handler_;
      }
      if (answer) {
        answer(req, res);
      } else {
        // Several tests compare a reply with {"ok":true} to show that an ordinary request went
        // through, so a change to this default breaks them.
        res.set_content(R"({"ok":true})", "application/json");
      }
    };
    // PATCH is routed as well, although the command refuses it: if one were sent after all, it
    // would show up in seen() instead of ending in an unrecorded 404.
    svr_.Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h).Patch(".*", h);
    // A loaded machine can keep the client from reading for longer than the library's
    // 5 s default; a write that gives up then cuts a large body short.
    svr_.set_write_timeout(60, 0);
    // Binding here and listening in the thread makes the port known before the constructor
    // returns, so base() is valid from then on.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave join() waiting.
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The accept loop runs on thread_ and uses svr_, so the loop has to end and the thread be joined
  // before the members are destroyed. A joinable std::thread that is destroyed terminates the
  // process.
  ~HttpServer() {
    svr_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Takes effect for requests that arrive from now on; one already being answered keeps its own
  // copy of the old handler. Passing nullptr brings the default answer back. Whatever h captures
  // by reference has to outlive the requests it answers.
  void answer(Handler h) {
    std::lock_guard<std::mutex> l(mutex_);
    handler_ = std::move(h);
  }
  // Returns a copy, so a test can look through the list without the lock while server threads may
  // still append to it.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> l(mutex_);
    return seen_;
  }
  // Forgets the recorded requests but leaves the handler in place. Tests that loop over cases call
  // it so that a check for exactly one request counts the current case alone.
  void clear() {
    std::lock_guard<std::mutex> l(mutex_);
    seen_.clear();
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_ and handler_, which server threads and the test thread share. It is mutable
  // because seen() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  Handler handler_;
};

// A listening socket on a free loopback port. Without a script it never accepts (the
// kernel completes the connection, nobody answers); with one, each accepted connection
// gets the script after its request head has been read.
class RawServer {
 public:
  // Gets the connection and what has been read of the request (at least its head).
  using Script = std::function<void(int fd, std::string& request)>;
  explicit RawServer(Script script = nullptr) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel for a free port; getsockname
    // then writes the chosen one back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // With no script there is no thread and no accept: a client connects into the backlog, sends
    // what the socket buffers take and hears nothing back.
    if (script_) thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    // The join also waits for a script that is still running, so scripts have to end by
    // themselves. The listening descriptor is closed only after the join; closed earlier, its
    // number could be given to another file while serve() still uses it.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // send() may take just part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has gone
  // away into an error return; without it SIGPIPE would by default end the test process. A failed
  // send is dropped silently, since some clients are expected to hang up.
  static void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads the rest of a request whose body has a Content-Length.
  static void read_body(int fd, std::string& request) {
    // The request must already hold the blank line that ends its head, because the length of the
    // whole request is worked out from that position.
    auto head_end = request.find("\r\n\r\n");
    std::size_t length = 0;
    // Header names may be written in any case, so the search runs on a lower-cased copy of the
    // head; the request itself stays as it was sent.
    std::string lower = request.substr(0, head_end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break pins the match to the start of a header line. The pattern is 17
    // characters long, 2 for the line break and 15 for the name and its colon, so at + 18 also
    // steps over the blank after the colon. Without the header the length stays 0 and no more is
    // read.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 18));
    char buf[4096];
    // The complete request is the head, 4 bytes of blank line and the body. With head_end at 120
    // and a length of 7 the loop reads until 131 bytes are there; part of the body often came in
    // with the head and counts already.
    while (request.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits until the peer closes the connection (or 10 s pass).
  static void wait_for_close(int fd) {
    // The limit applies to a single recv and starts anew with the next one. It makes sure that a
    // script waiting on a quiet peer ends at some point, so that the destructor can join the
    // thread.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    // Incoming bytes are thrown away. The loop ends at 0 when the peer closes and at -1 on a
    // time-out or an error.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  // Connections are served one after another: the next one stays in the backlog until the script
  // for the current one has returned. Tests that need parallel requests use HttpServer instead.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor has shut the listening socket down, and that is how the
      // thread ends.
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A single recv can carry bytes from beyond the blank line, so head may already hold some or
      // all of the body. The script gets these too, and read_body carries on from there.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The connection is closed as soon as the script returns. A script therefore gives a cut
      // answer by sending less than it announced, and no answer by returning at once.
      script_(c, head);
      ::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port on which nothing listens.
int closed_port() {
  // Binding to port 0 makes the kernel pick a port that is free at the moment, and closing the
  // socket hands it back. The socket was never listening, so a connect to the returned number
  // finds nobody there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Searching backwards from position 0 can match at the very start alone, so a long text is not
// scanned. An empty prefix matches everything.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Every byte value, and the sequences a multipart body is made of.
std::string binary_bytes() {
  // The result has 256 + 18 + 256 = 530 bytes. It begins with a zero byte, so code that treated it
  // as a C string would see an empty text, and the marker in the middle could be taken for the end
  // of a part by a careless multipart writer or reader.
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  s += "\r\n--boundary\r\n\r\n--";
  for (int i = 255; i >= 0; --i) s.push_back(static_cast<char>(i));
  return s;
}

// The loop variable is unsigned, so byte 0xFF becomes 255. A signed char would give -1, which
// write_temp_upload_file refuses.
Json byte_list(std::string_view s) {
  Json a = Json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

// The reverse of byte_list: it turns the number list that fetch_remote_file_bytes answers with
// back into bytes, for instance [97,98] into "ab".
std::string bytes_of(const Json& list) {
  std::string s;
  for (const Json& b : list) s.push_back(static_cast<char>(b.get<int>()));
  return s;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own core and with a
// server that has recorded nothing and gives the default answer.
struct Backend : ::testing::Test {
  TestCore t;
  HttpServer server;

  // Adds the server's address only where the test gave none, so a test can still aim at another
  // one.
  Json request(Json args) {
    if (!args.contains("baseUrl")) args["baseUrl"] = server.base();
    return args;
  }
  fs::path uploads() const { return t.host.cache_dir() / "backend-uploads"; }
  // A file in the uploads directory, written by the command that writes them.
  fs::path temp_upload(const std::string& name, std::string_view bytes) {
    // The real command writes the file, so its name on disk is a number, a dash and the cleaned
    // name. Tests have to use the returned path and cannot build it from the name they passed in.
    return fs::path(t.ok("write_temp_upload_file", {{"fileName", name}, {"data", byte_list(bytes)}}).get<std::string>());
  }
  // The arguments of a complete upload. The token is always "tok", so a test that points baseUrl
  // at plain http on another machine meets the token refusal before anything else about the
  // address matters.
  Json form(const fs::path& file, bool remove, Json fields = Json::object(), Json mime = "audio/wav") {
    return {{"baseUrl", server.base()},
            {"path", "/upload"},
            {"payload",
             {{"fields", fields},
              {"file",
               {{"fieldName", "audio"},
                {"fileName", "chunk_0.wav"},
                {"mimeType", mime},
                {"filePath", file.string()},
                {"deleteAfterUpload", remove}}}}},
            {"authToken", "tok"}};
  }
};

}  // namespace

// ---- JSON requests ----------------------------------------------------------------

TEST_F(Backend, JsonRequestAddressMethodBodyAndToken) {
  // One request and what the server must see of it. A null token leaves the authToken key out,
  // while "" passes an empty token, which still produces an Authorization header.
  struct Case {
    std::string base_suffix, path, method;
    Json body;  // a missing "body" key stands for absent
    Json token;
    std::string want_method, want_target, want_body;
    bool want_content_type;
    std::string want_auth;  // "-" for no Authorization header
  };
  // Trailing slashes of the base are dropped: a base ending in "//" and the path "/subtitles/jobs"
  // arrive as "/subtitles/jobs". The method goes out in upper case. A null body sends neither body
  // nor content type, whereas false, 0 and {} are real JSON values and are sent. Object keys come
  // out sorted.
  const std::vector<Case> cases = {
      {"//", "/subtitles/jobs", "GET", nullptr, "tok", "GET", "/subtitles/jobs", "", false, "Bearer tok"},
      {"/", "/jobs/7?include=words&x=1", "get", nullptr, nullptr, "GET", "/jobs/7?include=words&x=1", "", false, "-"},
      {"", "/jobs", "post", Json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}, "", "POST", "/jobs", R"({"a":{"c":3,"d":2},"b":1})",
       true, "Bearer"},  // the test server drops trailing blanks; the wire test sees "Bearer "
      {"", "/jobs", "POST", nullptr, "tok", "POST", "/jobs", "", false, "Bearer tok"},
      {"", "/jobs/1", "Put", false, nullptr, "PUT", "/jobs/1", "false", true, "-"},
      {"", "/jobs/1", "PUT", nullptr, nullptr, "PUT", "/jobs/1", "", false, "-"},
      {"", "/jobs/1", "delete", 0, nullptr, "DELETE", "/jobs/1", "0", true, "-"},
      {"", "/jobs/1", "DELETE", nullptr, nullptr, "DELETE", "/jobs/1", "", false, "-"},
      {"", "/jobs", "GET", Json::object(), nullptr, "GET", "/jobs", "{}", true, "-"},
      {"", "/jobs", "POST", "text", nullptr, "POST", "/jobs", R"("text")", true, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " body " + c.body.dump());
    server.clear();
    // The body key is present in each case, if need be as null. JsonRequestAbsentBodyAndTokenKeys
    // covers the call without it.
    Json args = {{"baseUrl", server.base() + c.base_suffix}, {"path", c.path}, {"method", c.method}, {"body", c.body}};
    if (!c.token.is_null()) args["authToken"] = c.token;
    EXPECT_EQ(t.ok("backend_json_request", args), Json({{"ok", true}}));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want_method);
    EXPECT_EQ(seen[0].target, c.want_target);
    if (c.want_method == "GET") {
      // The test server does not read bodies of GET requests; its length is announced.
      EXPECT_EQ(seen[0].has("Content-Length"), !c.want_body.empty());
      if (!c.want_body.empty()) {
        EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(c.want_body.size()));
      }
    } else {
      EXPECT_EQ(seen[0].body, c.want_body);
    }
    EXPECT_EQ(seen[0].has("Content-Type"), c.want_content_type);
    if (c.want_content_type) {
      EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    }
    // The presence check is needed because header() returns "" for a missing header too.
    if (c.want_auth == "-") {
      EXPECT_FALSE(seen[0].has("Authorization"));
    } else {
      EXPECT_EQ(seen[0].header("Authorization"), c.want_auth);
    }
    // libcurl can add "Expect: 100-continue" on its own and then hold the body back while it waits
    // for the server's go-ahead, which costs time with servers that ignore it.
    EXPECT_FALSE(seen[0].has("Expect"));
  }
}

TEST_F(Backend, JsonRequestAbsentBodyAndTokenKeys) {
  EXPECT_EQ(t.ok("backend_json_request", {{"baseUrl", server.base()}, {"path", "/p"}, {"method", "GET"}}),
            Json({{"ok", true}}));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has("Authorization"));
  EXPECT_FALSE(seen[0].has("Content-Type"));
}

TEST_F(Backend, UnsupportedMethodIsRefusedBeforeSending) {
  // The method is upper-cased before it is checked, but not trimmed: "get " becomes "GET " and is
  // refused, and "" gives a message that ends after the colon and blank.
  for (std::string m : {"patch", "PATCH", "head", "", "get "}) {
    std::string upper = m;
    // toupper is undefined for negative values other than EOF, hence the detour through unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(t.error("backend_json_request", request({{"path", "/jobs"}, {"method", m}, {"authToken", "t"}})),
              "Unsupported HTTP method: " + upper);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Backend, JsonRequestAnswers) {
  struct Case {
    int status;
    std::string body;
    bool success;
    std::string want;  // the JSON text answered, or the error text (prefix for parse errors)
  };
  // Statuses 200 to 299 count as success, so 299 with null is an answer and 300 is an error. A
  // success body must be exactly one JSON value, which an empty 204 and "{} {}" are not. An error
  // status reports the string under "error", even an empty one; where there is no such string,
  // because the body is an array, no JSON or has an object there, the status is reported instead.
  const std::vector<Case> cases = {
      {200, R"({"jobId":"j1","words":[{"w":"a"}]})", true, R"({"jobId":"j1","words":[{"w":"a"}]})"},
      {201, R"([1,"two",null])", true, R"([1,"two",null])"},
      {200, R"("just text")", true, R"("just text")"},
      {299, "null", true, "null"},
      {200, R"({"z":1,"a":2})", true, R"({"a":2,"z":1})"},
      {204, "", false, "Failed to parse backend response JSON: "},
      {200, "not json", false, "Failed to parse backend response JSON: "},
      {200, "{} {}", false, "Failed to parse backend response JSON: "},
      {404, R"({"error":"Job not found"})", false, "Job not found"},
      {400, R"({"error":""})", false, ""},
      {404, R"({"error":{"message":"nested"}})", false, "Backend request failed with status 404"},
      {404, "Not Found", false, "Backend request failed with status 404"},
      {404, "", false, "Backend request failed with status 404"},
      {502, R"(["error"])", false, "Backend request failed with status 502"},
      {300, R"({"error":"multiple"})", false, "multiple"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The handler refers to the current case. It is replaced at the top of the next round before
    // another request goes out.
    server.answer([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    Reply r = t.call("backend_json_request", request({{"path", "/jobs"}, {"method", "GET"}}));
    if (c.success) {
      ASSERT_FALSE(r.is_error()) << r.text;
      // The raw text is compared, not the parsed value, so the sorted key order is checked as
      // well: {"z":1,"a":2} comes back as {"a":2,"z":1}.
      EXPECT_EQ(r.text, c.want);
    } else if (starts_with(c.want, "Failed to parse")) {
      ASSERT_TRUE(r.is_error());
      EXPECT_TRUE(starts_with(r.error_message(), c.want)) << r.error_message();
      // The parser's own explanation must follow the prefix. Its wording is left open.
      EXPECT_GT(r.error_message().size(), c.want.size());
    } else {
      ASSERT_TRUE(r.is_error()) << r.text;
      EXPECT_EQ(r.error_message(), c.want);
    }
  }
}

TEST_F(Backend, RepliesNestedTooDeeplyAreErrorsNamingTheRequest) {
  // arrays(2) is "[[]]": n opening and n closing brackets give a valid text that is n levels deep.
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Depths like these can exhaust the stack of a parser that calls itself once per level, which
  // would take the whole process down instead of giving an error. Objects are tried as well as
  // arrays because a parser may handle them on another path.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "0" + std::string(100000, '}');
  TempDir d;
  write_file(d / "chunk.wav", "RIFF");
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string answer;  // the JSON text answered, or "!" + the error
  };
  // The limit is tested from both sides: 256 levels pass unchanged, 257 fail. With status 500 the
  // status decides and the depth of the body does not show in the error.
  const std::vector<Case> cases = {
      {"100,000 arrays", arrays(100000), 200, "!deep"},
      {"100,000 objects", objects, 200, "!deep"},
      {"257 levels", arrays(257), 200, "!deep"},
      {"256 levels", arrays(256), 200, arrays(256)},
      {"an error status with a deep body", arrays(100000), 500, "!Backend request failed with status 500"},
  };
  // Both commands read an answer under the same rules, so each case runs through both.
  for (const bool upload : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (upload ? " (upload)" : " (JSON request)"));
      server.answer([&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "application/json");
      });
      // The lower-case method and the query are there for the check below: the error names the
      // request as "GET" and ".../deep", so a token in the query does not end up in a message.
      Reply r = upload ? t.call("post_backend_form_data", form(d / "chunk.wav", false))
                       : t.call("backend_json_request", request({{"path", "/deep?token=secret"}, {"method", "get"}}));
      if (c.answer[0] != '!') {
        ASSERT_FALSE(r.is_error()) << r.error_message();
        EXPECT_EQ(r.text, c.answer);
      } else if (c.answer == "!deep") {
        // The text may be 200,000 characters long, so a failure prints only the beginning.
        ASSERT_TRUE(r.is_error()) << r.text.substr(0, 100);
        const std::string target = upload ? "POST " + server.base() + "/upload" : "GET " + server.base() + "/deep";
        EXPECT_EQ(r.error_message(),
                  "Failed to parse backend response JSON: nesting deeper than 256 levels in the answer to " + target);
      } else {
        EXPECT_EQ(r.error_message(), c.answer.substr(1));
      }
      // The process goes on.
      server.answer(nullptr);
      EXPECT_EQ(t.ok("backend_json_request", request({{"path", "/next"}, {"method", "GET"}})), Json({{"ok", true}}));
    }
  }
  // User information in the address stays out of the error, as the query does.
  server.answer([&](const httplib::Request&, httplib::Response& res) { res.set_content(arrays(300), "application/json"); });
  const std::string base = server.base();
  std::string e = t.error("backend_json_request", {{"baseUrl", "http://me:secret@" + base.substr(7)},
                                                   {"path", "/deep#frag"},
                                                   {"method", "DELETE"}});
  EXPECT_EQ(e, "Failed to parse backend response JSON: nesting deeper than 256 levels in the answer to DELETE " + base +
                   "/deep");
}

TEST_F(Backend, TransportFailuresHaveTheirOwnTexts) {
  // None of these calls carries a token, so the token rule cannot be what makes them fail.
  auto call = [&](const std::string& base) {
    return t.error("backend_json_request", {{"baseUrl", base}, {"path", "/jobs"}, {"method", "GET"}});
  };
  // The prefix tells how far a request got: "Backend request failed" covers what goes wrong up to
  // the response head, "Failed to read backend response" what goes wrong after it. The cases below
  // take one side or the other.
  std::string refused = call("http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_TRUE(starts_with(refused, "Backend request failed: ")) << refused;
  EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;

  for (std::string bad : {"not a url", "", "ftp://127.0.0.1", "file:///etc"}) {
    std::string e = call(bad);
    EXPECT_TRUE(starts_with(e, "Backend request failed: ")) << bad << ": " << e;
  }

  // The head arrives, the body stops 90 bytes short and the connection closes.
  RawServer cut([](int fd, std::string&) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":[1,2");
  });
  std::string e = call(cut.base());
  EXPECT_TRUE(starts_with(e, "Failed to read backend response: ")) << e;

  // A connection closed before any answer.
  RawServer hang_up([](int, std::string&) {});
  e = call(hang_up.base());
  EXPECT_TRUE(starts_with(e, "Backend request failed: ")) << e;
}

TEST_F(Backend, JsonRequestTimeOut) {
  using clock = std::chrono::steady_clock;
  // Nobody ever answers: the time-out expires before the response head.
  RawServer silent;
  auto start = clock::now();
  std::string e = t.error("backend_json_request",
                          {{"baseUrl", silent.base()}, {"path", "/jobs"}, {"method", "POST"}, {"body", {{"a", 1}}},
                           {"timeoutSeconds", 1}});
  double took = std::chrono::duration<double>(clock::now() - start).count();
  EXPECT_TRUE(starts_with(e, "Backend request failed: ")) << e;
  EXPECT_NE(e.find("timed out"), std::string::npos) << e;
  // The bound is a little under 1 s to leave room for timer rounding. There is no upper bound, so
  // a loaded machine does not fail the test.
  EXPECT_GE(took, 0.9);

  // The head arrives, the body never ends: the time-out runs to the end of the body.
  RawServer stalls([](int fd, std::string&) {
    // Ten bytes are announced and four are sent, so the client waits for the other six.
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"");
    // Keeps the connection open until the client gives up. Returning here would close it, and the
    // test would see a cut body instead of a time-out.
    RawServer::wait_for_close(fd);
  });
  start = clock::now();
  e = t.error("backend_json_request",
              {{"baseUrl", stalls.base()}, {"path", "/jobs"}, {"method", "GET"}, {"timeoutSeconds", 1}});
  took = std::chrono::duration<double>(clock::now() - start).count();
  EXPECT_TRUE(starts_with(e, "Failed to read backend response: ")) << e;
  EXPECT_GE(took, 0.9);

  // Zero seconds leaves no time at all (libcurl's 0 would mean "never": the request
  // would wait on until the stall bound ended it with another text).
  e = t.error("backend_json_request",
              {{"baseUrl", silent.base()}, {"path", "/jobs"}, {"method", "GET"}, {"timeoutSeconds", 0}});
  EXPECT_TRUE(starts_with(e, "Backend request failed: ")) << e;
  EXPECT_NE(e.find("timed out"), std::string::npos) << e;

  // A huge time-out is no time-out, not an overflow.
  EXPECT_EQ(t.ok("backend_json_request",
                 request({{"path", "/jobs"}, {"method", "GET"}, {"timeoutSeconds", UINT64_MAX}})),
            Json({{"ok", true}}));
  // A negative value is refused as a bad argument, with the key named in the message, before it
  // could turn into a huge unsigned time-out.
  EXPECT_TRUE(t.error("backend_json_request", request({{"path", "/"}, {"method", "GET"}, {"timeoutSeconds", -1}}))
                  .find("`timeoutSeconds`") != std::string::npos);
}

// Servers that accept and then go quiet: every transfer ends with an error once nothing
// has moved for the stall time-out (1 s here instead of 30; libcurl measures the speed
// over the last few seconds, so a transfer that moved bytes just before takes longer to
// be given up), and the call returns.
TEST_F(Backend, StalledTransfersEndWithAnError) {
  using clock = std::chrono::steady_clock;
  // The stall time-out is a setting outside the fixture, so it would carry over into later tests.
  // The guard below puts the normal value back on every way out of the test, including an ASSERT
  // that returns early.
  http::set_stall_timeout(std::chrono::seconds(1));
  struct Restore {
    ~Restore() { http::set_stall_timeout(http::kStallTimeout); }
  } restore;
  RawServer silent;  // connections are made by the kernel; nobody reads or answers
  RawServer head_only([](int fd, std::string&) {
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    RawServer::wait_for_close(fd);
  });
  RawServer reads_nothing([](int fd, std::string&) { RawServer::wait_for_close(fd); });  // reads, never answers
  TempDir d;
  write_file(d / "big.wav", std::string(8u << 20, 'x'));  // more than the socket buffers hold
  write_file(d / "small.wav", "RIFF");
  // The same upload arguments, aimed at one of the raw servers. The token in them is allowed
  // because the address is loopback.
  auto upload = [&](const RawServer& s, const fs::path& file) {
    Json args = form(file, false);
    args["baseUrl"] = s.base();
    return args;
  };
  struct Case {
    std::string what, command;
    Json args;
    std::string prefix;
  };
  // The cases stall at different points: before the head, within the body, while sending and after
  // sending. The last one has a time-out of an hour, so an early end can only come from the stall
  // bound.
  const std::vector<Case> cases = {
      {"download, no answer", "fetch_remote_file_bytes", {{"url", silent.base() + "/clip"}}, "Remote file request failed: "},
      {"download, body stops", "fetch_remote_file_bytes", {{"url", head_only.base() + "/clip"}},
       "Failed reading remote file bytes: "},
      {"upload, body never read", "post_backend_form_data", upload(silent, d / "big.wav"), "Backend request failed: "},
      {"upload read, never answered", "post_backend_form_data", upload(reads_nothing, d / "small.wav"),
       "Backend request failed: "},
      {"JSON request with a long time-out", "backend_json_request",
       {{"baseUrl", silent.base()}, {"path", "/jobs"}, {"method", "GET"}, {"timeoutSeconds", 3600}},
       "Backend request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The promise is shared with the callback. If the wait below gives up, the test returns while
    // the command may still be running, and a late callback then finds the promise alive.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    const auto start = clock::now();
    // invoke returns without waiting for the reply, so the test can limit the wait itself; with a
    // blocking call a transfer that hangs would hang the test.
    t.core.invoke(c.command, Payload(c.args), [promise](Reply r) { promise->set_value(std::move(r)); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(120 * kSlowTree)), std::future_status::ready) << "still waiting";
    Reply r = answer.get();
    // Later than the 1 s stall bound, never earlier.
    EXPECT_GE(std::chrono::duration<double>(clock::now() - start).count(), 0.9);
    ASSERT_TRUE(r.is_error()) << r.text.substr(0, 100);
    EXPECT_EQ(r.error_message(), c.prefix + "the transfer stalled: nothing arrived or left for 1 s");
  }
}

TEST_F(Backend, TokenOnlyOverHttpsOrToThisMachine) {
  // Plain http elsewhere: refused before any connection is made (these addresses
  // would not answer in time anyway).
  for (std::string base : {"http://10.255.255.1:9", "http://example.invalid", "HTTP://192.0.2.1/api",
                           "http://localhost.example.com"}) {
    std::string e =
        t.error("backend_json_request", {{"baseUrl", base}, {"path", "/jobs"}, {"method", "GET"}, {"authToken", "t"}});
    EXPECT_TRUE(starts_with(e, "Refusing to send the access token to ")) << base << ": " << e;
    EXPECT_NE(e.find("https"), std::string::npos) << e;
  }
  // Loopback names and addresses pass.
  std::string port = std::to_string(server.port());
  for (std::string base : {"http://localhost:" + port, "http://127.0.0.1:" + port, "http://LocalHost:" + port}) {
    EXPECT_EQ(t.ok("backend_json_request", {{"baseUrl", base}, {"path", "/x"}, {"method", "GET"}, {"authToken", "t"}}),
              Json({{"ok", true}}))
        << base;
  }
  // A token that would end its header line is not sent.
  std::string e = t.error("backend_json_request", request({{"path", "/x"}, {"method", "GET"}, {"authToken", "t\r\nX-A: 1"}}));
  EXPECT_TRUE(starts_with(e, "Backend request failed: ")) << e;
  // Three requests for the three loopback spellings; the token with the line break has added none.
  EXPECT_EQ(server.seen().size(), 3u);

  struct HostCase {
    std::string host;
    bool loopback;
  };
  for (const HostCase& c : std::vector<HostCase>{{"localhost", true},
                                                 {"LOCALHOST", true},
                                                 {"127.0.0.1", true},
                                                 {"127.255.1.2", true},
                                                 {"[::1]", true},
                                                 {"::1", true},
                                                 {"[::ffff:127.0.0.1]", true},
                                                 {"128.0.0.1", false},
                                                 {"10.0.0.1", false},
                                                 {"[::2]", false},
                                                 {"localhost.example.com", false},
                                                 {"example.com", false},
                                                 {"", false}}) {
    EXPECT_EQ(http::is_loopback_host(c.host), c.loopback) << c.host;
  }
}

TEST_F(Backend, HttpsPeersAreVerified) {
  // A loopback https server whose certificate no system root vouches for.
  TempDir dir;
  // Creates a self-signed certificate, so the test needs the openssl program. Its name is
  // localhost, the same as in the address used below, which leaves the unknown issuer as the
  // reason for the refusal rather than a wrong host name.
  ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
               " -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null"),
            0);
  httplib::SSLServer tls((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  // Counted on the server's threads and read by the test, hence atomic.
  std::atomic<int> answered{0};
  tls.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("{}", "application/json");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread th([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::string base = "https://localhost:" + std::to_string(port);
  std::string e = t.error("backend_json_request", {{"baseUrl", base}, {"path", "/x"}, {"method", "GET"}, {"authToken", "t"}});
  EXPECT_TRUE(starts_with(e, "Backend request failed: ")) << e;
  EXPECT_NE(e.find("certificate"), std::string::npos) << e;
  e = t.error("fetch_remote_file_bytes", {{"url", base + "/a"}});
  EXPECT_TRUE(starts_with(e, "Remote file request failed: ")) << e;
  // The handshake fails before a request is written, so neither the path nor the token has reached
  // the server.
  EXPECT_EQ(answered.load(), 0);
  // From the start of th to this point the checks are EXPECT, not ASSERT: an early return would
  // destroy a joinable thread and terminate the whole test program.
  tls.stop();
  th.join();
}

// ---- multipart uploads ---------------------------------------------------------------

TEST_F(Backend, UploadSendsFieldsAndFile) {
  const std::string bytes = binary_bytes();
  fs::path file = t.host.root() / "chunk_0.wav";
  write_file(file, bytes);
  server.answer([](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"chunk":0})", "application/json"); });
  Json fields = {{"manifest", R"({"chunks":[{"index":0}]})"}, {"language", "en"}, {"empty", ""}};
  EXPECT_EQ(t.ok("post_backend_form_data", form(file, false, fields)), Json({{"chunk", 0}}));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/upload");
  EXPECT_EQ(s.header("Authorization"), "Bearer tok");
  EXPECT_TRUE(starts_with(s.header("Content-Type"), "multipart/form-data; boundary=")) << s.header("Content-Type");
  // Three text fields and the file. The empty field counts too and must not be dropped.
  ASSERT_EQ(s.files.size(), 4u);
  for (const auto& [k, v] : fields.items()) {
    auto it = s.files.find(k);
    ASSERT_NE(it, s.files.end()) << k;
    EXPECT_EQ(it->second.content, v.get<std::string>());
    // A file name on a text part would make many servers treat the field as an uploaded file.
    EXPECT_EQ(it->second.filename, "");
  }
  auto part = s.files.find("audio");
  ASSERT_NE(part, s.files.end());
  EXPECT_EQ(part->second.filename, "chunk_0.wav");
  EXPECT_EQ(part->second.content_type, "audio/wav");
  EXPECT_EQ(part->second.content, bytes);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Backend, UploadContentType) {
  fs::path file = t.host.root() / "notes.txt";
  write_file(file, "hello");
  struct Case {
    Json mime;
    std::string want;
  };
  // An empty and a null type both mean that the part carries no type; RequestsOnTheWire checks
  // that the header is really missing. Given types pass through unchanged, with parameters and
  // quotes.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {nullptr, ""},
                                         {"audio/wav", "audio/wav"},
                                         {"text/plain; charset=\"utf-8\"", "text/plain; charset=\"utf-8\""},
                                         {"audio/x-wav;rate=16000", "audio/x-wav;rate=16000"}}) {
    server.clear();
    Json args = form(file, false, Json::object(), c.mime);
    args["payload"]["file"]["fileName"] = "notes.txt";  // a name libcurl would guess a type for
    t.ok("post_backend_form_data", args);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    auto part = seen[0].files.find("audio");
    ASSERT_NE(part, seen[0].files.end());
    EXPECT_EQ(part->second.content_type, c.want) << c.mime;
    EXPECT_EQ(part->second.content, "hello");
  }
  // The payload without the optional keys at all.
  server.clear();
  Json args = form(file, false);
  args["payload"]["file"].erase("mimeType");
  args["payload"]["file"].erase("deleteAfterUpload");
  t.ok("post_backend_form_data", args);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Backend, UploadFileThatIsNotARegularFileIsRefusedBeforeSending) {
  ASSERT_EQ(::mkfifo((t.host.root() / "fifo.wav").c_str(), 0600), 0);
  // The pipe keeps its write end open and empty, so a read from the other end would wait without
  // limit.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Opening a fifo for reading blocks until a writer appears, reading the empty pipe blocks too,
  // and /dev/zero has no end. An upload that opened or read them in the ordinary way would hang or
  // grow without bound.
  for (const fs::path& p : {t.host.root() / "fifo.wav", fs::path("/proc/self/fd/" + std::to_string(pipe_fds[0])),
                            fs::path("/dev/zero")}) {
    // Runs in a thread of its own so that a blocked upload can be noticed. The future returned by
    // std::async waits for its task when destroyed, so the branch below has to unblock the upload
    // before it may leave the test.
    auto pending = std::async(std::launch::async, [&] { return t.error("post_backend_form_data", form(p, false)); });
    if (pending.wait_for(std::chrono::seconds(60 * kSlowTree)) != std::future_status::ready) {
      // Opening the write end releases a reader stuck in open(), and closing it gives the reader
      // an end of file; closing the pipe's write end below does the same for the pipe case.
      // O_NONBLOCK makes this open fail at once when no reader is there.
      int w = ::open((t.host.root() / "fifo.wav").c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ::close(pipe_fds[1]);
      pending.wait();
      FAIL() << p << " blocked the upload";
    }
    EXPECT_EQ(pending.get(), "Failed to read upload file from disk: Not a regular file") << p;
  }
  EXPECT_TRUE(server.seen().empty());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(Backend, InvalidMimeTypeIsRefusedBeforeSending) {
  fs::path file = temp_upload("a.wav", "abc");
  // In order: no subtype, an empty subtype, an empty type, a blank instead of the slash, a line
  // break that would start a header, a parameter without a value, one without a name, an open
  // quote, an empty parameter and a letter outside ASCII.
  for (std::string mime : {"audio", "audio/", "/wav", "audio wav", "audio/wav\r\nX-Injected: 1", "audio/wav; rate",
                           "audio/wav; =1", "text/plain; charset=\"utf-8", "audio/wav;;", "aud\xc3\xa9o/wav"}) {
    // The file is kept in this loop because the check at the end still needs it.
    Json args = form(file, false, Json::object(), mime);
    std::string e = t.error("post_backend_form_data", args);
    EXPECT_TRUE(starts_with(e, "Invalid MIME type: ")) << mime << ": " << e;
    EXPECT_GT(e.size(), std::string("Invalid MIME type: ").size());
  }
  EXPECT_TRUE(server.seen().empty());
  // Refused after deleteAfterUpload: the file still goes.
  EXPECT_TRUE(starts_with(t.error("post_backend_form_data", form(file, true, Json::object(), "bad")), "Invalid MIME"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Backend, DeleteAfterUploadOnlyInsideTheUploadsDirectory) {
  // Removed after an error answer too.
  server.answer([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  fs::path inside = temp_upload("speech.wav", "RIFF....");
  // If the file were not directly in the uploads directory, the deletion checks that follow would
  // prove nothing.
  ASSERT_EQ(inside.parent_path(), uploads());
  EXPECT_EQ(t.error("post_backend_form_data", form(inside, true)), "Backend request failed with status 500");
  EXPECT_FALSE(fs::exists(inside));
  server.answer(nullptr);

  // deleteAfterUpload false keeps it.
  fs::path kept = temp_upload("kept.wav", "x");
  t.ok("post_backend_form_data", form(kept, false));
  EXPECT_TRUE(fs::exists(kept));

  // Outside the directory, also by a climb out or through a link: left in place, one line on stderr.
  fs::path outside = t.host.root() / "canonical.wav";
  write_file(outside, "keep me");
  fs::create_directories(uploads() / "sub");
  // The link makes uploads/sub/up/canonical.wav look like a path inside the directory although it
  // leads to the file in the host's root. A comparison of path texts alone would be fooled by it,
  // as it would by the ".." path.
  fs::create_directory_symlink(t.host.root(), uploads() / "sub" / "up");
  for (fs::path p : {outside, uploads() / ".." / ".." / "canonical.wav", uploads() / "sub" / "up" / "canonical.wav"}) {
    ::testing::internal::CaptureStderr();
    // The upload itself succeeds: a clean-up that is refused shows on stderr and does not turn the
    // reply into an error.
    t.ok("post_backend_form_data", form(p, true));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(outside)) << p;
    // The message names the path as the caller gave it, not the resolved one.
    EXPECT_EQ(err.rfind("Failed to clean up temporary upload file " + p.string() + ": ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(read_file(outside), "keep me");

  // A link inside the directory goes; what it points at stays.
  fs::create_symlink(outside, uploads() / "link.wav");
  t.ok("post_backend_form_data", form(uploads() / "link.wav", true));
  // symlink_status looks at the link itself. exists() on the plain path follows the link, so it
  // would also be false for a link left behind with its target deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(uploads() / "link.wav")));
  EXPECT_EQ(read_file(outside), "keep me");

  // A file in a subdirectory of the uploads directory is inside it.
  write_file(uploads() / "sub" / "nested.wav", "n");
  t.ok("post_backend_form_data", form(uploads() / "sub" / "nested.wav", true));
  EXPECT_FALSE(fs::exists(uploads() / "sub" / "nested.wav"));
}

TEST_F(Backend, UploadFileErrors) {
  // Missing file: the read error, and with deleteAfterUpload the clean-up line as well.
  fs::path missing = uploads() / "gone.wav";
  // No temporary upload has been written in this test yet, so the directory has to be made by
  // hand.
  fs::create_directories(uploads());
  ::testing::internal::CaptureStderr();
  std::string e = t.error("post_backend_form_data", form(missing, true));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, "Failed to read upload file from disk: No such file or directory");
  EXPECT_EQ(err, "Failed to clean up temporary upload file " + missing.string() + ": No such file or directory\n");

  e = t.error("post_backend_form_data", form(uploads(), false));
  EXPECT_EQ(e, "Failed to read upload file from disk: Is a directory");
  EXPECT_TRUE(fs::is_directory(uploads()));
  ::testing::internal::CaptureStderr();
  // The path names the uploads directory itself and asks for deletion. What the error says is not
  // checked here, only that the directory survives.
  t.error("post_backend_form_data", form(uploads() / ".", true));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(uploads()));
  EXPECT_TRUE(server.seen().empty());

  // Transport failures keep their texts, and the file still goes.
  fs::path file = temp_upload("a.wav", "abc");
  Json args = form(file, true);
  // Nothing listens there, so the upload fails while connecting, after the file has been accepted.
  args["baseUrl"] = "http://127.0.0.1:" + std::to_string(closed_port());
  e = t.error("post_backend_form_data", args);
  EXPECT_TRUE(starts_with(e, "Backend request failed: ")) << e;
  EXPECT_FALSE(fs::exists(file));

  // A token to a plain-http address elsewhere is refused.
  file = temp_upload("b.wav", "abc");
  args = form(file, false);
  args["baseUrl"] = "http://192.0.2.1";
  e = t.error("post_backend_form_data", args);
  EXPECT_TRUE(starts_with(e, "Refusing to send the access token to ")) << e;
}

TEST_F(Backend, UploadPayloadRecords) {
  fs::path file = temp_upload("a.wav", "abc");
  // The array form of both records.
  Json args = {{"baseUrl", server.base()},
               {"path", "/u"},
               {"payload", Json::array({{{"k", "v"}}, Json::array({"audio", "a.wav", nullptr, file.string(), nullptr})})}};
  t.ok("post_backend_form_data", args);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].files.find("k")->second.content, "v");
  EXPECT_FALSE(seen[0].has("Authorization"));

  struct Case {
    Json payload;
    std::string reason;
  };
  // The delete flag is set on purpose: if a refused payload reached the clean-up, the file would
  // be gone and the check at the end would show it.
  Json good_file = {{"fieldName", "audio"}, {"fileName", "a.wav"}, {"filePath", file.string()}, {"deleteAfterUpload", true}};
  const std::vector<Case> cases = {
      {Json::array({Json::object()}), "invalid length 1, expected struct BackendFormPayload with 2 elements"},
      {Json::array({Json::object(), good_file, 1}), "expected struct BackendFormPayload with 2 elements"},
      {Json::array({Json::object(), Json::array({"a", "b"})}),
       "invalid length 2, expected struct BackendFormFilePayload with 5 elements"},
      {"text", "expected struct BackendFormPayload"},
      {Json{{"fields", Json::object()}, {"file", 5}}, "expected struct BackendFormFilePayload"},
      {Json{{"file", good_file}}, "missing field `fields`"},
      {Json{{"fields", Json::object()}}, "missing field `file`"},
      {Json{{"fields", {{"a", 1}}}, {"file", good_file}}, "invalid type: integer `1`, expected a string"},
      {Json{{"fields", Json::array()}, {"file", good_file}}, "expected a map"},
      {Json{{"fields", Json::object()}, {"file", {{"fileName", "a"}, {"filePath", "p"}}}}, "missing field `fieldName`"},
      {Json{{"fields", Json::object()},
            {"file", {{"fieldName", "a"}, {"fileName", "a"}, {"filePath", "p"}, {"deleteAfterUpload", "yes"}}}},
       "expected a boolean"},
      {Json{{"fields", Json::object()},
            {"file", {{"fieldName", "a"}, {"fileName", "a"}, {"filePath", "p"}, {"mimeType", 3}}}},
       "expected a string"},
  };
  for (const Case& c : cases) {
    std::string e = t.error("post_backend_form_data", {{"baseUrl", server.base()}, {"path", "/u"}, {"payload", c.payload}});
    // The start of the message names the argument and the command, and the reason may stand
    // anywhere after it, which leaves room for further detail such as a position.
    EXPECT_TRUE(starts_with(e, "invalid args `payload` for command `post_backend_form_data`: ")) << e;
    EXPECT_NE(e.find(c.reason), std::string::npos) << e;
  }
  // A refused argument removes nothing.
  EXPECT_TRUE(fs::exists(file));
  // The one request is the valid upload at the top.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Backend, RequestsOnTheWire) {
  // The list and its mutex are declared before the server, so they are destroyed after it, when
  // its destructor has joined the thread that uses them.
  std::mutex m;
  std::vector<std::string> requests;
  RawServer capture([&](int fd, std::string& request) {
    // The script may have been given little more than the head. The rest is read first, so the
    // recorded text is the complete request.
    RawServer::read_body(fd, request);
    {
      std::lock_guard<std::mutex> l(m);
      // Stored before the answer is sent, so last() finds the request as soon as the command has
      // returned.
      requests.push_back(request);
    }
    // Tells the client not to reuse the connection, which serve() closes after this answer.
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  auto last = [&] {
    std::lock_guard<std::mutex> l(m);
    return requests.back();
  };

  // A GET with a body carries it.
  t.ok("backend_json_request", {{"baseUrl", capture.base()}, {"path", "/q"}, {"method", "get"}, {"body", {{"k", 1}}}});
  std::string r = last();
  EXPECT_TRUE(starts_with(r, "GET /q HTTP/1.1\r\n")) << r;
  EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
  // The body {"k":1} is 7 characters long and must be the very end of the request. The size is
  // checked first because substr throws when its start lies beyond the end.
  EXPECT_TRUE(r.size() > 7 && r.substr(r.size() - 7) == R"({"k":1})") << r;

  // A bodiless POST: no body, no content type. An empty token is "Bearer " and nothing more.
  t.ok("backend_json_request",
       {{"baseUrl", capture.base()}, {"path", "/q"}, {"method", "POST"}, {"body", nullptr}, {"authToken", ""}});
  r = last();
  EXPECT_NE(r.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << r;
  EXPECT_TRUE(starts_with(r, "POST /q HTTP/1.1\r\n")) << r;
  EXPECT_EQ(r.find("Content-Type"), std::string::npos) << r;
  // The request ends with the blank line after the head, so no body follows.
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");

  // Multipart: text parts first, then the file part with no type of its own.
  fs::path file = t.host.root() / "a.txt";
  write_file(file, "FILEBYTES");
  Json args = form(file, false, {{"b", "2"}, {"a", "1"}}, "");
  args["baseUrl"] = capture.base();
  args["payload"]["file"]["fileName"] = "a.txt";
  t.ok("post_backend_form_data", args);
  r = last();
  // The blank line comes straight after the Content-Disposition line, so no Content-Type stands
  // between them.
  EXPECT_NE(r.find("Content-Disposition: form-data; name=\"audio\"; filename=\"a.txt\"\r\n\r\nFILEBYTES"),
            std::string::npos)
      << r;
  // Quotes and line breaks in names cannot end the header.
  args["payload"]["file"]["fileName"] = "x\"\r\nContent-Type: evil/x.txt";
  t.ok("post_backend_form_data", args);
  EXPECT_NE(last().find("filename=\"x%22%0D%0AContent-Type: evil/x.txt\"\r\n\r\nFILEBYTES"), std::string::npos)
      << last();
  args["payload"]["file"]["fileName"] = "a.txt";
  t.ok("post_backend_form_data", args);
  r = last();
  auto head_end = r.find("\r\n\r\n");
  std::string body = r.substr(head_end + 4);
  // A missing text field needs no check of its own: find() then returns npos, the largest value
  // there is, and the comparison with f fails.
  auto a = body.find("name=\"a\""), b = body.find("name=\"b\""), f = body.find("name=\"audio\"");
  ASSERT_NE(f, std::string::npos) << body;
  EXPECT_LT(a, f);
  EXPECT_LT(b, f);
  std::string file_part = body.substr(f, body.find("FILEBYTES") - f);
  EXPECT_NE(file_part.find("filename=\"a.txt\""), std::string::npos) << file_part;
  EXPECT_EQ(file_part.find("Content-Type"), std::string::npos) << "[" << file_part << "]";
  // The announced length must match the multipart body that was really sent, boundaries and part
  // headers included.
  EXPECT_NE(r.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << r;
}

TEST_F(Backend, UploadsRunSideBySide) {
  // Each upload is answered once all three are at the server (or after 10 s): uploads
  // sent one after another would find themselves alone there.
  std::mutex at_server;
  std::condition_variable arrived;
  int in_flight = 0;
  int most_in_flight = 0;
  server.answer([&](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock<std::mutex> l(at_server);
      // The highest number seen is kept apart from the current one because the current one falls
      // again as handlers finish.
      most_in_flight = std::max(most_in_flight, ++in_flight);
      arrived.notify_all();
      // The wait gives up the lock so that the other handlers can get in. It tests the maximum,
      // not in_flight: the first handler to wake lowers in_flight to 2, and one that wakes later
      // would then wait for a 3 that does not come back.
      arrived.wait_for(l, std::chrono::seconds(60 * kSlowTree), [&] { return most_in_flight == 3; });
      --in_flight;
    }
    // Sends the file's content back, so a reply can be matched with its upload.
    res.set_content(Json{{"got", req.files.find("audio")->second.content}}.dump(), "application/json");
  });
  std::mutex m;
  std::condition_variable cv;
  std::vector<Reply> replies;
  for (int i = 0; i < 3; ++i) {
    fs::path file = temp_upload("chunk_" + std::to_string(i) + ".wav", "chunk " + std::to_string(i));
    // The callbacks come from other threads and may overlap, so the list is filled under the lock.
    t.core.invoke("post_backend_form_data", form(file, true), [&](Reply r) {
      std::lock_guard<std::mutex> l(m);
      replies.push_back(std::move(r));
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(m);
  // The predicate covers replies that came in before the wait began, and wake-ups without a new
  // reply.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120 * kSlowTree), [&] { return replies.size() == 3; }));
  {
    std::lock_guard<std::mutex> at(at_server);
    EXPECT_EQ(most_in_flight, 3);
  }
  // The uploads may finish in any order, so the contents are compared as a set.
  std::set<std::string> got;
  for (const Reply& r : replies) {
    ASSERT_FALSE(r.is_error()) << r.text;
    got.insert(Json::parse(r.text).at("got").get<std::string>());
  }
  EXPECT_EQ(got, (std::set<std::string>{"chunk 0", "chunk 1", "chunk 2"}));
  // No file may be left once the replies are in, so the clean-up has to come before the reply is
  // given.
  EXPECT_TRUE(fs::is_empty(uploads()));
}

// ---- temporary upload files --------------------------------------------------------------

TEST(BackendNames, SanitizeUploadFileName) {
  struct Case {
    std::string in, want;
  };
  // The last usable part of the path is kept; trailing slashes and a final "." are skipped. A
  // replaced character gives one underscore however many bytes it has: the 10 bytes of three
  // non-ASCII characters become "___". In "my file (1).wav" the blank and both brackets are
  // replaced. An empty result or a final ".." gives "upload.bin", while "..." is an ordinary name.
  for (const Case& c : std::vector<Case>{{"a/b.wav", "b.wav"},
                                         {"dir/name/", "name"},
                                         {"dir/name//", "name"},
                                         {"dir/.", "dir"},
                                         {"../../\xc3\xa9.wav", "_.wav"},
                                         {"r\xc3\xa9sum\xc3\xa9.pdf", "r_sum_.pdf"},
                                         {"my file (1).wav", "my_file__1_.wav"},
                                         {"\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x8e\xa4.wav", "___.wav"},
                                         {"a\\b.wav", "a_b.wav"},
                                         {"...", "..."},
                                         {".hidden", ".hidden"},
                                         {"", "upload.bin"},
                                         {"/", "upload.bin"},
                                         {".", "upload.bin"},
                                         {"a/..", "upload.bin"},
                                         {"..", "upload.bin"},
                                         {"x/../.", "upload.bin"}}) {
    EXPECT_EQ(backend::sanitize_upload_file_name(c.in), c.want) << c.in;
  }
}

TEST_F(Backend, WriteTempUploadFile) {
  const std::string bytes = binary_bytes();
  std::string path = t.ok("write_temp_upload_file", {{"fileName", "../../\xc3\xa9.wav"}, {"data", byte_list(bytes)}});
  fs::path p(path);
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.parent_path(), uploads());
  // The file name is a number of at least 19 digits with no leading zero, a dash and the cleaned
  // name. The "../../" of the request is gone and the accented letter has become "_".
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("[1-9][0-9]{18,}-_\\.wav"))) << p;
  EXPECT_EQ(read_file(p), bytes);

  // Neither name leaves anything to use, so the fallback name appears. Empty data is valid and
  // gives an empty file.
  for (std::string name : {"", "dir/.."}) {
    fs::path q(t.ok("write_temp_upload_file", {{"fileName", name}, {"data", Json::array()}}).get<std::string>());
    EXPECT_TRUE(std::regex_match(q.filename().string(), std::regex("[0-9]+-upload\\.bin"))) << q;
    EXPECT_EQ(fs::file_size(q), 0u);
  }
  // 256 and -1 lie outside a byte, 1.5 is not whole, and text or null is not a list. One bad
  // element refuses the whole call, even when the others are fine.
  for (Json data : {Json::array({1, 256}), Json::array({-1}), Json::array({1.5}), Json("abc"), Json(nullptr)}) {
    std::string e = t.error("write_temp_upload_file", {{"fileName", "a"}, {"data", data}});
    EXPECT_TRUE(starts_with(e, "invalid args `data` for command `write_temp_upload_file`")) << e;
  }
}

namespace {

// A host whose cache directory is whatever the test says.
class CacheHost : public TestHost {
 public:
  // With no value set, this plays a system without a cache directory. The value is read at each
  // call, so the test can move the directory between commands on the same core.
  Result<fs::path> app_cache_dir() const override {
    if (!cache) return err("no cache directory on this system");
    return *cache;
  }
  std::optional<fs::path> cache;
};

}  // namespace

TEST(BackendTempFiles, CacheDirectoryProblems) {
  CacheHost host;
  Core core(host);
  // Two bytes of data are enough to go past the limit of one byte that is set further down.
  auto write = [&] { return core.call("write_temp_upload_file", Json{{"fileName", "a.wav"}, {"data", {1, 2}}}); };

  Reply r = write();
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error_message(), "Failed to resolve app cache dir: no cache directory on this system");

  // The cache path is an ordinary file, so no uploads directory can be created beneath it.
  host.cache = host.root() / "cache-file";
  write_file(*host.cache, "not a directory");
  r = write();
  ASSERT_TRUE(r.is_error());
  EXPECT_TRUE(starts_with(r.error_message(), "Failed to create uploads dir: ")) << r.error_message();

  // A cache directory whose name is not UTF-8: the file cannot be reported, so it goes.
  host.cache = host.root() / std::string("cach\xff");
  r = write();
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error_message(), "Invalid temp upload file path");
  // The directory was made before the path turned out to be unusable; it stays, and only the file
  // in it is removed.
  ASSERT_TRUE(fs::is_directory(*host.cache / "backend-uploads"));
  EXPECT_TRUE(fs::is_empty(*host.cache / "backend-uploads"));

  // The write itself fails (a file size limit holds for root too): the error, and no
  // partial file is reported.
  host.cache = host.root() / "limited";
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The kernel sends SIGXFSZ when a write goes past the limit, and by default that ends the
  // process. Ignored, the signal leaves the write to fail with "File too large", which is the case
  // wanted here.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so a process without
  // privileges can raise the soft one again afterwards.
  tiny.rlim_cur = 1;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  r = write();
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the signal apply to the whole process, so both are put back before the first
  // ASSERT can leave the test; later tests could not write files otherwise.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(r.error_message(), "Failed to write temp upload file: File too large");
}

// ---- downloads ------------------------------------------------------------------------------

// Bodies above the download limit are refused, announced (not read at all) or not
// (read up to the limit, then given up).
TEST_F(Backend, FetchRemoteFileBytesRefusesBodiesAboveTheLimit) {
  constexpr std::uint64_t kLimit = backend::kMaxRemoteFileBytes;
  // One block of 1 MiB is sent again and again, so the server does not have to hold a body of more
  // than 256 MiB.
  static const std::string block(1 << 20, '\x5a');
  std::atomic<std::uint64_t> served{0};
  server.answer([&](const httplib::Request& req, httplib::Response& res) {
    // The announced body is four times the limit, 1 GiB. The other is a single byte over the
    // limit, the smallest body that has to be refused.
    const std::uint64_t length = req.path == "/announced" ? kLimit * 4 : kLimit + 1;
    // The library calls this after the handler has returned, so length, a local of the handler, is
    // captured by value.
    auto provide = [&, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - offset));
      served += n;
      // The write fails once the client has closed the connection, and returning that result ends
      // the transfer.
      return sink.write(block.data(), n);
    };
    if (req.path == "/chunked") {
      // Keeps its own count of what was sent. It is held through a shared pointer because the
      // provider is copied into a std::function and the copies have to advance the same count.
      auto offset = std::make_shared<std::uint64_t>(0);
      res.set_chunked_content_provider("audio/mpeg", [&, offset, length](std::size_t, httplib::DataSink& sink) {
        if (*offset >= length) {
          sink.done();
          return true;
        }
        // The last piece is shorter: after 256 full blocks 268,435,456 bytes are out and one byte
        // remains. The client cannot know the size beforehand, as a chunked answer has no
        // Content-Length.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - *offset));
        *offset += n;
        served += n;
        return sink.write(block.data(), n);
      });
    } else {
      res.set_content_provider(static_cast<std::size_t>(length), "audio/mpeg", provide);
    }
  });
  const std::string limit = std::to_string(kLimit) + " bytes (256 MiB)";
  EXPECT_EQ(t.error("fetch_remote_file_bytes", {{"url", server.base() + "/announced"}}),
            "Failed reading remote file bytes: the body is " + std::to_string(kLimit * 4) +
                " bytes, above the limit of " + limit);
  // The count need not be zero: the server fills the socket buffers before the client hangs up. A
  // quarter of the limit, 64 MiB, leaves plenty of room for that.
  EXPECT_LT(served.load(), kLimit / 4) << "an announced body above the limit is not read";
  EXPECT_EQ(t.error("fetch_remote_file_bytes", {{"url", server.base() + "/chunked"}}),
            "Failed reading remote file bytes: the body is larger than the limit of " + limit);
  // The next download is served as usual.
  server.answer([](const httplib::Request&, httplib::Response& res) { res.set_content("ab", "audio/mpeg"); });
  EXPECT_EQ(t.ok("fetch_remote_file_bytes", {{"url", server.base() + "/small"}}), Json::array({97, 98}));
}

TEST_F(Backend, FetchRemoteFileBytes) {
  const std::string bytes = binary_bytes();
  server.answer([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old") {
      // The redirect is followed within the one command, so the caller gets the bytes of /clip.mp3
      // for /old.
      res.set_redirect("/clip.mp3");
    } else if (req.path == "/clip.mp3") {
      res.set_content(bytes, "audio/mpeg");
    } else if (req.path == "/empty") {
      res.status = 200;
    } else {
      res.status = 404;
      res.set_content("missing", "text/plain");
    }
  });
  EXPECT_EQ(bytes_of(t.ok("fetch_remote_file_bytes", {{"url", server.base() + "/clip.mp3"}})), bytes);
  EXPECT_EQ(bytes_of(t.ok("fetch_remote_file_bytes", {{"url", server.base() + "/old"}})), bytes);
  // An empty body is a valid download and gives an empty list, not an error.
  EXPECT_EQ(t.ok("fetch_remote_file_bytes", {{"url", server.base() + "/empty"}}), Json::array());
  EXPECT_EQ(t.error("fetch_remote_file_bytes", {{"url", server.base() + "/nope"}}),
            "Remote file request failed with status 404");
  for (const auto& s : server.seen()) EXPECT_FALSE(s.has("Authorization"));

  for (std::string url : {"ftp://127.0.0.1/a", "HTTP://127.0.0.1/a", "Https://x", "file:///etc/hostname", "", "http:/x"}) {
    EXPECT_EQ(t.error("fetch_remote_file_bytes", {{"url", url}}), "Only http(s) URLs are supported") << url;
  }
  std::string e = t.error("fetch_remote_file_bytes", {{"url", "http://127.0.0.1:" + std::to_string(closed_port()) + "/a"}});
  EXPECT_TRUE(starts_with(e, "Remote file request failed: ")) << e;

  // Three of 1000 announced bytes arrive. The command has to report an error and not hand over the
  // three as if they were the file.
  RawServer cut([](int fd, std::string&) { RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc"); });
  e = t.error("fetch_remote_file_bytes", {{"url", cut.base() + "/a"}});
  EXPECT_TRUE(starts_with(e, "Failed reading remote file bytes: ")) << e;

  // A redirect to another scheme is not followed.
  server.answer([](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  e = t.error("fetch_remote_file_bytes", {{"url", server.base() + "/x"}});
  // The prefix is checked without its colon, so the test accepts a transport error as well as a
  // report of the redirect's status.
  EXPECT_TRUE(starts_with(e, "Remote file request failed")) << e;
}
