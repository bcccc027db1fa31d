// tessaline-invoke: the command channel without a window, for development and tests.
//
//   tessaline-invoke                      session: one JSON call per stdin line,
//                                         {"cmd": NAME, "args": {...}}
//   tessaline-invoke NAME [JSON-ARGS]     one call
//
// Each call is answered by one line: {"ok": RESULT}, {"err": ERROR} or
// {"bytes": BASE64}; events emitted meanwhile are written as soon as they happen as
// {"event": NAME, "payload": PAYLOAD}. Calls run one after another in one process, so
// the signed-in user carries over. Data and cache directories are the application's.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/core.hpp"

namespace {

using tessaline::CallArguments;
using tessaline::Json;
using tessaline::Reply;

// Standard input is read in blocks of this size.
constexpr std::size_t kReadBlock = 1 << 16;

std::mutex g_out_mutex;

// Writes one output line from its pieces (no joined copy of a large answer).
void write_line(std::initializer_list<std::string_view> parts) {
  std::lock_guard<std::mutex> l(g_out_mutex);
  for (std::string_view p : parts) std::fwrite(p.data(), 1, p.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_error_line(const std::string& message) {
  write_line({"{\"err\":", tessaline::dump_lossy(Json(message)), "}"});
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class InvokeHost : public tessaline::DefaultHost {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    write_line({"{\"event\":", tessaline::dump_lossy(Json(std::string(event))), ",\"payload\":", payload_json, "}"});
  }
};

void write_reply(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Json: return write_line({"{\"ok\":", r.text, "}"});
    case Reply::Kind::Bytes: return write_line({"{\"bytes\":\"", base64(r.bytes), "\"}"});
    case Reply::Kind::Error: return write_line({"{\"err\":", r.text, "}"});
  }
}

// One session line: {"cmd": NAME, "args": {...}}.
void serve_line(tessaline::Core& core, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = tessaline::parse_call_json(line, 1);
  if (!parsed) return write_error_line("invalid input line: " + parsed.error());
  CallArguments& msg = parsed.value();
  auto cmd = msg.value.is_object() ? msg.value.find("cmd") : msg.value.end();
  if (!msg.value.is_object() || cmd == msg.value.end() || !cmd->is_string())
    return write_error_line("invalid input line: expected {\"cmd\": NAME, \"args\": {...}}");
  std::string name = cmd->get<std::string>();
  auto args = msg.take_member("args");
  if (!args) args = CallArguments{Json::object(), nullptr};
  write_reply(core.call(std::move(name), std::move(*args)));
}

}  // namespace

int main(int argc, char** argv) {
  // A pipe takes 64 KiB at a time: a 27 MB answer (a 1080p frame as numbers) would go
  // through in some 400 turns of writer and reader. 1 MiB (the system's default limit)
  // makes that a few dozen. A failure leaves the pipe as it was.
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode)) (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  InvokeHost host;
  tessaline::Core core(host);

  if (argc >= 2) {
    CallArguments args{Json::object(), nullptr};
    if (argc >= 3) {
      auto parsed = tessaline::parse_call_json(argv[2]);
      if (!parsed) {
        write_error_line("invalid JSON arguments: " + parsed.error());
        return 2;
      }
      args = std::move(parsed).value();
    }
    write_reply(core.call(argv[1], std::move(args)));
    return 0;
  }

  // Lines are served as they arrive: a block may end inside a line, which then waits
  // for the rest; every complete line is answered before more input is read.
  std::string buffer;
  std::size_t begin = 0;    // start of the line being gathered
  std::size_t scanned = 0;  // bytes already searched for its end
  for (;;) {
    if (begin > 0 && begin * 2 >= buffer.size()) {
      buffer.erase(0, begin);
      scanned -= begin;
      begin = 0;
    }
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + kReadBlock);
    ssize_t n = ::read(STDIN_FILENO, buffer.data() + old_size, kReadBlock);
    if (n < 0 && errno == EINTR) {
      buffer.resize(old_size);
      continue;
    }
    if (n <= 0) {
      buffer.resize(old_size);
      if (begin < buffer.size()) serve_line(core, std::string_view(buffer).substr(begin));
      return n < 0 ? 1 : 0;
    }
    buffer.resize(old_size + static_cast<std::size_t>(n));
    while (const void* nl = std::memchr(buffer.data() + scanned, '\n', buffer.size() - scanned)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
      serve_line(core, std::string_view(buffer).substr(begin, end - begin));
      begin = scanned = end + 1;
    }
    scanned = buffer.size();
  }
}
